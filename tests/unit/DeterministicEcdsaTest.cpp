/*
 * Signs two short messages with a fixed P-256 key and compares both signature numbers with known
 * hex values. The key is built once from its private scalar and passed to deterministicSigningKey,
 * and the key that returns signs every message. Each message is hashed with SHA-256, signed
 * through the EVP interface, and its DER output is split into r and s. The macro must precede the
 * OpenSSL headers, because it silences their deprecation warnings for the EC_KEY calls.
 */
#define OPENSSL_SUPPRESS_DEPRECATED

#include "platform/DeterministicEcdsa.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/sha.h>

#include <string>
#include <vector>

namespace zolta {
namespace {

// BN_bn2hex writes upper-case digits in whole bytes, so a number starting with byte 01 keeps its
// leading zero, as the expected s for "test" does.
std::string hexOf(const BIGNUM* number) {
  char* text = BN_bn2hex(number);
  std::string hex(text);
  OPENSSL_free(text);
  return hex;
}

// The P-256 key of RFC 6979's appendix A.2.5, with its private scalar and the public point derived from it.
EVP_PKEY* rfcKey() {
  BIGNUM* scalar = nullptr;
  BN_hex2bn(&scalar, "C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721");
  EC_KEY* ec = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
  const EC_GROUP* group = EC_KEY_get0_group(ec);
  EC_POINT* point = EC_POINT_new(group);
  // With no second point or factor this computes generator times scalar, which is the public
  // point.
  EC_POINT_mul(group, point, scalar, nullptr, nullptr, nullptr);
  EC_KEY_set_private_key(ec, scalar);
  EC_KEY_set_public_key(ec, point);
  EC_POINT_free(point);
  // The setters copied both values, so the originals can go.
  BN_clear_free(scalar);
  EVP_PKEY* key = EVP_PKEY_new();
  // The EVP key takes ownership of ec here, so only the returned key is left for the caller to
  // free.
  EVP_PKEY_assign_EC_KEY(key, ec);
  return key;
}

struct Signature {
  std::string r;
  std::string s;
};

Signature signDigest(EVP_PKEY* key, const std::string& message) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest);
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
  std::vector<unsigned char> der(256);
  // Holds the buffer's capacity going in and the real DER length after signing.
  std::size_t length = der.size();
  EXPECT_EQ(EVP_PKEY_sign_init(context), 1);
  EXPECT_EQ(EVP_PKEY_sign(context, der.data(), &length, digest, sizeof digest), 1);
  EVP_PKEY_CTX_free(context);
  const unsigned char* cursor = der.data();
  ECDSA_SIG* signature = d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(length));
  // Both numbers still belong to the signature, so they become text before it is freed.
  Signature result{hexOf(ECDSA_SIG_get0_r(signature)), hexOf(ECDSA_SIG_get0_s(signature))};
  ECDSA_SIG_free(signature);
  return result;
}

// Known answers: a nonce derived the wrong way still signs validly, and only these show it.
TEST(DeterministicEcdsa, SignsWithTheNonceOfRfc6979) {
  struct Case {
    std::string message, r, s;
  };
  const Case cases[] = {
      {"sample", "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716",
       "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8"},
      {"test", "F1ABB023518351CD71D881567B1EA663ED3EFCF6C5132B354F28D3B0B7D38367",
       "019F4113742A2B14BD25926B49C649155F267E60D3814B4C0CC84250E46F0083"},
  };
  EVP_PKEY* key = rfcKey();
  EVP_PKEY* deterministic = deterministicSigningKey(key);
  ASSERT_NE(deterministic, nullptr);
  for (const Case& c : cases) {
    Signature signature = signDigest(deterministic, c.message);
    EXPECT_EQ(signature.r, c.r) << c.message;
    EXPECT_EQ(signature.s, c.s) << c.message;
  }
  EVP_PKEY_free(deterministic);
  EVP_PKEY_free(key);
}

}  // namespace
}  // namespace zolta
