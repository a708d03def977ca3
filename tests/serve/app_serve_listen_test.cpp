// The listen address of kestry serve and the Host values it accepts: pure functions, linked
// directly, for the addresses a test may not listen on (any but loopback).

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "serve/listen.h"

namespace {

using kestry::app::acceptedHosts;
using kestry::app::parseListenAddress;
using ::testing::ElementsAre;

// Runs a table of address texts through parseListenAddress and compares the result with the
// expected form, then hands one parsed address to acceptedHosts. Both tests assert that the parse
// succeeded before they read the address.
struct AddressCase {
  std::string text;
  std::string hostAndPort;  // empty: refused
  bool loopback;
};

TEST(ServeListen, AddressesAndWhetherTheyAreLoopback) {
  const std::vector<AddressCase> cases = {
      {"127.0.0.1:8080", "127.0.0.1:8080", true},
      {"127.1.2.3:80", "127.1.2.3:80", true},
      {"[::1]:8080", "[::1]:8080", true},
      {"0.0.0.0:8080", "0.0.0.0:8080", false},
      {"192.168.1.20:0", "192.168.1.20:0", false},
      {"[::]:8080", "[::]:8080", false},
      {"[fe80::1]:65535", "[fe80::1]:65535", false},
      {"128.0.0.1:8080", "128.0.0.1:8080", false},
      {"localhost:8080", "", false},
      {"::1:8080", "", false},
      {"[127.0.0.1]:8080", "", false},
      {"127.0.0.1", "", false},
      {"127.0.0.1:", "", false},
      {"127.0.0.1:-1", "", false},
      {"127.0.0.1:65536", "", false},
      {"127.0.0.1:80x", "", false},
      {"", "", false},
  };
  for (const AddressCase& c : cases) {
    const auto address = parseListenAddress(c.text);
    // An empty hostAndPort marks a text that has to be refused, such as port 65536 or a host name,
    // so there is no address to look at.
    if (c.hostAndPort.empty()) {
      EXPECT_FALSE(address) << c.text;
      continue;
    }
    ASSERT_TRUE(address) << c.text << ": " << address.error().message;
    EXPECT_EQ(address->hostAndPort(), c.hostAndPort);
    EXPECT_EQ(address->loopback(), c.loopback) << c.text;
  }
}

TEST(ServeListen, HostsAcceptedAreTheServersNamesWithThePort) {
  const auto address = parseListenAddress("192.168.1.20:8080");
  ASSERT_TRUE(address);
  // ElementsAre fixes the order too, here the byte order of the names. The given name comes back
  // in lower case, with and without the port, and the loopback names are present although the
  // address is 192.168.1.20.
  EXPECT_THAT(acceptedHosts(*address, {"Board.Example.org"}),
              ElementsAre("127.0.0.1:8080", "192.168.1.20:8080", "[::1]:8080", "board.example.org",
                          "board.example.org:8080", "localhost:8080"));
}

}  // namespace
