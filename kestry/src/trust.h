#pragma once

// Private: which roots verify the service.
//
// It exists for speed. libcurl's default is the system's bundle file, read and parsed whole on
// every exchange, which was most of the time a verified GET took (a small board: 56.6 ms before,
// 16.9 ms with the hashed directory; see bench/README.md). From the system's hashed directory
// OpenSSL reads only the one root a chain needs. A root added to the bundle file alone is still
// found: a certificate the directory cannot vouch for gets one try against the whole bundle.

#include <curl/curl.h>

#include <optional>
#include <string>

namespace kestry::http {

// What tests trust instead of the system's roots, when they say so; where requests go is set
// apart from this (route.h), so a test can reach loopback and still trust only the system.
struct TestTrust {
  std::string caPem;  // the only trusted roots, in PEM
  // When set, the roots are looked up in this hashed directory first, as the system's are, and
  // caPem (if any) plays the system's bundle file, tried when the directory vouches for nothing.
  std::string caDirectory;
};

// Not part of the public library: nothing outside the tests sets it.
void setTestTrust(std::optional<TestTrust> trust);

// The roots of one exchange, on one easy handle.
class Roots {
 public:
  // Sets the first roots to try on `handle`.
  CURLcode trustFirst(CURL* handle);
  // After a verification failure: sets the whole bundle on `handle`, once. False when there is
  // nothing more to try.
  bool trustWholeBundle(CURL* handle);

 private:
  // Set while only a hashed directory is trusted: the bundle it stands for, as a file (the
  // system's; empty when libcurl knows none) or as PEM text (a test's).
  std::optional<std::string> bundleFile;
  std::optional<std::string> bundlePem;
};

// Whether `directory` holds roots under the names OpenSSL looks them up by, "<subject hash>.<n>".
// The system's directory is used, instead of the bundle file, only when it does.
bool isHashedCertificateDirectory(const std::string& directory);

}  // namespace kestry::http
