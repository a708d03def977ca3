#pragma once

// Private: boards kept on disk, shared by every client and process that uses one directory, so
// that together they ask the service for a board and year at most once every 15 minutes.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <kestry/error.h>
#include <kestry/leaderboard.h>

namespace kestry::disk {

// Makes `directory` and any missing parents with mode 0700, whatever the umask, and checks that
// it is a directory of this user that neither group nor others can write to.
Result<void> prepareDirectory(const std::filesystem::path& directory);

// Sends the request and decodes its answer, leaving the body as the service sent it in `body`.
using Fetch = std::function<Result<std::shared_ptr<Leaderboard>>(std::string& body)>;

// The board of `boardId` and `year`, with the entry locked against other processes throughout:
// the stored board while it is fresh; otherwise `fetch`, recorded before it is called and
// stored when it succeeds; but never `fetch` within 15 minutes of the last request, when the
// last stored board is returned whatever its age, or, if there is none, a failure that says
// when the service may be asked again. A stored board has LastFetch set to the instant of its
// request on the wall clock and as long ago on the monotonic clock.
Result<std::shared_ptr<Leaderboard>> getThrough(const std::filesystem::path& directory,
                                                std::string_view boardId, std::int64_t year,
                                                const Fetch& fetch);

// The file an entry is stored in, as a plain name in the directory: "<escaped id>-<year>.board".
// The lock and the request stamp sit beside it, with ".lock" and ".asked" instead.
std::string boardFileName(std::string_view boardId, std::int64_t year);

// What a board file holds: a short header, then the body as it came.
std::string boardFileContent(std::chrono::system_clock::time_point asked, std::string_view body);

}  // namespace kestry::disk
