/*
 * Makes throwaway certificates and keys for TLS tests with OpenSSL and hands them out as PEM text.
 * Roots, issued server certificates and self-signed ones go through one builder, which picks the
 * kind from whether server names and an issuer are given. An authority keeps its root only as PEM,
 * so each issue parses it back before signing with it. OpenSSL objects live in owning pointers,
 * and a failed step throws, so nothing half-built is returned.
 */
#include "support/certs.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace kestry::testing {
namespace {

// The free function is part of the deleter's type, so the pointers below need no deleter passed at
// construction.
template <auto Free>
struct FreeWith {
  template <typename T>
  void operator()(T* object) const {
    Free(object);
  }
};
using Key = std::unique_ptr<EVP_PKEY, FreeWith<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, FreeWith<X509_free>>;
using Bio = std::unique_ptr<BIO, FreeWith<BIO_free_all>>;
using Bignum = std::unique_ptr<BIGNUM, FreeWith<BN_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, FreeWith<X509_EXTENSION_free>>;

void check(bool ok, const char* step) {
  if (!ok) {
    throw std::runtime_error(std::string("making a test certificate failed at ") + step);
  }
}

Key newKey() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

template <typename Write>
std::string toPem(Write write) {
  Bio bio(BIO_new(BIO_s_mem()));
  check(bio != nullptr && write(bio.get()) == 1, "PEM writing");
  char* data = nullptr;
  // The memory still belongs to the BIO, so the returned string copies it before the BIO is freed.
  long size = BIO_get_mem_data(bio.get(), &data);
  return {data, static_cast<std::size_t>(size)};
}

// The BIO reads the string's bytes in place, so `pem` must outlive it.
Bio readBio(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  check(bio != nullptr, "PEM reading");
  return bio;
}

Identity toIdentity(X509* cert, EVP_PKEY* key) {
  return {toPem([&](BIO* bio) { return PEM_write_bio_X509(bio, cert); }), toPem([&](BIO* bio) {
            return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
          })};
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  // Values such as "hash" and "keyid:always" are worked out from the certificates in the context,
  // so the subject's public key must already be set and the issuer must carry its own key
  // identifier.
  Extension extension(X509V3_EXT_nconf_nid(nullptr, &context, nid, value.c_str()));
  check(extension != nullptr && X509_add_ext(cert, extension.get(), -1) == 1, "extensions");
}

// A certificate for `subjectKey`; `issuer` null means it signs itself.
Cert newCert(const std::string& commonName, EVP_PKEY* subjectKey, X509* issuer, EVP_PKEY* issuerKey,
             const std::vector<std::string>& dnsNames) {
  Cert cert(X509_new());
  Bignum serial(BN_new());
  // At most 63 random bits, so the serial stays positive and fits in eight bytes.
  check(cert && serial && X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
            BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
            BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr,
        "serial");
  // Valid from an hour ago, which tolerates a slightly slow clock, until seven days from now.
  check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 86400) != nullptr &&
            X509_set_pubkey(cert.get(), subjectKey) == 1,
        "validity");
  // This points into the certificate, which keeps ownership. The common name goes in first because
  // a self-signed certificate then copies it as its issuer.
  X509_NAME* subject = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                                   -1, 0) == 1 &&
            X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : subject) == 1,
        "names");

  X509* signer = issuer ? issuer : cert.get();
  // No names means a root that may sign others; with names it is a server certificate, even when
  // it signs itself.
  const bool isCa = dnsNames.empty();
  addExtension(cert.get(), signer, NID_basic_constraints, isCa ? "critical,CA:TRUE" : "CA:FALSE");
  addExtension(cert.get(), signer, NID_key_usage,
               isCa ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer) {
    addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  if (!isCa) {
    std::string names;
    for (const std::string& name : dnsNames) {
      // {"a.test", "b.test"} becomes "DNS:a.test,DNS:b.test".
      names += (names.empty() ? "DNS:" : ",DNS:") + name;
    }
    addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    addExtension(cert.get(), signer, NID_subject_alt_name, names);
  }
  // Signing comes last because the signature covers all the fields and extensions set above.
  // Success returns the signature's length, not 1.
  check(X509_sign(cert.get(), issuerKey, EVP_sha256()) > 0, "signing");
  return cert;
}

}  // namespace

CertificateAuthority::CertificateAuthority(std::string_view commonName) {
  Key key = newKey();
  Cert cert = newCert(std::string(commonName), key.get(), nullptr, key.get(), {});
  self = toIdentity(cert.get(), key.get());
}

Identity CertificateAuthority::issue(const std::vector<std::string>& dnsNames) const {
  // An empty list would make newCert build a root, and front() below needs an element.
  check(!dnsNames.empty(), "server names");
  Bio certBio = readBio(self.certPem);
  Bio keyBio = readBio(self.keyPem);
  Cert caCert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  Key caKey(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  check(caCert && caKey, "reading the root");
  Key key = newKey();
  Cert cert = newCert(dnsNames.front(), key.get(), caCert.get(), caKey.get(), dnsNames);
  return toIdentity(cert.get(), key.get());
}

Identity selfSigned(const std::vector<std::string>& dnsNames) {
  check(!dnsNames.empty(), "server names");
  Key key = newKey();
  Cert cert = newCert(dnsNames.front(), key.get(), nullptr, key.get(), dnsNames);
  return toIdentity(cert.get(), key.get());
}

// The first two carry the expected names, so only their issuer is wrong; the last has the right
// issuer and only its name is wrong.
std::vector<RefusedIdentity> refusedUnder(const CertificateAuthority& trusted) {
  return {
      {"issued by another root", CertificateAuthority("another root").issue(kServerNames)},
      {"self-signed", selfSigned(kServerNames)},
      {"for another name", trusted.issue({"elsewhere.test"})},
  };
}

}  // namespace kestry::testing
