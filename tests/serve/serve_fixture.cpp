/*
 * Builds leaderboard JSON for a loopback service and runs kestry as a child process against it.
 * Boards travel as serialized text: boardWithMembers makes one, and the rekeying helpers parse it,
 * look members up by the ids counted from 100 and serialize it again. A ServeProcess finishes its
 * environment and CA file before it starts the child, then learns the port from the child's
 * standard error. The stopped flag decides whether its destructor still has a process to kill.
 */
#include "serve/serve_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <utility>

#include <boost/json.hpp>

namespace kestry::testing {

std::string boardWithMembers(const std::vector<std::string>& names) {
  return boardWithMembers(names, 2021, 25);
}

std::string boardWithMembers(const std::vector<std::string>& names, int year,
                             std::int64_t lastDay) {
  constexpr std::int64_t kDay = 86400;
  const std::chrono::sys_days december{std::chrono::year(year) / std::chrono::December / 1};
  // Midnight of December 1 as whole days since the epoch, plus five hours: for 2021, 18962 * 86400
  // + 18000 = 1638334800.
  const std::int64_t dayOne = december.time_since_epoch().count() * kDay + std::int64_t{5} * 3600;
  const auto count = static_cast<std::int64_t>(names.size());
  boost::json::object members;
  for (std::int64_t i = 0; i < count; ++i) {
    // With 12 names and lastDay 5, members 0 to 7 all get 5 days, member 8 gets 4 and member 11
    // gets 1.
    const std::int64_t days = std::min<std::int64_t>(count - i, lastDay);
    boost::json::object levels;
    std::int64_t last = 0;
    for (std::int64_t day = 1; day <= days; ++day) {
      // Member 2 on day 3 gets part 1 at 05:12 and part 2 at 05:17 UTC, so a lower rank is later
      // on the same day.
      const std::int64_t first = dayOne + (day - 1) * kDay + 600 + i * 60;
      last = first + 300;
      levels[std::to_string(day)] = {
          {"1", {{"get_star_ts", first}, {"star_index", day * 100 + i}}},
          {"2", {{"get_star_ts", last}, {"star_index", day * 100 + 50 + i}}}};
    }
    const std::int64_t id = 100 + i;
    // The score falls by 10 per member whatever the stars, which keeps the rank order where
    // lastDay gives several members equal stars.
    members[std::to_string(id)] = {{"id", id},
                                   {"name", names[static_cast<std::size_t>(i)]},
                                   {"stars", 2 * days},
                                   {"local_score", 1000 - i * 10},
                                   {"global_score", 0},
                                   {"last_star_ts", last},
                                   {"completion_day_level", std::move(levels)}};
  }
  boost::json::object board = {{"owner_id", 100}, {"event", std::to_string(year)}};
  board["members"] = std::move(members);
  return boost::json::serialize(board);
}

std::string withMemberKeys(const std::string& board, const std::vector<std::string>& keys) {
  boost::json::value parsed = boost::json::parse(board);
  const boost::json::object& members = parsed.at("members").as_object();
  boost::json::object rekeyed;
  // Members past the end of `keys` are dropped, a key too many makes at() throw, and of two equal
  // keys the later member stays.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    rekeyed[keys[i]] = members.at(std::to_string(100 + i));
  }
  parsed.as_object()["members"] = std::move(rekeyed);
  return boost::json::serialize(parsed);
}

std::string withMemberIds(const std::string& board, const std::vector<std::int64_t>& ids) {
  boost::json::value parsed = boost::json::parse(board);
  const boost::json::object& members = parsed.at("members").as_object();
  boost::json::object rekeyed;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // A copy, since `members` still refers into `parsed`; the name and stars go along, and
    // owner_id is left alone.
    boost::json::value member = members.at(std::to_string(100 + i));
    member.as_object()["id"] = ids[i];
    rekeyed[std::to_string(ids[i])] = std::move(member);
  }
  parsed.as_object()["members"] = std::move(rekeyed);
  return boost::json::serialize(parsed);
}

std::string serveBoardPath(int year) {
  std::string path = kServeBoardPath;
  // Overwrites the four characters after the leading slash, so the board id stays that of
  // kServeBoardPath.
  path.replace(1, 4, std::to_string(year));
  return path;
}

ServeProcess::ServeProcess(const std::string& kestryPath, const TestServer& service,
                           const std::vector<std::string>& args,
                           const std::vector<std::string>& extraEnv, int year,
                           const std::vector<std::string>& boards) {
  const std::filesystem::path& dir = scratch.path();
  const std::string caFile = (dir / "ca.pem").string();
  // The temporary stream closes at the end of this statement, so the certificate is on disk before
  // the child starts.
  std::ofstream(caFile) << service.caPem();

  env = cleanEnvironment(
      {"KESTRY_TEST_ORIGIN=" + service.origin(), "KESTRY_TEST_CA_FILE=" + caFile,
       "KESTRY_TEST_RESOLVE=board.test:" + std::to_string(service.port()) + ":127.0.0.1",
       "XDG_CACHE_HOME=" + (dir / "cache").string(), "HOME=" + dir.string(),
       std::string("KESTRY_SESSION=") + kServeSession});
  for (const std::string& entry : extraEnv) {
    if (entry.find('=') != std::string::npos) {
      env.push_back(entry);
      continue;
    }
    // The "=" keeps the match to the whole name: KESTRY_SESSION does not take out
    // KESTRY_SESSION_FILE. Entries apply in order, so a removal affects only what is set by then.
    std::erase_if(env, [&entry](const std::string& set) { return set.starts_with(entry + "="); });
  }

  std::vector<std::string> all;
  for (const std::string& board : boards) {
    all.emplace_back("--board");
    all.push_back(board);
  }
  all.insert(all.end(), {"--year", std::to_string(year), "serve", "--listen", "127.0.0.1:0"});
  all.insert(all.end(), args.begin(), args.end());
  child = std::make_unique<ChildProcess>(kestryPath, all, env);
  constexpr std::string_view kListening = "/\n";
  // Port 0 lets the system choose, so the port is known only from this output. The second wait is
  // for the end of the address, lest the port be read half written.
  if (!child->waitForStderr(" on http://127.0.0.1:") || !child->waitForStderr(kListening)) {
    throw std::runtime_error("kestry serve did not start: " + child->stderrSoFar());
  }
  const std::string& log = child->stderrSoFar();
  const std::size_t at = log.find(" on http://127.0.0.1:") + std::strlen(" on http://127.0.0.1:");
  // stoi stops at the slash: "43817/" gives 43817.
  listenPort = std::stoi(log.substr(at));
}

ChildOutput ServeProcess::stop(int signal) {
  // Keeps the destructor from signalling a pid that has already been waited for.
  stopped = true;
  kill(child->pid(), signal);
  return child->wait();
}

void ServeProcess::moveClock(std::chrono::seconds by) const {
  sigval value{};
  // The seconds travel as the signal's int value, so `by` must fit an int.
  value.sival_int = static_cast<int>(by.count());
  sigqueue(child->pid(), SIGUSR1, value);
}

ServeProcess::~ServeProcess() {
  if (!stopped) {
    kill(child->pid(), SIGKILL);
    // Reaps the child before the members go, so it is no longer running when its scratch directory
    // is destroyed.
    child->wait();
  }
}

}  // namespace kestry::testing
