// Readers of the small records read beside the device configuration: every accepted form, and the
// exact error texts with their positions.
#include <gtest/gtest.h>

#include <expected>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/shell/src/utils/config/backend_replies.hpp"
#include "desktop/shell/src/utils/config/encrypted_store_envelope.hpp"
#include "desktop/shell/src/utils/config/provisioning_token.hpp"
#include "desktop/shell/src/utils/migrations/provisioned_device.hpp"
#include "desktop/shell/src/utils/system_information/isp_info.hpp"

namespace tarnwick_desktop {
namespace {

// Lower-case hyphenated UUIDs spliced into inputs; the expected records compare equal whatever
// form the input used.
const std::string U = "67e55044-10b1-426f-9247-bb680e5fe0c8";
const std::string V = "a0b1c2d3-e4f5-0617-2839-4a5b6c7d8e9f";
// value() throws on a bad constant, failing the test rather than building a wrong record.
tarnwick::Uuid uuid(const std::string& text) { return tarnwick::Uuid::parse(text).value(); }

template <class T>
struct Case {
  std::string input;
  std::expected<T, std::string> want;  // the record, or the error text with its position
};

// Reads each input with T::from_json; on success it compares the record, on failure the full error
// text, so the trailing "at line L column C" must match too.
template <class T>
void check(const std::vector<Case<T>>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto got = T::from_json(c.input);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().to_string(), c.want.error());
    }
  }
}

// Builds the failing branch of Case::want.
std::unexpected<std::string> fails(std::string text) { return std::unexpected(std::move(text)); }

// Each reader accepts an object with named members or an array in declaration order. Positions
// point where reading stopped: in {"Customer_Name":"x"} the key does not match because names are
// case-sensitive, so it is skipped, and the missing field is reported at column 21, the closing
// brace.
TEST(ProvisionedDeviceReader, FormsAndErrors) {
  const ProvisionedDevice acme{"Acme", uuid(U), uuid(V), "https://gw.example"};
  // Duplicates are caught at the repeated key itself: in
  // {"customer_name":"Acme","customer_name":"B"} column 39 is the closing quote of the second key,
  // before its value is read. The array form needs exactly four elements, so three give an invalid
  // length, a fifth gives trailing characters and a dangling comma gives a trailing comma.
  check<ProvisionedDevice>({
      {R"({"customer_name":"Acme","customer_uid":")" + U + R"(","uid":")" + V + R"(","sensor_gateway_url":"https://gw.example"})",
       acme},
      // Upper-case and braced UUIDs, foreign members skipped however they nest.
      {R"({"x":[[{"y":{}}]],"customer_name":"Acme","customer_uid":"67E55044-10B1-426F-9247-BB680E5FE0C8","uid":"{)" + V +
           R"(}","sensor_gateway_url":"https://gw.example"})",
       acme},
      // Array form: the second element is customer_uid, the third uid; URN and simple forms.
      {R"(["Acme","urn:uuid:)" + U + R"(","a0b1c2d3e4f506172839-4a5b6c7d8e9f","https://gw.example"])",
       fails("UUID parsing failed: invalid group count: expected 5, found 2 at line 1 column 91")},
      {R"(["Acme","urn:uuid:)" + U + R"(","A0B1C2D3E4F5061728394A5B6C7D8E9F","https://gw.example"])", acme},
      {R"(["Acme",")" + U + R"(",")" + U + R"("])",
       fails("invalid length 3, expected struct ProvisionedDevice with 4 elements at line 1 column 86")},
      {R"(["Acme",")" + U + R"(",")" + U + R"(","u",1])", fails("trailing characters at line 1 column 91")},
      {R"(["Acme",")" + U + R"(",")" + U + R"(","u",])", fails("trailing comma at line 1 column 91")},
      {"{}", fails("missing field `customer_name` at line 1 column 2")},
      {R"({"Customer_Name":"x"})", fails("missing field `customer_name` at line 1 column 21")},
      {R"({"customer_name":"Acme","customer_uid":")" + U + R"(","uid":")" + U + R"("})",
       fails("missing field `sensor_gateway_url` at line 1 column 123")},
      {R"({"customer_name":"Acme","customer_name":"B"})", fails("duplicate field `customer_name` at line 1 column 39")},
      {"{\"customer_name\":\"Acme\",\n \"uid\": \"URN:UUID:" + U + "\"}",
       fails("UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
             "[0-9a-fA-F], found `U` at 1 at line 2 column 55")},
      {R"({"uid": " )" + U + R"("})",
       fails("UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
             "[0-9a-fA-F], found ` ` at 1 at line 1 column 47")},
      {R"({"uid": "{67e5504410b1426f9247bb680e5fe0c8}"})",
       fails("UUID parsing failed: invalid group count: expected 5, found 1 at line 1 column 44")},
      {R"({"uid": "67e5504-410b1-426f-9247-bb680e5fe0c8"})",
       fails("UUID parsing failed: invalid group length in group 0: expected 8, found 7 at line 1 column 46")},
      {R"({"uid": 5})", fails("invalid type: integer `5`, expected a formatted UUID string at line 1 column 9")},
      {R"({"uid": [103,229,80,68,16,177,66,111,146,71,187,104,14,95,224,200]})",
       fails("invalid type: sequence, expected a formatted UUID string at line 1 column 8")},
      {R"({"customer_name":1})", fails("invalid type: integer `1`, expected a string at line 1 column 18")},
      {R"("x")", fails("invalid type: string \"x\", expected struct ProvisionedDevice at line 1 column 3")},
      {"  ", fails("EOF while parsing a value at line 1 column 2")},
      {R"({"customer_name":"Acme","customer_uid":")" + U + R"(","uid":")" + U + R"(","sensor_gateway_url":"u"}  x)",
       fails("trailing characters at line 1 column 151")},
  });
}

TEST(ProvisionedDeviceReader, ReadsAWholeStream) {
  const std::string body = R"({"customer_name":"Acme","customer_uid":")" + U + R"(","uid":")" + V +
                           R"(","sensor_gateway_url":"https://gw.example"})";
  // Blank lines, spaces and a tab after the record.
  std::istringstream file(body + "\n\n  \t\n");
  auto device = ProvisionedDevice::from_stream(file);
  ASSERT_TRUE(device) << device.error().to_string();
  EXPECT_EQ(*device, (ProvisionedDevice{"Acme", uuid(U), uuid(V), "https://gw.example"}));

  std::istringstream with_more(body + "\n{}");
  auto refused = ProvisionedDevice::from_stream(with_more);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "trailing characters at line 2 column 1");
}

// This reply keeps only three members; sensor_gateway_url and any foreign member are skipped, and
// the array form takes exactly three elements.
TEST(ProvisionedDeviceApiResponseReader, FormsAndErrors) {
  const ProvisionedDeviceApiResponse reply{"Acme", uuid(U), uuid(V)};
  // In {"uid":U,"uid":1} the duplicate is reported at column 51, the second key's closing quote,
  // before the integer's wrong type could be noticed.
  check<ProvisionedDeviceApiResponse>({
      {R"({"customer_name":"Acme","customer_uid":")" + U + R"(","uid":")" + V +
           R"(","sensor_gateway_url":"https://x","extra":[{"a":[1,2]}]})",
       reply},
      {R"(["Acme",")" + U + R"(",")" + V + R"("])", reply},
      {R"({"customer_name":"Acme","customer_uid":")" + U + R"("})", fails("missing field `uid` at line 1 column 78")},
      {R"(["Acme",")" + U + R"("])",
       fails("invalid length 2, expected struct ProvisionedDeviceApiResponse with 3 elements at line 1 column 47")},
      {R"({"uid":")" + U + R"(","uid":1})", fails("duplicate field `uid` at line 1 column 51")},
  });
}

// uid and hidden are optional and null reads as absent, but the array form still needs all three
// elements; a duplicate counts even when the first value was null, and a quoted "true" is a
// string, not a boolean.
TEST(AutoConfiguredSsidReader, FormsAndErrors) {
  check<AutoConfiguredSsid>({
      {R"({"ssid":"Office"})", AutoConfiguredSsid{std::nullopt, "Office", std::nullopt}},
      {R"({"uid":"a","ssid":"s","hidden":true})", AutoConfiguredSsid{"a", "s", true}},
      {R"({"uid":null,"ssid":"s","hidden":null})", AutoConfiguredSsid{std::nullopt, "s", std::nullopt}},
      {R"([null,"Office",null])", AutoConfiguredSsid{std::nullopt, "Office", std::nullopt}},
      {R"(["Office"])", fails("invalid length 1, expected struct AutoConfiguredSsid with 3 elements at line 1 column 10")},
      {R"({"ssid":"Office","hidden":"true"})",
       fails("invalid type: string \"true\", expected a boolean at line 1 column 32")},
      {R"({"hidden":true})", fails("missing field `ssid` at line 1 column 15")},
      {R"({"uid":null,"uid":"a"})", fails("duplicate field `uid` at line 1 column 17")},
      {R"({"uid":7,"ssid":"s"})", fails("invalid type: integer `7`, expected a string at line 1 column 8")},
  });
}

// Only ip and org are kept and the other members of the reply are skipped; the array form takes
// them in that order.
TEST(IspInfoResponseReader, FormsAndErrors) {
  check<IspInfoResponse>({
      {R"({"ip":"203.0.113.7","hostname":"h","city":"c","loc":"1,2","org":"AS64500 Example","postal":"1","timezone":"t"})",
       IspInfoResponse{"203.0.113.7", "AS64500 Example"}},
      {R"(["203.0.113.7","AS64500 Example"])", IspInfoResponse{"203.0.113.7", "AS64500 Example"}},
      {R"({"ip":203,"org":"x"})", fails("invalid type: integer `203`, expected a string at line 1 column 9")},
      {"{}", fails("missing field `ip` at line 1 column 2")},
      {R"({"ip":"a"})", fails("missing field `org` at line 1 column 10")},
      {R"(["a"])", fails("invalid length 1, expected struct IspInfoResponse with 2 elements at line 1 column 5")},
  });
}

// The record holds nonce before ciphertext: object members may come in any order, while the array
// form gives nonce first. Both strings are kept exactly as written.
TEST(EncryptedStoreEnvelopeReader, FormsAndErrors) {
  check<EncryptedStoreEnvelope>({
      {R"({"ciphertext":"Y3Q=","nonce":"bm9uY2U="})", EncryptedStoreEnvelope{"bm9uY2U=", "Y3Q="}},
      {R"(["a","b"])", EncryptedStoreEnvelope{"a", "b"}},
      {R"({"nonce":[1,2,3],"ciphertext":"x"})", fails("invalid type: sequence, expected a string at line 1 column 9")},
      {R"({"nonce":"a"})", fails("missing field `ciphertext` at line 1 column 13")},
      {"{}", fails("missing field `nonce` at line 1 column 2")},
      {R"(["a"])", fails("invalid length 1, expected struct EncryptedStoreEnvelope with 2 elements at line 1 column 5")},
  });
}

// An empty token is accepted; only a missing, repeated, non-string or unterminated token fails.
// The array message says "1 element", in the singular.
TEST(ProvisionTokenPayloadReader, FormsAndErrors) {
  check<ProvisionTokenPayload>({
      {R"({"other":[{"a":[{"b":{}}]},[]],"token":"gAAAA"})", ProvisionTokenPayload{"gAAAA"}},
      {R"(["gAAAA"])", ProvisionTokenPayload{"gAAAA"}},
      {R"({"token":""})", ProvisionTokenPayload{""}},
      {"{}", fails("missing field `token` at line 1 column 2")},
      {R"({"token":"a","token":"b"})", fails("duplicate field `token` at line 1 column 20")},
      {"[]", fails("invalid length 0, expected struct ProvisionTokenPayload with 1 element at line 1 column 2")},
      {R"({"token":5})", fails("invalid type: integer `5`, expected a string at line 1 column 10")},
      {R"({"token":"gAAAA")", fails("EOF while parsing an object at line 1 column 16")},
  });
}

// Unlike the ProvisionedDevice reader, which quotes a wrong string such as "x", this reader names
// only the type. The second input embeds text shaped like the rest of an error message, yet the
// message must still start with the fixed wording and hold no token.
TEST(ProvisionTokenPayloadReader, ErrorsNeverQuoteTheToken) {
  // A front end that sends the bare token instead of the object must not get it into the log.
  for (std::string text : {R"("gAAAAsecret")", "\n  \"gAAAAsecret\\\", expected x\""}) {
    auto got = ProvisionTokenPayload::from_json(text);
    ASSERT_FALSE(got);
    const std::string message = got.error().to_string();
    EXPECT_EQ(message.find("gAAAA"), std::string::npos) << message;
    EXPECT_TRUE(message.starts_with("invalid type: string, expected struct ProvisionTokenPayload at line ")) << message;
  }
  // The position is kept: reading ends after the 13-character quoted string, at column 13.
  auto positioned = ProvisionTokenPayload::from_json(R"("gAAAAsecret")");
  EXPECT_EQ(positioned.error().to_string(),
            "invalid type: string, expected struct ProvisionTokenPayload at line 1 column 13");
}

}  // namespace
}  // namespace tarnwick_desktop
