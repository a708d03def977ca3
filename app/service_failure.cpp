/*
 * Turns a failed fetch into one line of text. fetchFailureMessage() passes the library's message
 * through when there is no failing status to report; otherwise it puts the status, its phrase from
 * reasonPhrase(), the board and the year in front and keeps the message in brackets.
 */
#include "service_failure.h"

#include <algorithm>
#include <array>
#include <utility>

#include <kestry/text.h>

namespace kestry::app {

std::string_view reasonPhrase(int status) {
  // The phrases of the HTTP semantics' status code registry.
  static constexpr std::array<std::pair<int, std::string_view>, 40> kPhrases = {{
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Content Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Content"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {511, "Network Authentication Required"},
  }};
  // A linear search by the first half of each pair. A status not in the table, such as 200 or 599,
  // gives an empty view; the others point to text that lives as long as the program.
  const auto* found = std::ranges::find(kPhrases, status, &std::pair<int, std::string_view>::first);
  return found == kPhrases.end() ? std::string_view() : found->second;
}

std::string fetchFailureMessage(const Error& error, std::string_view board, std::int64_t year) {
  // 0 stands for an error without a status. Everything else outside 200 to 299 gets the longer
  // text, a redirect such as 302 included.
  if (error.HttpStatus == 0 || (error.HttpStatus >= 200 && error.HttpStatus <= 299)) {
    return error.message;
  }
  std::string status = "HTTP " + std::to_string(error.HttpStatus);
  // The space is added only along with a phrase, so 599 reads "HTTP 599 for board" without a
  // double space.
  if (const std::string_view phrase = reasonPhrase(error.HttpStatus); !phrase.empty()) {
    status += ' ';
    status += phrase;
  }
  return "the service answered " + status + " for board " + PrintableName(board) + ", year " +
         std::to_string(year) + " (" + error.message + ")";
}

}  // namespace kestry::app
