#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "platform/CmsSignature.h"
#include "platform/CodeResources.h"
#include "platform/Error.h"
#include "support/TestSupport.h"

namespace zolta {
namespace {

struct KeyPair {
  std::string key;
  std::string certificate;
};

// A key made by openssl with `options` of genpkey, and a certificate of its own for it.
KeyPair makeKey(const std::string& folder, const std::vector<std::string>& options) {
  std::vector<std::string> generate{"genpkey"};
  generate.insert(generate.end(), options.begin(), options.end());
  generate.insert(generate.end(), {"-out", folder + "/key.pem"});
  EXPECT_EQ(test::runProgram("/usr/bin/openssl", generate).status, 0);
  EXPECT_EQ(
      test::runProgram("/usr/bin/openssl", {"req", "-x509", "-new", "-key", folder + "/key.pem", "-subj",
                                            "/CN=signer", "-days", "2", "-out", folder + "/cert.pem"})
          .status,
      0);
  return {test::readFileText(folder + "/key.pem"), test::readFileText(folder + "/cert.pem")};
}

std::string signOrRefusal(const KeyPair& pair, std::optional<std::time_t> signingTime) {
  try {
    return signDetached("the record", pair.certificate, pair.key, signingTime);
  } catch (const SignatureRefused& refusal) {
    return std::string("refused: ") + refusal.what();
  }
}

// A signature that records a given time (SOURCE_DATE_EPOCH) must be the same bytes each time. RSA-PSS salts
// each signature at random, so its key is refused then, with the rule; without a given time it signs. EC
// (nonces derived from key and digest) and RSA with PKCS #1 v1.5 sign the same bytes twice.
TEST(ReproducibleSigning, KeysThatSignDifferentlyEachTimeAreRefusedWithAGivenTime) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    bool reproducible;
  };
  const std::vector<Case> cases = {
      {"RSA-PSS", {"-algorithm", "RSA-PSS", "-pkeyopt", "rsa_keygen_bits:2048"}, false},
      {"RSA", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"}, true},
      {"EC", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"}, true},
  };
  constexpr std::time_t epoch = 1700000000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const KeyPair pair = makeKey(dir.path(), c.options);
    const std::string first = signOrRefusal(pair, epoch);
    if (c.reproducible) {
      EXPECT_FALSE(first.starts_with("refused: ")) << first;
      EXPECT_EQ(signOrRefusal(pair, epoch), first);
    } else {
      EXPECT_EQ(first,
                "refused: the private key: keys of type RSA-PSS sign differently each time; reproducible "
                "signing (SOURCE_DATE_EPOCH set) takes only EC, RSA (PKCS #1 v1.5), Ed25519 and Ed448 keys");
      const std::string unpinned = signOrRefusal(pair, std::nullopt);
      EXPECT_FALSE(unpinned.starts_with("refused: ")) << unpinned;
    }
  }
}

}  // namespace
}  // namespace zolta
