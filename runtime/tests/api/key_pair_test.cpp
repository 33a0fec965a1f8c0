#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "runtime/src/utils/api/key_pair.hpp"

namespace tarnwick::utils::api {
namespace {

void expect_pem_layout(const std::string& pem, const std::string& label) {
  ASSERT_TRUE(pem.starts_with("-----BEGIN " + label + "-----\r\n"));
  ASSERT_TRUE(pem.ends_with("-----END " + label + "-----\r\n"));
  std::size_t start = 0;
  std::vector<std::string> body;
  while (start < pem.size()) {
    std::size_t end = pem.find("\r\n", start);
    ASSERT_NE(end, std::string::npos);
    std::string line = pem.substr(start, end - start);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    if (!line.starts_with("-----")) body.push_back(line);
    start = end + 2;
  }
  ASSERT_FALSE(body.empty());
  for (std::size_t i = 0; i + 1 < body.size(); ++i) EXPECT_EQ(body[i].size(), 64u);
  EXPECT_LE(body.back().size(), 64u);
}

TEST(KeyPair, GeneratedKeyIsPkcs1Rsa2048WithCrlfPemAndItsPublicHalfMatches) {
  auto priv = generate_private_key();
  ASSERT_TRUE(priv.has_value()) << priv.error().message();
  expect_pem_layout(*priv, "RSA PRIVATE KEY");
  auto key = read_private_key_pem(*priv);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(EVP_PKEY_get_bits(key->get()), 2048);
  BIGNUM* e = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(key->get(), OSSL_PKEY_PARAM_RSA_E, &e), 1);
  EXPECT_EQ(BN_get_word(e), 65537u);
  BN_free(e);

  auto pub = public_key_pem(*priv);
  ASSERT_TRUE(pub.has_value());
  expect_pem_layout(*pub, "RSA PUBLIC KEY");
  EXPECT_EQ(pub->size(), 434u);

  auto other = generate_private_key();
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(*other, *priv);
}

TEST(KeyPair, OnlyPkcs1PrivateKeysAreAccepted) {
  auto priv = generate_private_key();
  ASSERT_TRUE(priv.has_value());
  auto pub = public_key_pem(*priv);
  ASSERT_TRUE(pub.has_value());
  std::string pkcs8 = "-----BEGIN PRIVATE KEY-----\nMIIBVQIBADANBgkqhkiG9w0BAQEFAASCAT8wggE7AgEAAkEA\n-----END PRIVATE KEY-----\n";
  for (const std::string& input : {pkcs8, *pub, std::string("not a key"), std::string()}) {
    auto r = public_key_pem(input);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), TarnwickError::Kind::RsaPkcsError);
    EXPECT_TRUE(r.error().message().starts_with("RSA PKCS Error: ")) << r.error().message();
  }
}

}  // namespace
}  // namespace tarnwick::utils::api
