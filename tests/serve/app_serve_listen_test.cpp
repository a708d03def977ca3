// The listen address of kestry serve and the Host values it accepts: pure functions, linked
// directly, for the addresses a test may not listen on (any but loopback).

#include <unistd.h>

#include <array>
#include <cctype>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "serve/listen.h"

namespace {

using kestry::app::acceptedHosts;
using kestry::app::machineNames;
using kestry::app::parseListenAddress;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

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
      {"localhost:8080", "127.0.0.1:8080", true},
      {":8080", "0.0.0.0:8080", false},
      {":0", "0.0.0.0:0", false},
      {"board.example.org:8080", "", false},
      {":", "", false},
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
  EXPECT_THAT(acceptedHosts(*address, {"Board.Example.org"}),
              ElementsAre("127.0.0.1:8080", "192.168.1.20:8080", "[::1]:8080", "board.example.org",
                          "board.example.org:8080", "localhost:8080"));
}

// Beyond loopback, a teammate's browser names the server by this machine's name or one of its
// addresses: those are taken with the port, like the listen address.
TEST(ServeListen, HostsAcceptedIncludeTheMachinesNamesWhenGiven) {
  const auto address = parseListenAddress(":8080");
  ASSERT_TRUE(address);
  EXPECT_THAT(acceptedHosts(*address, {}, {"Build-Box", "10.0.0.7", "[fd00::7]"}),
              ElementsAre("0.0.0.0:8080", "10.0.0.7:8080", "127.0.0.1:8080", "[::1]:8080",
                          "[fd00::7]:8080", "build-box:8080", "localhost:8080"));
}

// What the machine is named by: its host name and its interfaces' addresses, loopback's among
// them, as a Host header writes them.
TEST(ServeListen, MachineNamesHoldTheHostNameAndTheInterfaceAddresses) {
  std::array<char, 256> host{};
  ASSERT_EQ(gethostname(host.data(), host.size() - 1), 0);
  std::string name = host.data();
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::vector<std::string> names = machineNames();
  EXPECT_THAT(names, Contains(name));
  EXPECT_THAT(names, Contains("127.0.0.1"));
  for (const std::string& entry : names) {
    EXPECT_EQ(entry.find('%'), std::string::npos) << entry;  // no zone: no link-local address
    if (entry.find(':') != std::string::npos) {
      EXPECT_THAT(entry, MatchesRegex("\\[[0-9a-f:.]+\\]")) << entry;
    }
  }
}

}  // namespace
