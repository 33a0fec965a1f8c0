#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <regex>

#include "runtime/src/utils/api/key_pair.hpp"
#include "runtime/src/utils/api/utils.hpp"

namespace tarnwick::utils::api {
namespace {

const std::string& device_key() {
  static const std::string key = *generate_private_key();
  return key;
}

std::string unbase64(const std::string& text) {
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  std::size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// Verifies with the public half read back from its PKCS#1 PEM.
bool verifies(const std::string& base, const std::string& signature_header) {
  auto pub = public_key_pem(device_key());
  BIO* bio = BIO_new_mem_buf(pub->data(), static_cast<int>(pub->size()));
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!key) {
    bio = BIO_new_mem_buf(pub->data(), static_cast<int>(pub->size()));
    // PKCS#1 public keys: read through the generic decoder.
    key = nullptr;
    std::unique_ptr<BIO, decltype(&BIO_free)> b(bio, BIO_free);
    char *name, *header;
    unsigned char* data;
    long len;
    if (PEM_read_bio(b.get(), &name, &header, &data, &len) != 1) return false;
    const unsigned char* p = data;
    key = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, len);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  std::smatch m;
  static const std::regex form("^pyhms=:([A-Za-z0-9+/=]+):$");
  if (!key || !std::regex_match(signature_header, m, form)) return false;
  std::string sig = unbase64(m[1]);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(base.data()), base.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

const auto kCreated = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)) +
                      std::chrono::milliseconds(999);

TEST(Signature, BaseAndHeadersAreByteExactAndVerify) {
  const std::string path = "/device/90015098-3cd2-3fb0-9696-3f7d28e17f72/procedures/";
  auto h = create_signature("GET", path, std::nullopt, device_key(), kCreated);
  ASSERT_TRUE(h.has_value()) << h.error().message();
  EXPECT_EQ(h->signature_input,
            "pyhms=(\"@method\" \"@path\");created=1700000000;keyid=\"rsa-pss\";alg=\"rsa-v1_5-sha256\"");
  EXPECT_FALSE(h->content_digest.has_value());
  const std::string base = signature_base("GET", path, 1700000000);
  EXPECT_EQ(base, "\"@method\": GET\n\"@path\": " + path +
                      "\n\"@signature-params\": (\"@method\" \"@path\");created=1700000000;keyid=\"rsa-pss\";"
                      "alg=\"rsa-v1_5-sha256\"");
  EXPECT_TRUE(verifies(base, h->signature));
  // 256 bytes of signature for the 2048-bit key.
  EXPECT_EQ(unbase64(h->signature.substr(7, h->signature.size() - 8)).size(), 256u);
  // Any change of method, path or created breaks it.
  EXPECT_FALSE(verifies(signature_base("PUT", path, 1700000000), h->signature));
  EXPECT_FALSE(verifies(signature_base("GET", path + "x", 1700000000), h->signature));
  EXPECT_FALSE(verifies(signature_base("GET", path, 1700000001), h->signature));
}

TEST(Signature, DigestIsOverTheCompactSortedJsonOfTheBody) {
  json::Value a = json::Value::parse(R"({"ssid":"caf\u00e9 \"x\"","hidden":false})");
  json::Value b = json::Value::parse(R"({"hidden":false,"ssid":"caf\u00e9 \"x\""})");
  auto ha = create_signature("POST", "/p", a, device_key(), kCreated);
  auto hb = create_signature("POST", "/p", b, device_key(), kCreated);
  ASSERT_TRUE(ha && hb);
  ASSERT_TRUE(ha->content_digest.has_value());
  EXPECT_EQ(ha->content_digest, hb->content_digest);
  EXPECT_EQ(*ha->content_digest, content_digest_of("{\"hidden\":false,\"ssid\":\"caf\xC3\xA9 \\\"x\\\"\"}"));
  // SHA-256 of "{}" in the RFC 8941 byte-sequence form.
  EXPECT_EQ(content_digest_of("{}"), "sha-256=:RBNvo1WzZ4oRRq0W9+hknpT7T8If536DEMBg9hyq/4o=:");
}

TEST(Signature, FailuresCarryTheirKinds) {
  auto pkcs8 = create_signature("GET", "/p", std::nullopt,
                                "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", kCreated);
  ASSERT_FALSE(pkcs8.has_value());
  EXPECT_EQ(pkcs8.error().kind(), TarnwickError::Kind::RsaPkcsError);
  // The key text never appears in the error.
  auto garbage = create_signature("GET", "/p", std::nullopt, "secret-key-material", kCreated);
  ASSERT_FALSE(garbage.has_value());
  EXPECT_EQ(garbage.error().message().find("secret-key-material"), std::string::npos);

  auto before_epoch = create_signature("GET", "/p", std::nullopt, device_key(),
                                       std::chrono::system_clock::time_point(std::chrono::seconds(-5)));
  ASSERT_FALSE(before_epoch.has_value());
  EXPECT_EQ(before_epoch.error().message(), "System Time Error");

}

TEST(RequestUrl, QueryIsFormEncodedAfterThePathAndLoggedUrlsLoseIt) {
  HttpRequest r{.method = "GET", .url = "https://gw.example/api//device/x/procedures/", .headers = {},
                .query = {{"name", "dns test"}, {"version", "1.0"}}, .body = {}};
  EXPECT_EQ(r.full_url(), "https://gw.example/api//device/x/procedures/?name=dns+test&version=1.0");
  EXPECT_EQ(url_without_query("https://s3/obj?X-Amz-Signature=abc"), "https://s3/obj");
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  EXPECT_EQ(status_text(299), "299 <unknown status code>");
}

}  // namespace
}  // namespace tarnwick::utils::api
