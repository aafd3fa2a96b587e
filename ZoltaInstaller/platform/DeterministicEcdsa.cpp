// OpenSSL 3.0 has no deterministic ECDSA of its own (3.2 added it), so the nonce is supplied through the
// EC_KEY_METHOD interface, which 3.0 keeps but marks deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "platform/DeterministicEcdsa.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/hmac.h>

#include <memory>
#include <vector>

namespace zolta {
namespace {

using Bytes = std::vector<unsigned char>;

// Numbers are wiped before their memory is released, because this deleter also covers the nonce
// and its inverse, either of which would give away the private key.
struct FreeNumber {
  void operator()(BIGNUM* number) const { BN_clear_free(number); }
};
struct FreeContext {
  void operator()(BN_CTX* context) const { BN_CTX_free(context); }
};
struct FreePoint {
  void operator()(EC_POINT* point) const { EC_POINT_free(point); }
};
using Number = std::unique_ptr<BIGNUM, FreeNumber>;
using Context = std::unique_ptr<BN_CTX, FreeContext>;
using Point = std::unique_ptr<EC_POINT, FreePoint>;

// HMAC-SHA-256, whose output is 32 bytes. An empty result stands for failure, and the nonce loop
// tests for it.
Bytes hmac(const Bytes& key, const Bytes& data) {
  Bytes out(32);
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(),
           &length) == nullptr) {
    return {};
  }
  return out;
}

Bytes joined(std::initializer_list<const Bytes*> parts) {
  Bytes all;
  for (const Bytes* part : parts) all.insert(all.end(), part->begin(), part->end());
  return all;
}

// The leftmost bits of `bytes`, as many as the order has (bits2int).
BIGNUM* bitsToNumber(const unsigned char* bytes, std::size_t size, int orderBits) {
  BIGNUM* number = BN_bin2bn(bytes, static_cast<int>(size), nullptr);
  // Positive when there are more bits than the order has. A 64-byte digest with a 256-bit order is
  // shifted right by 256; a 32-byte digest with a 521-bit order gives -265 and keeps its value.
  int excess = static_cast<int>(size) * 8 - orderBits;
  if (number != nullptr && excess > 0 && BN_rshift(number, number, excess) != 1) {
    BN_clear_free(number);
    return nullptr;
  }
  return number;
}

// The nonce of RFC 6979 section 3.2 for the private key and the digest.
Number nonce(const BIGNUM* privateKey, const BIGNUM* order, const unsigned char* digest, int digestSize) {
  const int orderBits = BN_num_bits(order);
  // Rounded up to whole bytes: a 521-bit order takes 66.
  const int size = (orderBits + 7) / 8;
  Bytes x(static_cast<std::size_t>(size)), h(static_cast<std::size_t>(size));
  Number hashed(bitsToNumber(digest, static_cast<std::size_t>(digestSize), orderBits));
  Context context(BN_CTX_new());
  // Key and reduced digest are both left-padded with zeros to `size`, since the HMAC input joins
  // them without separators and a shorter number would change the nonce.
  if (!hashed || !context || BN_bn2binpad(privateKey, x.data(), size) != size ||
      BN_nnmod(hashed.get(), hashed.get(), order, context.get()) != 1 ||
      BN_bn2binpad(hashed.get(), h.data(), size) != size) {
    return nullptr;
  }
  Bytes v(32, 0x01), k(32, 0x00);
  const Bytes zero{0x00}, one{0x01};
  k = hmac(k, joined({&v, &zero, &x, &h}));
  v = hmac(k, v);
  k = hmac(k, joined({&v, &one, &x, &h}));
  v = hmac(k, v);
  // The first round nearly always succeeds for orders close to a power of two; the bound turns
  // endless rejection into a failure.
  for (int round = 0; round < 64; ++round) {
    Bytes t;
    // Whole 32-byte blocks are gathered until they cover the order. For 66 bytes that takes three
    // blocks, 768 bits, of which the leftmost 521 are kept.
    while (t.size() < static_cast<std::size_t>(size)) {
      v = hmac(k, v);
      if (v.empty()) return nullptr;
      t.insert(t.end(), v.begin(), v.end());
    }
    Number candidate(bitsToNumber(t.data(), t.size(), orderBits));
    if (!candidate) return nullptr;
    // The nonce must lie in 1 to order - 1. A value outside is rejected, not reduced, as reduction
    // would favour some nonces.
    if (!BN_is_zero(candidate.get()) && BN_cmp(candidate.get(), order) < 0) return candidate;
    // Changes the key and the chain value, so the next round produces a new candidate from the
    // same inputs.
    k = hmac(k, joined({&v, &zero}));
    v = hmac(k, v);
  }
  return nullptr;
}

using SignSig = ECDSA_SIG* (*)(const unsigned char*, int, const BIGNUM*, const BIGNUM*, EC_KEY*);

// Taken from the default method and not from the key's own: the key's points to
// signWithDerivedNonce, which would call itself without end.
SignSig defaultSignSig() {
  SignSig signSig = nullptr;
  EC_KEY_METHOD_get_sign(EC_KEY_get_default_method(), nullptr, nullptr, &signSig);
  return signSig;
}

// Computes r, the x coordinate of k times the generator modulo the order, and the inverse of k,
// then lets the default routine finish the signature from them, so that it draws no random nonce.
ECDSA_SIG* signWithDerivedNonce(const unsigned char* digest, int digestSize, const BIGNUM* givenInverse,
                                const BIGNUM* givenR, EC_KEY* key) {
  SignSig signSig = defaultSignSig();
  if (signSig == nullptr) return nullptr;
  if (givenInverse != nullptr && givenR != nullptr)
    return signSig(digest, digestSize, givenInverse, givenR, key);
  const EC_GROUP* group = EC_KEY_get0_group(key);
  const BIGNUM* order = group != nullptr ? EC_GROUP_get0_order(group) : nullptr;
  const BIGNUM* privateKey = EC_KEY_get0_private_key(key);
  if (order == nullptr || privateKey == nullptr) return nullptr;
  Number k = nonce(privateKey, order, digest, digestSize);
  Context context(BN_CTX_new());
  if (!k || !context) return nullptr;
  // Set before the multiplication and inversion below, so that OpenSSL picks its constant-time
  // paths for the secret number where it has them.
  BN_set_flags(k.get(), BN_FLG_CONSTTIME);
  Point point(EC_POINT_new(group));
  Number r(BN_new()), inverse(BN_new());
  if (!point || !r || !inverse ||
      EC_POINT_mul(group, point.get(), k.get(), nullptr, nullptr, context.get()) != 1 ||
      EC_POINT_get_affine_coordinates(group, point.get(), r.get(), nullptr, context.get()) != 1 ||
      BN_nnmod(r.get(), r.get(), order, context.get()) != 1 ||
      BN_mod_inverse(inverse.get(), k.get(), order, context.get()) == nullptr) {
    return nullptr;
  }
  return signSig(digest, digestSize, inverse.get(), r.get(), key);
}

// Built once, on first use, and kept for the life of the process, because the keys given this
// method refer to it. A failed build is remembered too: later calls also get nullptr.
const EC_KEY_METHOD* deterministicMethod() {
  static EC_KEY_METHOD* method = [] {
    EC_KEY_METHOD* made = EC_KEY_METHOD_new(EC_KEY_get_default_method());
    if (made == nullptr) return made;
    int (*sign)(int, const unsigned char*, int, unsigned char*, unsigned int*, const BIGNUM*, const BIGNUM*,
                EC_KEY*) = nullptr;
    int (*setup)(EC_KEY*, BN_CTX*, BIGNUM**, BIGNUM**) = nullptr;
    EC_KEY_METHOD_get_sign(made, &sign, &setup, nullptr);
    // Only the last of the three functions is replaced; the first two are put back as they were
    // read.
    EC_KEY_METHOD_set_sign(made, sign, setup, signWithDerivedNonce);
    return made;
  }();
  return method;
}

}  // namespace

EVP_PKEY* deterministicSigningKey(EVP_PKEY* key) {
  // The same key with one more reference, so the caller releases the result in the same way for
  // every key type.
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) {
    return EVP_PKEY_up_ref(key) == 1 ? key : nullptr;
  }
  const EC_KEY_METHOD* method = deterministicMethod();
  EC_KEY* ec = EVP_PKEY_get1_EC_KEY(key);
  if (method == nullptr || ec == nullptr) {
    EC_KEY_free(ec);
    return nullptr;
  }
  // A copy: the caller's key keeps its own method.
  EC_KEY* copy = EC_KEY_dup(ec);
  EC_KEY_free(ec);
  EVP_PKEY* wrapped = EVP_PKEY_new();
  // Assigning hands `copy` to `wrapped` without a new reference. It comes last in the condition,
  // so on any failure both are still owned here and are freed separately.
  if (copy == nullptr || wrapped == nullptr || EC_KEY_set_method(copy, method) != 1 ||
      EVP_PKEY_assign_EC_KEY(wrapped, copy) != 1) {
    EC_KEY_free(copy);
    EVP_PKEY_free(wrapped);
    return nullptr;
  }
  return wrapped;
}

// Judges by key type alone, so an EC key that never went through deterministicSigningKey also
// gives true.
bool signsReproducibly(EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_EC:
    case EVP_PKEY_RSA:
    case EVP_PKEY_ED25519:
    case EVP_PKEY_ED448:
      return true;
    default:
      return false;
  }
}

}  // namespace zolta
