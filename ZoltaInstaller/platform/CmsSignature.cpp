/*
 * Makes and checks detached CMS signatures with OpenSSL. Signing reads the chain and key from PEM,
 * starts a structure, adds a signing time if one is given and closes it over the content. Both
 * checks first prove the signature over the content without judging the certificate, then part:
 * one builds a chain to the given anchors and returns the team, the other compares the embedded
 * certificates with an expected chain. A failed step calls refuse, which empties OpenSSL's error
 * queue and throws SignatureRefused; the comparison turns that into false.
 */
#include "platform/CmsSignature.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <optional>

#include "platform/CodeResources.h"
#include "platform/DeterministicEcdsa.h"

namespace zolta {
namespace {

template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* object) const {
    Free(object);
  }
};
using Bio = std::unique_ptr<BIO, Deleter<BIO_free>>;
using Certificate = std::unique_ptr<X509, Deleter<X509_free>>;
using PrivateKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Cms = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo_free>>;
using Store = std::unique_ptr<X509_STORE, Deleter<X509_STORE_free>>;
using StoreContext = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX_free>>;

// For stacks that own their certificates: drops one reference to each, then frees the stack.
void freeCertificates(STACK_OF(X509) * certificates) {
  sk_X509_pop_free(certificates, X509_free);
}
// For the stack of CMS_get0_signers, whose certificates belong to the CMS structure; releasing
// them here too would drop references this stack does not own.
void freeStackOnly(STACK_OF(X509) * certificates) {
  sk_X509_free(certificates);
}
using OwnedCertificates = std::unique_ptr<STACK_OF(X509), Deleter<freeCertificates>>;
using BorrowedCertificates = std::unique_ptr<STACK_OF(X509), Deleter<freeStackOnly>>;

[[noreturn]] void refuse(const std::string& why) {
  ERR_clear_error();
  throw SignatureRefused(why);
}

// The BIO reads the caller's bytes in place, so they must outlive it. OpenSSL takes the length as
// an int and treats a negative one as a request to use strlen, hence the bound.
Bio memoryBio(std::string_view bytes) {
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) refuse("input too large");
  Bio bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  if (!bio) refuse("out of memory");
  return bio;
}

// Keeps the order of the text, on which callers rely to find the leaf first, and refuses an empty
// result so that they can take element 0.
OwnedCertificates readCertificates(std::string_view pem) {
  Bio bio = memoryBio(pem);
  OwnedCertificates certificates(sk_X509_new_null());
  while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    sk_X509_push(certificates.get(), certificate);
  }
  ERR_clear_error();  // the end of the text reads as an error
  if (sk_X509_num(certificates.get()) == 0) refuse("no certificate in the PEM text");
  return certificates;
}

// Extended key usage must be present and include code signing. Plain key usage may be absent,
// which leaves the key unrestricted, but when present it must allow digital signatures.
bool isCodeSigningLeaf(X509* leaf) {
  std::uint32_t flags = X509_get_extension_flags(leaf);
  if ((flags & EXFLAG_CA) != 0) return false;
  if ((flags & EXFLAG_XKUSAGE) == 0 || (X509_get_extended_key_usage(leaf) & XKU_CODE_SIGN) == 0) return false;
  return (flags & EXFLAG_KUSAGE) == 0 || (X509_get_key_usage(leaf) & KU_DIGITAL_SIGNATURE) != 0;
}

std::string onlyOrganizationalUnit(X509* leaf) {
  X509_NAME* subject = X509_get_subject_name(leaf);
  int index = X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, -1);
  // The second search starts after the first match, so a result of 0 or more means another OU,
  // which would leave the team ambiguous.
  if (index < 0 || X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, index) >= 0) {
    refuse("the signing certificate must name exactly one team (subject OU)");
  }
  unsigned char* text = nullptr;
  int length = ASN1_STRING_to_UTF8(&text, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
  if (length < 0) refuse("unreadable team in the signing certificate");
  std::string team(reinterpret_cast<char*>(text), static_cast<std::size_t>(length));
  OPENSSL_free(text);
  return team;
}

// The embedded certificates only help to build the path; trust comes from the anchors alone. The
// store takes its own reference to each anchor, so both owners can release theirs.
void requireChain(X509* leaf, STACK_OF(X509) * untrusted, std::string_view trustAnchorsPem,
                  CertificateDates dates) {
  Store store(X509_STORE_new());
  if (!store) refuse("out of memory");
  OwnedCertificates anchors = readCertificates(trustAnchorsPem);
  for (int i = 0; i < sk_X509_num(anchors.get()); ++i)
    X509_STORE_add_cert(store.get(), sk_X509_value(anchors.get(), i));
  StoreContext context(X509_STORE_CTX_new());
  if (!context || X509_STORE_CTX_init(context.get(), store.get(), leaf, untrusted) != 1)
    refuse("out of memory");
  // Leaves out just the validity periods; the signatures along the chain are still checked.
  if (dates == CertificateDates::ignoreDates) {
    X509_VERIFY_PARAM_set_flags(X509_STORE_CTX_get0_param(context.get()), X509_V_FLAG_NO_CHECK_TIME);
  }
  if (X509_verify_cert(context.get()) != 1) {
    refuse(std::string("certificate chain not trusted: ") +
           X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get())));
  }
}

}  // namespace

namespace {

PrivateKey readPrivateKey(std::string_view privateKeyPem) {
  Bio keyBio = memoryBio(privateKeyPem);
  PrivateKey key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  if (!key) refuse("cannot read the private key");
  return key;
}

void refuseUnlessReproducible(EVP_PKEY* key, const std::string& keyName) {
  if (signsReproducibly(key)) return;
  const char* type = EVP_PKEY_get0_type_name(key);
  refuse(keyName + ": keys of type " + (type != nullptr ? type : "unknown") +
         " sign differently each time; reproducible signing (SOURCE_DATE_EPOCH set) takes only EC, RSA "
         "(PKCS #1 v1.5), Ed25519 and Ed448 keys");
}

}  // namespace

void requireReproducibleKey(std::string_view privateKeyPem, const std::string& keyName) {
  refuseUnlessReproducible(readPrivateKey(privateKeyPem).get(), keyName);
}

std::string signDetached(std::string_view content, std::string_view certificateChainPem,
                         std::string_view privateKeyPem, std::optional<std::time_t> signingTime) {
  OwnedCertificates chain = readCertificates(certificateChainPem);
  // Takes the leaf out of the chain and owns it from here. CMS_sign embeds the signer's
  // certificate itself, so a chain of three passes on only the other two.
  Certificate leaf(sk_X509_shift(chain.get()));
  PrivateKey key = readPrivateKey(privateKeyPem);
  if (X509_check_private_key(leaf.get(), key.get()) != 1)
    refuse("the private key does not belong to the certificate");
  if (signingTime) refuseUnlessReproducible(key.get(), "the private key");
  PrivateKey signingKey(deterministicSigningKey(key.get()));
  if (!signingKey) refuse("cannot prepare the private key");
  // Left open to put the signing time in: OpenSSL adds the current time only when there is none.
  constexpr unsigned flags = CMS_DETACHED | CMS_BINARY | CMS_NOSMIMECAP;
  // CMS_BINARY keeps the content's bytes as they are; without it line endings would be converted
  // before hashing, and the check, which also passes it, would see another digest.
  Cms cms(CMS_sign(leaf.get(), signingKey.get(), chain.get(), nullptr, flags | CMS_PARTIAL));
  if (!cms) refuse("signing failed");
  if (signingTime) {
    std::unique_ptr<ASN1_TIME, Deleter<ASN1_TIME_free>> time(ASN1_TIME_set(nullptr, *signingTime));
    CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0);
    // ASN1_TIME_set yields UTCTime up to 2049 and GeneralizedTime from 2050, so the type is taken
    // from the value; the length -1 says that the data is an ASN.1 string object.
    if (!time || signer == nullptr ||
        CMS_signed_add1_attr_by_NID(signer, NID_pkcs9_signingTime, time->type, time.get(), -1) != 1) {
      refuse("cannot set the signing time");
    }
  }
  Bio data = memoryBio(content);
  if (CMS_final(cms.get(), data.get(), nullptr, flags) != 1) refuse("signing failed");
  unsigned char* der = nullptr;
  int length = i2d_CMS_ContentInfo(cms.get(), &der);
  if (length <= 0) refuse("signing failed");
  std::string signature(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return signature;
}

namespace {

// The one signer's SignedData, valid over `content`; the signer's certificate is taken from the embedded ones
// and judged by the caller.
Cms openValidSignedData(std::string_view signature, std::string_view content) {
  Bio signatureBio = memoryBio(signature);
  Cms cms(d2i_CMS_bio(signatureBio.get(), nullptr));
  if (!cms) refuse("CodeSignature is not a CMS structure");
  if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) refuse("CodeSignature is not signed data");
  if (CMS_is_detached(cms.get()) != 1) refuse("CodeSignature is not detached");
  if (sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(cms.get())) != 1)
    refuse("CodeSignature must have one signer");
  Bio data = memoryBio(content);
  // No store is passed: the flag skips the chain of the signer's certificate, while the content
  // digest and the signature are still checked.
  if (CMS_verify(cms.get(), nullptr, nullptr, data.get(), nullptr, CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) !=
      1) {
    refuse("the signature does not match CodeResources");
  }
  return cms;
}

// Call it after openValidSignedData, since CMS_verify is what matches the signer with its embedded
// certificate. The result belongs to `cms` and must not outlive it; `signers` owns just the stack.
X509* onlySigner(CMS_ContentInfo* cms, BorrowedCertificates& signers) {
  signers.reset(CMS_get0_signers(cms));
  if (!signers || sk_X509_num(signers.get()) != 1) refuse("no signing certificate");
  return sk_X509_value(signers.get(), 0);
}

}  // namespace

std::string verifyDetached(std::string_view signature, std::string_view content,
                           std::string_view trustAnchorsPem, CertificateDates dates) {
  // The signature over the content first; the chain is checked below with this system's own rules.
  Cms cms = openValidSignedData(signature, content);
  BorrowedCertificates signers(nullptr);
  X509* leaf = onlySigner(cms.get(), signers);
  OwnedCertificates embedded(CMS_get1_certs(cms.get()));
  requireChain(leaf, embedded.get(), trustAnchorsPem, dates);
  if (!isCodeSigningLeaf(leaf)) refuse("the signing certificate is not for code signing");
  return onlyOrganizationalUnit(leaf);
}

// A refusal from any step, a chain text without certificates included, counts as no match.
bool isSignedWithChain(std::string_view signature, std::string_view content,
                       std::string_view certificateChainPem) {
  try {
    Cms cms = openValidSignedData(signature, content);
    BorrowedCertificates signers(nullptr);
    X509* leaf = onlySigner(cms.get(), signers);
    OwnedCertificates chain = readCertificates(certificateChainPem);
    OwnedCertificates embedded(CMS_get1_certs(cms.get()));
    if (X509_cmp(leaf, sk_X509_value(chain.get(), 0)) != 0) return false;
    // Works together with the loop below: embedded certificates C, A, B match the chain A, B, C,
    // while A, B alone fail here.
    if (!embedded || sk_X509_num(embedded.get()) != sk_X509_num(chain.get())) return false;
    // The embedded certificates are a DER set, stored in their own order.
    for (int i = 0; i < sk_X509_num(chain.get()); ++i) {
      bool found = false;
      for (int j = 0; j < sk_X509_num(embedded.get()) && !found; ++j)
        found = X509_cmp(sk_X509_value(embedded.get(), j), sk_X509_value(chain.get(), i)) == 0;
      if (!found) return false;
    }
    return true;
  } catch (const SignatureRefused&) {
    return false;
  }
}

}  // namespace zolta
