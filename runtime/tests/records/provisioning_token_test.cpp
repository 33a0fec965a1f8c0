/*
 * Tests provisioning token decryption against an independent Fernet implementation. reference()
 * runs a Python script once to make three keys and a set of named tokens, each stamped relative to
 * one fixed time that fixed_clock also returns. decrypt_provisioning_token tries the production
 * key and then the staging key, logging each attempt at trace level.
 * ProvisioningPayload::from_token makes a single attempt and reports what failed. Further tests
 * check that no log line carries secret material, how payload JSON is read, and that Fernet keys
 * must be canonical base64.
 */
#include "runtime/src/models/provisioning_token.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "runtime/src/utils/log.hpp"
#include "runtime/tests/records/python_reference.hpp"

namespace tarnwick::models {
namespace {

// Shared "now" in Unix seconds. The script's now holds the same value, which the time-window cases
// depend on.
constexpr std::int64_t kNow = 1'700'000'000;
const std::string kPayload =
    R"({"customer_uid":"c-1","provision_token":"reg-secret","sensor_gateway_url":"https://gw.example","version":3})";

// Keys and tokens made by python3-cryptography, the independent Fernet implementation.
struct Reference {
  // The three generated keys in the order printed, then each token under the name printed before
  // it.
  std::string production, staging, third;
  std::map<std::string, std::string> tokens;
};

const Reference& reference() {
  // Built on first use and kept, so the Python script runs once for the whole test binary.
  static const Reference ref = [] {
    const std::string script = R"PY(
import os, json
from cryptography.fernet import Fernet
now = 1700000000
keys = [Fernet.generate_key() for _ in range(3)]
for k in keys: print(k.decode())
good = b'{"customer_uid":"c-1","provision_token":"reg-secret","sensor_gateway_url":"https://gw.example","version":3}'
def tok(name, key, data, at):
    print(name, Fernet(key).encrypt_at_time(data, at).decode())
tok("production", keys[0], good, now)
tok("staging", keys[1], good, now)
tok("third", keys[2], good, now)
tok("future", keys[0], good, now + 3600)
tok("near_future", keys[0], good, now + 30)
tok("ancient", keys[0], good, 1000000)
tok("no_customer", keys[0], b'{"provision_token":"p","sensor_gateway_url":"u"}', now)
tok("newline_after", keys[0], good + b"\n", now)
tok("junk_after", keys[0], good + b"x", now)
tok("array_form", keys[0], b'["c","p","u",null,"h"]', now)
tok("short_array", keys[0], b'["c","p","u"]', now)
)PY";
    std::istringstream lines(testing_support::run_python(script));
    Reference r;
    // The script prints the keys first, one per line, then name-token pairs. getline takes the key
    // lines and the >> loop reads the pairs, which split cleanly because Fernet tokens are
    // URL-safe base64 with no spaces.
    std::getline(lines, r.production);
    std::getline(lines, r.staging);
    std::getline(lines, r.third);
    std::string name, token;
    while (lines >> name >> token) r.tokens[name] = token;
    return r;
  }();
  return ref;
}

std::int64_t fixed_clock() { return kNow; }

TarnwickResult<ProvisioningPayload> decrypt(const std::string& token_name) {
  const auto& r = reference();
  // Every named token goes through the two-key path with the production and staging keys; the
  // third key is never offered.
  return decrypt_provisioning_token(r.tokens.at(token_name), r.production, r.staging, fixed_clock);
}

// Keeps only the messages logged under the config target, asserting that each one is at trace
// level.
std::vector<std::string> messages(const log::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& e : capture.events()) {
    if (e.target == "tarnwick::models::config") {
      EXPECT_EQ(e.level, log::Level::Trace);
      out.push_back(e.message);
    }
  }
  return out;
}

TEST(ProvisioningToken, ProductionKeyOpensItsOwnTokens) {
  // Eleven tokens are expected. Fewer means the Python reference did not run, which would
  // otherwise make the later tests fail for an unrelated reason.
  ASSERT_EQ(reference().tokens.size(), 11u) << "python3-cryptography reference missing";
  log::Capture capture;
  auto payload = decrypt("production");
  ASSERT_TRUE(payload.has_value()) << payload.error().message();
  EXPECT_EQ(*payload, (ProvisioningPayload{"c-1", "reg-secret", "https://gw.example", std::nullopt, std::nullopt}));
  EXPECT_EQ(messages(capture), (std::vector<std::string>{"Trying decrypting provisioning token with production key",
                                                         "Provisioning token successfully decoded with production key"}));
}

TEST(ProvisioningToken, StagingTokensAreTriedAfterTheProductionKeyFails) {
  log::Capture capture;
  auto payload = decrypt("staging");
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(payload->customer_uid, "c-1");
  // A staging token logs the production failure first and then the staging attempt; no success
  // line follows for staging.
  EXPECT_EQ(messages(capture),
            (std::vector<std::string>{"Trying decrypting provisioning token with production key",
                                      "Decrypting provisioning token with production key failed: Failed to decrypt "
                                      "provisioning token.",
                                      "Trying decrypting provisioning token with staging key"}));
}

// "future" is 3600 s ahead and refused, while "near_future" at 30 s is accepted. Each refusal,
// wherever it arises, reaches the caller as the same decryption error and message.
TEST(ProvisioningToken, TokensAcceptedOrRefusedAsTheFormatPrescribes) {
  struct Case {
    std::string token;
    std::optional<TarnwickError::Kind> error;
  } cases[] = {
      {"third", TarnwickError::Kind::FernetDecryptionError},
      {"future", TarnwickError::Kind::FernetDecryptionError},
      {"near_future", std::nullopt},  // within the allowed clock skew
      {"ancient", std::nullopt},      // no maximum age
      // Opens with the production key, then the staging attempt's error is what the caller sees.
      {"no_customer", TarnwickError::Kind::FernetDecryptionError},
      {"newline_after", std::nullopt},
      {"junk_after", TarnwickError::Kind::FernetDecryptionError},
      {"array_form", std::nullopt},
      {"short_array", TarnwickError::Kind::FernetDecryptionError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    auto result = decrypt(c.token);
    ASSERT_EQ(result.has_value(), !c.error.has_value());
    if (c.error) {
      EXPECT_EQ(result.error().kind(), *c.error);
      EXPECT_EQ(result.error().message(), "Failed to decrypt provisioning token.");
    }
  }
  // The five-element array form maps members by position, and its last element fills
  // hierarchy_node_uid.
  EXPECT_EQ(decrypt("array_form")->hierarchy_node_uid, "h");
}

// A single-key attempt keeps distinct failures apart: the token decrypted but its payload did not
// decode (with a cause naming line and column), the key text is not a valid secret, or the token
// does not decrypt.
TEST(ProvisioningToken, SingleKeyAttemptReportsWhatFailed) {
  const auto& r = reference();
  struct Case {
    std::string token;
    std::string key;
    std::string message;
    std::optional<std::string> cause;
  } cases[] = {
      {r.tokens.at("no_customer"), r.production, "Failed to decode provisioning token.",
       "missing field `customer_uid` at line 1 column 48"},
      {r.tokens.at("junk_after"), r.production, "Failed to decode provisioning token.",
       "trailing characters at line 1 column 108"},
      {r.tokens.at("short_array"), r.production, "Failed to decode provisioning token.",
       "invalid length 3, expected struct ProvisioningPayload with 5 elements at line 1 column 13"},
      {r.tokens.at("production"), "not-a-key", "Invalid Fernet Secret - the secret given is invalid.", std::nullopt},
      {r.tokens.at("production"), r.production.substr(0, 40), "Invalid Fernet Secret - the secret given is invalid.",
       std::nullopt},
      {"gAAAA-not-a-token", r.production, "Failed to decrypt provisioning token.", std::nullopt},
  };
  // A Fernet key is 32 bytes written as 44 base64 characters, so the 40-character prefix and
  // "not-a-key" are refused as invalid secrets.
  for (const auto& c : cases) {
    auto result = ProvisioningPayload::from_token(c.token, c.key, fixed_clock);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.message);
    if (c.cause) {
      ASSERT_NE(result.error().cause(), nullptr);
      EXPECT_EQ(result.error().cause()->message(), *c.cause);
    }
  }
  // Padding on the key text is optional.
  std::string unpadded = r.production;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  EXPECT_TRUE(ProvisioningPayload::from_token(r.tokens.at("production"), unpadded, fixed_clock).has_value());
}

TEST(ProvisioningToken, NoLogLineCarriesTheTokenTheKeysOrTheCredential) {
  log::Capture capture;
  for (const auto* name : {"production", "staging", "third", "no_customer"}) (void)decrypt(name);
  const auto& r = reference();
  for (const auto& e : capture.events()) {
    std::string line = e.message;
    // Each event is checked as its message plus every field value, so a secret in a structured
    // field is caught as well.
    for (const auto& f : e.fields) line += " " + f.value;
    for (const auto& secret : {r.production, r.staging, r.third, std::string("reg-secret"), r.tokens.at("staging")}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

// Payload reading: an optional member may be null, a repeated member is refused, a required string
// may not be null, and the whole text must be an object. Errors name line and column.
TEST(ProvisioningPayload, ReadsByTheCommonRules) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  } cases[] = {
      {R"({"customer_uid":"c","provision_token":"p","sensor_gateway_url":"u","dashgroup_uid":null})", ""},
      {R"({"customer_uid":"c","customer_uid":"d","provision_token":"p","sensor_gateway_url":"u"})",
       "duplicate field `customer_uid` at line 1 column 34"},
      {R"({"customer_uid":"c","provision_token":null,"sensor_gateway_url":"u"})",
       "invalid type: null, expected a string at line 1 column 42"},
      {R"("c")", "invalid type: string \"c\", expected struct ProvisioningPayload at line 1 column 3"},
  };
  for (const auto& c : cases) {
    auto result = provisioning_payload_from_str(c.text);
    EXPECT_EQ(result.has_value() ? std::string() : result.error().to_string(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace tarnwick::models

namespace tarnwick::models::fernet {
namespace {

// Base64 has one text per value: a last character whose unused low bits are set names the same bytes
// as its canonical neighbour and is refused, as the reference Fernet implementation refuses it.
TEST(FernetKey, RefusesNonCanonicalBase64) {
  // 44 characters with one '=' decode to 32 bytes. The 43 data characters carry 258 bits, so the
  // last one holds 2 bits that no byte uses: B, C and P set them and are refused, while Q leaves
  // them clear.
  const std::string canonical = std::string(42, 'A') + "A=";  // 32 zero bytes
  EXPECT_TRUE(Key::from_text(canonical).has_value());
  for (const char* last : {"B=", "C=", "P="}) {
    EXPECT_FALSE(Key::from_text(std::string(42, 'A') + last).has_value()) << last;
  }
  EXPECT_TRUE(Key::from_text(std::string(42, 'A') + "Q=").has_value());  // 0x10: a used bit
}

}  // namespace
}  // namespace tarnwick::models::fernet
