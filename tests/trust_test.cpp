// Verification against a hashed directory of roots, the way the HTTP layer uses the system's:
// OpenSSL looks up the root a chain needs by its subject hash, and no bundle file is read.

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "http.h"
#include "support/certs.h"
#include "support/messages.h"
#include "support/temporary_directory.h"
#include "support/test_route.h"
#include "support/test_server.h"
#include "trust.h"

namespace kestry::http {
namespace {

using ::kestry::testing::CertificateAuthority;
using ::kestry::testing::Identity;
using ::kestry::testing::kServerNames;
using ::kestry::testing::kUnknownIssuerMessage;
using ::kestry::testing::Reply;
using ::kestry::testing::ScopedRoute;
using ::kestry::testing::ScopedTrust;
using ::kestry::testing::TemporaryDirectory;
using ::kestry::testing::TestServer;

constexpr std::string_view kSession = "53cr3t-5e55i0n-c0ffee";

void write(const TemporaryDirectory& directory, const std::string& name, const std::string& text) {
  std::ofstream(directory.path() / name, std::ios::binary) << text;
}

// The name OpenSSL looks a root up by: its subject hash and a sequence number.
std::string hashedName(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
  if (!cert) {
    ADD_FAILURE() << "not a PEM certificate";
    return "invalid";
  }
  std::array<char, 16> name{};
  static_cast<void>(
      std::snprintf(name.data(), name.size(), "%08lx.0", X509_subject_name_hash(cert.get())));
  return name.data();
}

// While it lives, every routed host leads to `server`, whose roots are looked up in `directory`,
// and `bundlePem`, if any, plays the bundle.
class ScopedHashedRoute {
 public:
  ScopedHashedRoute(const TestServer& server, const std::filesystem::path& directory,
                    std::string bundlePem = {})
      : route(server), trust(std::move(bundlePem), directory.string()) {}

 private:
  ScopedRoute route;
  ScopedTrust trust;
};

// Fetches "/board.json" from a server presenting `presented`, trusting what `directory` holds.
// With `bundlePem`, that bundle is tried too, as the system's bundle file is.
Result<Answer> fetchFrom(const Identity& presented, const std::filesystem::path& directory,
                         std::size_t* requestsSeen = nullptr, std::string bundlePem = {}) {
  TestServer server(presented, /*trustedCaPem=*/"");
  server.serve("/board.json", Reply::json("{}"));
  ScopedHashedRoute route(server, directory, std::move(bundlePem));
  Result<Answer> body = get(server.origin() + "/board.json", kSession);
  if (requestsSeen != nullptr) {
    *requestsSeen = server.requests().size();
  }
  return body;
}

TEST(HashedTrust, AcceptsOnlyACertificateForTheNameFromARootItHolds) {
  CertificateAuthority trusted;
  TemporaryDirectory roots{"trust"};
  write(roots, hashedName(trusted.pem()), trusted.pem());

  Result<Answer> good = fetchFrom(trusted.issue(kServerNames), roots.path());
  ASSERT_TRUE(good.has_value()) << good.error().message;
  EXPECT_EQ(good->body, "{}");

  for (const auto& c : ::kestry::testing::refusedUnder(trusted)) {
    SCOPED_TRACE(c.name);
    std::size_t seen = 0;
    Result<Answer> body = fetchFrom(c.presented, roots.path(), &seen);
    ASSERT_FALSE(body.has_value());
    EXPECT_NE(body.error().message.find("SSL"), std::string::npos) << body.error().message;
    EXPECT_EQ(body.error().Kind, ErrorKind::Tls);
    EXPECT_EQ(seen, 0U);
  }
}

// Nothing else is consulted: not the bundle file, not a default location.
TEST(HashedTrust, TrustsNothingWhenTheDirectoryHoldsNoRoot) {
  CertificateAuthority root;
  TemporaryDirectory empty{"trust"};
  std::size_t seen = 0;
  Result<Answer> body = fetchFrom(root.issue(kServerNames), empty.path(), &seen);
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(seen, 0U);
}

// A root that only the bundle holds, as when one is appended to the bundle file by hand, is
// still found; one that neither holds is refused. Either way the server sees at most the one
// request: the first, refused handshake sends nothing.
TEST(HashedTrust, TriesTheBundleBeforeRefusing) {
  CertificateAuthority bundled;
  TemporaryDirectory roots{"trust"};
  write(roots, hashedName(CertificateAuthority("hashed root").pem()), "");

  std::size_t seen = 0;
  Result<Answer> body = fetchFrom(bundled.issue(kServerNames), roots.path(), &seen, bundled.pem());
  ASSERT_TRUE(body.has_value()) << body.error().message;
  EXPECT_EQ(body->body, "{}");
  EXPECT_EQ(seen, 1U);

  body = fetchFrom(CertificateAuthority("stranger").issue(kServerNames), roots.path(), &seen,
                   bundled.pem());
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(seen, 0U);
  body = fetchFrom(bundled.issue({"elsewhere.test"}), roots.path(), &seen, bundled.pem());
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(seen, 0U);
}

// Routed to loopback but trusting what users trust, the system's roots (its hashed directory,
// then its whole bundle), the test server's certificate is refused, and nothing is sent. This is
// the branch every user takes; the other tests here stand in a directory of their own for it.
TEST(SystemTrust, RefusesARootTheSystemDoesNotHold) {
  TestServer server;
  server.serve("/board.json", Reply::json("{}"));
  ScopedRoute route(server);

  Result<Answer> body = get(server.origin() + "/board.json", kSession);

  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().message, kUnknownIssuerMessage);
  EXPECT_TRUE(server.requests().empty());
}

// A directory that holds only a bundle, or nothing, must not replace the bundle.
TEST(HashedTrust, KnowsAHashedDirectory) {
  CertificateAuthority root;
  struct Case {
    std::string name;
    std::vector<std::string> files;
    bool hashed;
  };
  const Case cases[] = {
      {"a root under its hash", {hashedName(root.pem())}, true},
      {"a second root under the same hash", {"0a1b2c3d.1"}, true},
      {"only a bundle file", {"ca-certificates.crt"}, false},
      {"roots under other names", {"root.pem", "0a1b2c3d.pem", "0a1b2c3.0", "0a1b2c3g.0"}, false},
      {"nothing", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryDirectory directory{"trust"};
    for (const std::string& file : c.files) {
      write(directory, file, root.pem());
    }
    EXPECT_EQ(isHashedCertificateDirectory(directory.path().string()), c.hashed);
  }
  TemporaryDirectory gone{"trust"};
  const std::string missing = (gone.path() / "missing").string();
  EXPECT_FALSE(isHashedCertificateDirectory(missing));
}

}  // namespace
}  // namespace kestry::http
