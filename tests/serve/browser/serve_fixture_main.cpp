// The loopback service and kestry serve for the browser test, driven over standard input and
// output one line at a time, so that a Python test can own them:
//   started: "url http://127.0.0.1:PORT/"
//   "order"    -> "order KEY KEY ..."    the members in the order of `kestry show --format json`
//   "star KEY [DAY]" -> "star KEY"       the service's board gains a star (DAY, default 6,
//                                        part 1) for KEY
//   "fresh"    -> "url URL"              a new kestry serve with no cache, before any board: the
//                                        service answers its log-in page until "renew"
//   "expire"   -> "expired"              the service answers its log-in page, as for an expired
//                                        session
//   "renew"    -> "renewed"              the service answers the board again
//   "pid"      -> "pid PID"              kestry serve's process
//   "requests" -> "requests COUNT"       how many requests the service has had
//   "calendar" -> "calendar URL OFFSET"  a second kestry serve, of the event of 2026, its clock
//                                        moved OFFSET seconds, to December 5 at 10:00 UTC, when
//                                        five of its twelve days have opened
//   "calendar fresh" -> "calendar URL OFFSET"  the same anew, with no cache and before any
//                                        board: the service answers its log-in page for 2026
//                                        until "calendar renew"
//   "calendar renew" -> "renewed"        the service answers the board of 2026 again
//   "calendar early KEY DAY" -> "star KEY"  the board of 2026 gains a star on DAY for KEY,
//                                        claimed on December 5 at 10:00, before DAY opens
//   "calendar move SECONDS" -> "moved"   the second kestry serve's clock moves on
//   "boards"   -> "boards URL"           a third kestry serve, of three boards from a
//                                        configuration file, with hostile titles and names
//   "boards N MEMBERS" -> "boards URL"  instead, N boards of MEMBERS plainly named members each,
//                                        none shared, for the benchmark, on a clock that
//   "boards move SECONDS" -> "moved"     moves on when told, and then
//   "boards pid" -> "pid PID"            its process
//   "stop"     -> "stopped STATUS"       SIGTERM to kestry serve (and the others), and its exit
//                                        status
// Usage: serve_browser_fixture KESTRY_LOOPBACK [MEMBERS [THREADS]]
// With MEMBERS (the benchmark's board), that many plainly named members instead of the hostile
// twelve, and kestry serve's clock left alone; with THREADS, kestry serve's --threads.

#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "serve/serve_fixture.h"
#include "support/child_process.h"
#include "support/temporary_directory.h"
#include "support/test_server.h"

namespace {

using kestry::testing::kServeBoardPath;
using kestry::testing::Reply;

// Hostile names among ordinary ones; twelve, so that the chart hides two.
const std::vector<std::string> kNames = {
    "Ada Lovelace",
    "<img src=x onerror=window.canary=1>",
    "</script><script>window.canary=2</script>",
    "{{name}}",
    "Grace & \"Hopper\"",
    "Edsger",
    "Barbara L.",
    "Linus",
    "Ken",
    "Dennis",
    "Margaret",
    "A very long name that goes on and on without a single break in it at all",
};

constexpr std::int64_t kDec5AtTen = 1796464800;  // 2026-12-05T10:00:00Z

// The board with one star more: part 1 of `day`, claimed at `at`, for the member of `key`.
std::string withStar(const std::string& board, const std::string& key, int day, std::int64_t at) {
  boost::json::value parsed = boost::json::parse(board);
  boost::json::object& member = parsed.at("members").at(key).as_object();
  member["stars"] = member.at("stars").as_int64() + 1;
  member["completion_day_level"].as_object()[std::to_string(day)] = {
      {"1", {{"get_star_ts", at}, {"star_index", 9000 + day}}}};
  return boost::json::serialize(parsed);
}

// The board of 2021 with a star on `day` ten minutes after it opened.
std::string withNewStar(const std::string& board, const std::string& key, int day) {
  const std::int64_t opening = 1638334800 + (day - 1) * 86400;  // 2021-12-DDT05:00:00Z
  return withStar(board, key, day, opening + 600);
}

// "KEY DAY" as the two, DAY `otherwise` when it is left out.
std::pair<std::string, int> keyAndDay(std::string text, int otherwise) {
  int day = otherwise;
  if (const std::size_t space = text.find(' '); space != std::string::npos) {
    day = std::stoi(text.substr(space + 1));
    text.resize(space);
  }
  return {text, day};
}

}  // namespace

int runFixture(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: serve_browser_fixture KESTRY_LOOPBACK\n";
    return 2;
  }
  const std::string kestry = argv[1];
  std::vector<std::string> names = kNames;
  std::vector<std::string> env = {"KESTRY_TEST_SERVE_REFRESH=1", "KESTRY_TEST_SERVE_STEP=1"};
  std::vector<std::string> args;
  if (argc > 3) args = {"--threads", argv[3]};
  if (argc > 2) {
    names.clear();
    env.clear();
    for (int i = 0, count = std::stoi(argv[2]); i < count; ++i) {
      names.push_back("Member number " + std::to_string(i + 1));
    }
  }
  kestry::testing::TestServer service;
  std::string board = kestry::testing::boardWithMembers(names);
  service.serve(kServeBoardPath, Reply::json(board));
  auto serve = std::make_unique<kestry::testing::ServeProcess>(kestry, service, args, env);
  std::cout << "url http://127.0.0.1:" << serve->port() << "/" << std::endl;
  std::unique_ptr<kestry::testing::ServeProcess> calendar;
  std::unique_ptr<kestry::testing::ServeProcess> boards;
  kestry::testing::TemporaryDirectory boardsDirectory("serve-boards-browser");
  const std::string calendarPath = kestry::testing::serveBoardPath(2026);
  std::string calendarBoard = kestry::testing::boardWithMembers(names, 2026, 5);

  for (std::string command; std::getline(std::cin, command);) {
    if (command == "order") {
      kestry::testing::ChildProcess show(
          kestry, {"--board", "4711", "--year", "2021", "show", "--format", "json"},
          serve->environment());
      const auto shown = show.wait();
      if (shown.status != 0) {
        std::cerr << "kestry show failed: " << shown.err;
        return 1;
      }
      std::cout << "order";
      const boost::json::value document = boost::json::parse(shown.out);
      for (const auto& member : document.at("members").as_array()) {
        std::cout << ' ' << member.at("key").as_string().c_str();
      }
      std::cout << std::endl;
    } else if (command.rfind("star ", 0) == 0) {
      const auto [key, day] = keyAndDay(command.substr(5), 6);
      board = withNewStar(board, key, day);
      service.serve(kServeBoardPath, Reply::json(board));
      std::cout << "star " << key << std::endl;
    } else if (command == "expire") {
      service.serve(kServeBoardPath, Reply::html("<html>log in</html>"));
      std::cout << "expired" << std::endl;
    } else if (command == "renew") {
      service.serve(kServeBoardPath, Reply::json(board));
      std::cout << "renewed" << std::endl;
    } else if (command == "fresh") {
      service.serve(kServeBoardPath, Reply::html("<html>log in</html>"));
      serve = std::make_unique<kestry::testing::ServeProcess>(kestry, service, args, env);
      std::cout << "url http://127.0.0.1:" << serve->port() << "/" << std::endl;
    } else if (command == "pid") {
      std::cout << "pid " << serve->pid() << std::endl;
    } else if (command == "requests") {
      std::cout << "requests " << service.requests().size() << std::endl;
    } else if (command == "calendar" || command == "calendar fresh") {
      const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
      const std::int64_t offset = kDec5AtTen - now.time_since_epoch().count();
      service.serve(calendarPath, command == "calendar" ? Reply::json(calendarBoard)
                                                        : Reply::html("<html>log in</html>"));
      calendar = std::make_unique<kestry::testing::ServeProcess>(
          kestry, service, std::vector<std::string>{},
          std::vector<std::string>{"KESTRY_TEST_SERVE_REFRESH=1",
                                   "KESTRY_TEST_CLOCK_OFFSET=" + std::to_string(offset)},
          2026);
      std::cout << "calendar http://127.0.0.1:" << calendar->port() << "/ " << offset << std::endl;
    } else if (command == "calendar renew") {
      service.serve(calendarPath, Reply::json(calendarBoard));
      std::cout << "renewed" << std::endl;
    } else if (command.rfind("calendar early ", 0) == 0) {
      const auto [key, day] = keyAndDay(command.substr(15), 6);
      calendarBoard = withStar(calendarBoard, key, day, kDec5AtTen);
      service.serve(calendarPath, Reply::json(calendarBoard));
      std::cout << "star " << key << std::endl;
    } else if (command.rfind("calendar move ", 0) == 0 && calendar) {
      calendar->moveClock(std::chrono::seconds(std::stoll(command.substr(14))));
      std::cout << "moved" << std::endl;
    } else if (command.rfind("boards move ", 0) == 0 && boards) {
      boards->moveClock(std::chrono::seconds(std::stoll(command.substr(12))));
      std::cout << "moved" << std::endl;
    } else if (command == "boards pid" && boards) {
      std::cout << "pid " << boards->pid() << std::endl;
    } else if (command.rfind("boards ", 0) == 0) {
      const std::string counts = command.substr(7);
      const int count = std::stoi(counts);
      const int members = std::stoi(counts.substr(counts.find(' ') + 1));
      std::ofstream config((boardsDirectory.path() / "bench.toml").string());
      for (int b = 1; b <= count; ++b) {
        std::vector<std::string> plain;
        std::vector<std::int64_t> ids;
        for (int i = 0; i < members; ++i) {
          plain.push_back("Member " + std::to_string(b) + "." + std::to_string(i + 1));
          ids.push_back(std::int64_t{1000} * b + i);
        }
        const std::string id = std::to_string(5000 + b);
        service.serve("/2021/leaderboard/private/view/" + id + ".json",
                      Reply::json(kestry::testing::withMemberIds(
                          kestry::testing::boardWithMembers(plain), ids)));
        config << "[[board]]\nid = " << id << "\ntitle = \"Team " << b << "\"\n";
      }
      config.close();
      const std::string file = (boardsDirectory.path() / "bench.toml").string();
      ::chmod(file.c_str(), 0600);
      std::vector<std::string> moreArgs = args;
      moreArgs.insert(moreArgs.end(), {"--config", file});
      boards = std::make_unique<kestry::testing::ServeProcess>(
          kestry, service, moreArgs, std::vector<std::string>{"KESTRY_TEST_CLOCK_OFFSET=0"}, 2021,
          std::vector<std::string>{});
      std::cout << "boards http://127.0.0.1:" << boards->port() << "/" << std::endl;
    } else if (command == "boards") {
      // Team: the hostile twelve; the two others hostile names of their own under hostile
      // titles, one of them sharing a member with the team: 17 members merged.
      service.serve(
          "/2021/leaderboard/private/view/4712.json",
          Reply::json(kestry::testing::withMemberIds(
              kestry::testing::boardWithMembers({"<b>bold</b>", "{{title}}", "Ada Lovelace"}),
              {200, 201, 100})));
      service.serve(
          "/2021/leaderboard/private/view/4713.json",
          Reply::json(kestry::testing::withMemberIds(
              kestry::testing::boardWithMembers({"Zed", "<svg onload=window.canary=5>", "Yan"}),
              {300, 301, 302})));
      const std::string file = (boardsDirectory.path() / "config.toml").string();
      std::ofstream(file) << "[[board]]\nid = 4711\ntitle = \"Team & co\"\n"
                          << "[[board]]\nid = 4712\ntitle = \"<img src=x "
                             "onerror=window.canary=3>\"\n"
                          << "[[board]]\nid = 4713\ntitle = \"</script><script>window.canary=4"
                             "</script>\"\n";
      ::chmod(file.c_str(), 0600);
      boards = std::make_unique<kestry::testing::ServeProcess>(
          kestry, service, std::vector<std::string>{"--config", file}, env, 2021,
          std::vector<std::string>{});
      std::cout << "boards http://127.0.0.1:" << boards->port() << "/" << std::endl;
    } else if (command == "stop") {
      if (boards && boards->stop(SIGTERM).status != 0) {
        std::cerr << "the kestry serve of three boards did not exit 0\n";
        return 1;
      }
      if (calendar && calendar->stop(SIGTERM).status != 0) {
        std::cerr << "the second kestry serve did not exit 0\n";
        return 1;
      }
      const auto ended = serve->stop(SIGTERM);
      std::cout << "stopped " << ended.status << std::endl;
      return 0;
    }
  }
  return 0;
}

int main(int argc, char** argv) {
  try {
    return runFixture(argc, argv);
  } catch (const std::exception& error) {
    std::cerr << "serve_browser_fixture: " << error.what() << "\n";
  }
  return 1;
}
