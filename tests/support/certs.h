#pragma once

// Certificates made on the spot for loopback test servers, as PEM text.

#include <string>
#include <string_view>
#include <vector>

namespace kestry::testing {

// A certificate and its private key, both in PEM.
struct Identity {
  std::string certPem;
  std::string keyPem;
};

// The names a test server answers for. "evilboard.test" ends in "board.test" without being a
// subdomain of it.
inline const std::vector<std::string> kServerNames = {"board.test", "*.board.test", "other.test",
                                                      "evilboard.test"};

// An EC P-256 root that issues server certificates.
class CertificateAuthority {
 public:
  explicit CertificateAuthority(std::string_view commonName = "kestry test root");

  // The root certificate, for clients to trust.
  [[nodiscard]] const std::string& pem() const { return self.certPem; }

  // A server certificate for `dnsNames` (wildcards allowed), signed by this root.
  [[nodiscard]] Identity issue(const std::vector<std::string>& dnsNames) const;

 private:
  Identity self;
};

// A server certificate for `dnsNames` that vouches for itself: no root a test trusts signs it.
Identity selfSigned(const std::vector<std::string>& dnsNames);

// A certificate that a client trusting only `trusted` must refuse, and what is wrong with it.
struct RefusedIdentity {
  std::string name;
  Identity presented;
};
// One of each kind: issued by another root, self-signed, and for names other than kServerNames.
std::vector<RefusedIdentity> refusedUnder(const CertificateAuthority& trusted);

}  // namespace kestry::testing
