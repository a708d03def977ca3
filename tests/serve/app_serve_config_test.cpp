// kestry serve set up by the [serve] table of a configuration file, the command line still
// winning over it: the names the page may be reached by and the access log.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "serve/serve_fixture.h"
#include "support/temporary_directory.h"
#include "support/test_server.h"

namespace {

using ::kestry::testing::boardWithMembers;
using ::kestry::testing::kServeBoardPath;
using ::kestry::testing::Reply;
using ::kestry::testing::ServeProcess;
using ::kestry::testing::TemporaryDirectory;
using ::kestry::testing::TestServer;

struct HostCase {
  const char* name;
  std::vector<std::string> args;  // after serve's own
  int fileHost;                   // the status for the name the file allows
  int optionHost;                 // and for the one given with --allow-host
};

TEST(ServeFromConfig, ServeTableTakesEffectUnderTheCommandLine) {
  TestServer service;
  service.serve(kServeBoardPath, Reply::json(boardWithMembers({"Ada", "Bo"})));
  TemporaryDirectory scratch("serve-config");
  const std::string file = (scratch.path() / "config.toml").string();
  std::ofstream(file) << "[serve]\nallow_host = [\"board.example.org\"]\naccess_log = true\n";
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);

  const std::vector<HostCase> cases = {
      {"FromTheFile", {"--config", file}, 200, 421},
      {"OptionOverTheFile", {"--config", file, "--allow-host", "screen.example.org"}, 421, 200},
  };
  for (const HostCase& c : cases) {
    SCOPED_TRACE(c.name);
    ServeProcess serve(KESTRY_LOOPBACK_PATH, service, c.args, {});
    ASSERT_TRUE(serve.waitForLog("fetched board 4711 (2021)"));
    httplib::Client http("127.0.0.1", serve.port());
    http.set_read_timeout(std::chrono::seconds(10));
    const httplib::Result allowed = http.Get("/board.json", {{"Host", "board.example.org"}});
    ASSERT_TRUE(allowed);
    EXPECT_EQ(allowed->status, c.fileHost);
    const httplib::Result given = http.Get("/board.json", {{"Host", "screen.example.org"}});
    ASSERT_TRUE(given);
    EXPECT_EQ(given->status, c.optionHost);
    // The file's access_log, which no option turns off: each answer logged.
    EXPECT_TRUE(serve.waitForLog("GET /board.json " + std::to_string(c.fileHost) + " "));
    EXPECT_TRUE(serve.waitForLog("GET /board.json " + std::to_string(c.optionHost) + " "));
  }
}

// The file's screen and a board's title shape the page, and --screen and --title still win.
TEST(ServeFromConfig, ScreenAndTitleFromTheFile) {
  TestServer service;
  service.serve(kServeBoardPath, Reply::json(boardWithMembers({"Ada"})));
  TemporaryDirectory scratch("serve-config-screen");
  const std::string file = (scratch.path() / "config.toml").string();
  std::ofstream(file) << "[serve]\nscreen = \"tv\"\n[[board]]\nid = 4711\ntitle = \"Team A\"\n";
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);

  struct PageCase {
    const char* name;
    std::vector<std::string> args;
    bool tv;
    std::string title;
  };
  const std::vector<PageCase> cases = {
      {"FromTheFile", {"--config", file}, true, "<title>Team A</title>"},
      {"OptionsOverTheFile",
       {"--config", file, "--screen", "auto", "--title", "Wall"},
       false,
       "<title>Wall</title>"},
  };
  for (const PageCase& c : cases) {
    SCOPED_TRACE(c.name);
    ServeProcess serve(KESTRY_LOOPBACK_PATH, service, c.args, {});
    ASSERT_TRUE(serve.waitForLog("fetched board 4711 (2021)"));
    httplib::Client http("127.0.0.1", serve.port());
    http.set_read_timeout(std::chrono::seconds(10));
    const httplib::Result page = http.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->body.find("data-screen=\"tv\"") != std::string::npos, c.tv);
    EXPECT_THAT(page->body, ::testing::HasSubstr(c.title));
  }
}

}  // namespace
