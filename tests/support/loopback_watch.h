#pragma once

// `kestry watch` as the suites outside app_watch_test run it: kestry_loopback as a child process
// (its path in KESTRY_LOOPBACK_PATH), the loopback service with a one-star board, the webhook
// stand-in, and a fresh directory for the state, the cache and any file a test writes.

#include <cstdlib>  // mkdtemp

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "support/child_process.h"
#include "support/test_server.h"
#include "support/webhook_receiver.h"

namespace kestry::testing {

class LoopbackWatch {
 public:
  static constexpr const char* kSession = "53616c7465645f5f-session-never-shown";
  // One member with one star, so that --announce-existing gives one delivery.
  static constexpr const char* kBoard =
      R"({"owner_id":1,"event":"2021","members":{"7":{"id":7,"name":"Ada","stars":1,)"
      R"("local_score":5,"global_score":0,"last_star_ts":1638680460,"completion_day_level":)"
      R"({"5":{"1":{"get_star_ts":1638680460,"star_index":3}}}}}})";

  LoopbackWatch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestry-files-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) dir = pattern;
    write(dir / "service-ca.pem", service.caPem());
    write(dir / "hook-ca.pem", hook.caPem());
    service.serve("/2021/leaderboard/private/view/123.json", Reply::json(kBoard));
  }
  ~LoopbackWatch() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  LoopbackWatch(const LoopbackWatch&) = delete;
  LoopbackWatch& operator=(const LoopbackWatch&) = delete;

  static void write(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  // Everything the child needs, plus `extra`.
  [[nodiscard]] std::vector<std::string> environment(
      const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> env = cleanEnvironment({
        "XDG_CACHE_HOME=" + (dir / "cache").string(),
        "XDG_STATE_HOME=" + (dir / "xdg-state").string(),
        std::string("KESTRY_SESSION=") + kSession,
        "KESTRY_TEST_ORIGIN=" + service.origin(),
        "KESTRY_TEST_CA_FILE=" + (dir / "service-ca.pem").string(),
        "KESTRY_TEST_RESOLVE=board.test:" + std::to_string(service.port()) + ":127.0.0.1",
        "KESTRY_TEST_NOTIFY_CA_FILE=" + (dir / "hook-ca.pem").string(),
        "KESTRY_TEST_NOTIFY_RESOLVE=" + std::string(WebhookReceiver::kHost) + ":" +
            std::to_string(hook.port()) + ":127.0.0.1",
    });
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  // `kestry --board 123 --year 2021 watch <extra>`.
  [[nodiscard]] static std::vector<std::string> watch(const std::vector<std::string>& extra) {
    std::vector<std::string> all{"--board", "123", "--year", "2021", "watch"};
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }

  TestServer service;
  WebhookReceiver hook;
  std::filesystem::path dir;
};

}  // namespace kestry::testing
