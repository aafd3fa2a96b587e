#pragma once

#include <openssl/evp.h>

namespace zolta {

// A key that signs as `key` does, but whose ECDSA nonces are derived from the key and the digest
// (RFC 6979, HMAC-SHA-256) instead of drawn at random: the same content signed twice gives the same bytes,
// and a weak random generator cannot leak the key. Keys of other types come back as they are (RSA with
// PKCS #1 v1.5 and EdDSA sign deterministically already). A new reference; nullptr when it cannot be made.
EVP_PKEY* deterministicSigningKey(EVP_PKEY* key);

// Whether `key`, as deterministicSigningKey returns it, signs the same content with the same bytes every
// time: EC keys (made so above), RSA keys (PKCS #1 v1.5) and EdDSA keys. RSA-PSS keys (a random salt), DSA
// keys (a random nonce) and any other type do not.
bool signsReproducibly(EVP_PKEY* key);

}  // namespace zolta
