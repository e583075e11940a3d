// The service key pair and session-key unwrapping, checked against OpenSSL's
// own encryption, as a page would wrap its key.
#include "api/session_keys.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codec/base64.h"
#include "net/http_parser.h"

namespace {

using Bytes = std::vector<unsigned char>;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

PkeyPtr LoadPublicPem(const char* pem) {
  EVP_PKEY* key = nullptr;
  OSSL_DECODER_CTX* dctx = OSSL_DECODER_CTX_new_for_pkey(
      &key, "PEM", "type-specific", "RSA", OSSL_KEYMGMT_SELECT_PUBLIC_KEY, nullptr, nullptr);
  const unsigned char* data = reinterpret_cast<const unsigned char*>(pem);
  size_t len = strlen(pem);
  int ok = dctx && OSSL_DECODER_from_data(dctx, &data, &len) == 1;
  OSSL_DECODER_CTX_free(dctx);
  if (!ok) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return PkeyPtr(key);
}

// What a page does: RSA-OAEP with SHA-1 under the service's public key.
Bytes WrapOaepSha1(const char* public_pem, const Bytes& plain) {
  PkeyPtr key = LoadPublicPem(public_pem);
  if (!key) return {};
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
  Bytes out(512);
  size_t out_len = out.size();
  bool ok = ctx && EVP_PKEY_encrypt_init(ctx) > 0 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
            EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha1()) > 0 &&
            EVP_PKEY_encrypt(ctx, out.data(), &out_len, plain.data(), plain.size()) > 0;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return {};
  out.resize(out_len);
  return out;
}

std::string ToBase64(const Bytes& b) {
  std::string text(b64_encoded_size(b.size()), '\0');
  text.resize(b64_encode(text.data(), b.data(), b.size()) - 1);
  return text;
}

Bytes Pattern(size_t n, unsigned char seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(seed + i * 7);
  return b;
}

class SessionKeys : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(GenerateRSAKeyPair(), 0); }
  static void TearDownTestSuite() { ReleaseServiceKeyPair(); }

  // Unwraps text through the same stages as a request, from a writable copy.
  static unsigned char* Unwrap(std::string text, int* len, int* reason) {
    return UnwrapSessionKey(text.data(), len, reason);
  }
};

TEST_F(SessionKeys, PairIsPkcs1PemOf2048BitsWithExponent3) {
  const ServiceKeyPair& kp = g_service_key_pair;
  ASSERT_NE(kp.rsa, nullptr);
  ASSERT_NE(kp.public_pem, nullptr);
  ASSERT_NE(kp.private_pem, nullptr);
  EXPECT_EQ(strncmp(kp.public_pem, "-----BEGIN RSA PUBLIC KEY-----\n", 31), 0) << kp.public_pem;
  EXPECT_NE(strstr(kp.public_pem, "-----END RSA PUBLIC KEY-----\n"), nullptr);
  EXPECT_EQ(strncmp(kp.private_pem, "-----BEGIN RSA PRIVATE KEY-----\n", 32), 0);
  EXPECT_EQ(strchr(kp.public_pem, '\r'), nullptr);
  EXPECT_EQ(kp.public_pem[strlen(kp.public_pem) - 1], '\n');
  EXPECT_EQ(EVP_PKEY_get_bits(kp.rsa), 2048);
  BIGNUM* e = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(kp.rsa, OSSL_PKEY_PARAM_RSA_E, &e), 1);
  EXPECT_TRUE(BN_is_word(e, 3));
  BN_free(e);
}

TEST_F(SessionKeys, PageWrappedKeyUnwrapsInEveryAcceptedEncoding) {
  Bytes key = Pattern(32, 1);
  std::string b64;
  // Retry until the Base64 text has all three characters that need escaping,
  // so that each encoding below is really exercised.
  for (int i = 0; i < 200; ++i) {
    b64 = ToBase64(WrapOaepSha1(g_service_key_pair.public_pem, key));
    if (b64.find('+') != std::string::npos && b64.find('/') != std::string::npos) break;
  }
  ASSERT_FALSE(b64.empty());
  auto escape = [](const std::string& s, const char* plus, const char* slash, const char* eq) {
    std::string out;
    for (char c : s) out += c == '+' ? plus : c == '/' ? slash : c == '=' ? eq : std::string(1, c);
    return out;
  };
  const struct {
    std::string text;
    const char* why;
  } cases[] = {
      {b64, "plain Base64"},
      {escape(b64, "%2B", "%2F", "%3D"), "escapes left after one decoding"},
      {escape(b64, "%2b", "%2f", "%3d"), "lower-case escapes"},
      {escape(b64, "+", "/", ""), "padding dropped"},
  };
  for (const auto& c : cases) {
    int len = 0, reason = -1;
    unsigned char* plain = Unwrap(c.text, &len, &reason);
    ASSERT_NE(plain, nullptr) << c.why;
    EXPECT_EQ(reason, kUnwrapOk) << c.why;
    EXPECT_EQ(len, 32) << c.why;
    EXPECT_EQ(memcmp(plain, key.data(), 32), 0) << c.why;
    FreeSessionKey(plain);
  }
}

TEST_F(SessionKeys, UnusableKeysAreRefusedWithTheirReason) {
  std::string good = ToBase64(WrapOaepSha1(g_service_key_pair.public_pem, Pattern(32, 9)));
  std::string with_space = good;
  // A space among the first two characters leaves no whole byte, which is the
  // "not Base64" case; from the third on, a short ciphertext is left over.
  size_t plus = with_space.find('+', 2);
  if (plus == std::string::npos) plus = 10;  // any space ends the decoding early
  with_space[plus] = ' ';
  std::string flipped = good;
  flipped[40] = flipped[40] == 'A' ? 'B' : 'A';
  const struct {
    std::string text;
    int reason;
    const char* why;
  } cases[] = {
      {"!!!!", kUnwrapBadBase64, "nothing decodable"},
      {"", kUnwrapBadBase64, "empty"},
      {ToBase64(Pattern(100, 3)), kUnwrapDecryptFailed, "wrong length for the modulus"},
      {ToBase64(Pattern(256, 3)), kUnwrapDecryptFailed, "right length, not OAEP"},
      {with_space, kUnwrapDecryptFailed, "a '+' that arrived as a space"},
      {flipped, kUnwrapDecryptFailed, "one character changed"},
      {ToBase64(WrapOaepSha1(g_service_key_pair.public_pem, Pattern(16, 5))), kUnwrapTooShort,
       "16-byte plaintext"},
      {ToBase64(WrapOaepSha1(g_service_key_pair.public_pem, Pattern(31, 5))), kUnwrapTooShort,
       "31-byte plaintext"},
      {ToBase64(WrapOaepSha1(g_service_key_pair.public_pem, Bytes{})), kUnwrapTooShort,
       "empty plaintext"},
  };
  for (const auto& c : cases) {
    int len = 0, reason = -1;
    unsigned char* plain = Unwrap(c.text, &len, &reason);
    EXPECT_EQ(plain, nullptr) << c.why;
    EXPECT_EQ(len, -1) << c.why;
    EXPECT_EQ(reason, c.reason) << c.why;
    EXPECT_STRNE(SessionKeyFailureText(reason), "unknown");
    FreeSessionKey(plain);
  }
}

TEST_F(SessionKeys, LongerPlaintextKeepsItsLength) {
  Bytes key = Pattern(64, 2);
  int len = 0, reason = -1;
  unsigned char* plain =
      Unwrap(ToBase64(WrapOaepSha1(g_service_key_pair.public_pem, key)), &len, &reason);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(len, 64);
  EXPECT_EQ(memcmp(plain, key.data(), 64), 0);
  FreeSessionKey(plain);
}

TEST_F(SessionKeys, RsaDecryptFailureReleasesAndReportsMinusOne) {
  unsigned char* plain = reinterpret_cast<unsigned char*>(1);
  int len = 0;
  Bytes junk = Pattern(256, 0);
  EXPECT_EQ(RSADecrypt(junk.data(), 256, &plain, &len), -1);
  EXPECT_EQ(plain, nullptr);
  EXPECT_EQ(len, -1);
  EXPECT_EQ(RSADecrypt(junk.data(), 0, &plain, &len), -1);
  EXPECT_EQ(RSADecrypt(nullptr, 256, &plain, &len), -1);
}

// Runs last in the suite: it replaces the pair that the other cases use.
TEST_F(SessionKeys, ZRegenerationReplacesThePairAndOldWrapsStopWorking) {
  std::string old_pem = g_service_key_pair.public_pem;
  std::string old_wrap = ToBase64(WrapOaepSha1(old_pem.c_str(), Pattern(32, 4)));
  ASSERT_EQ(GenerateRSAKeyPair(), 0);
  EXPECT_NE(old_pem, g_service_key_pair.public_pem);
  int len = 0, reason = -1;
  EXPECT_EQ(Unwrap(old_wrap, &len, &reason), nullptr);
  EXPECT_EQ(reason, kUnwrapDecryptFailed);
  std::string new_wrap = ToBase64(WrapOaepSha1(g_service_key_pair.public_pem, Pattern(32, 4)));
  unsigned char* plain = Unwrap(new_wrap, &len, &reason);
  EXPECT_NE(plain, nullptr);
  FreeSessionKey(plain);
}

TEST(SessionKeysWithoutPair, NothingUnwrapsBeforeTheFirstGeneration) {
  ReleaseServiceKeyPair();
  std::string text = "QUJD";
  int len = 0, reason = -1;
  EXPECT_EQ(UnwrapSessionKey(text.data(), &len, &reason), nullptr);
  EXPECT_EQ(reason, kUnwrapNoKeyPair);
  EXPECT_EQ(len, -1);
}

}  // namespace
