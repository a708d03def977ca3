#pragma once

// The page and the JSON of each member, made when first asked for rather than with the rest of
// a board's documents: a board has as many members as the service gives it, and most of their
// pages are never asked for before the next board replaces them. What is made is kept with the
// board's other documents, up to a bound, so that asking again only copies bytes.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "serve/answers.h"

namespace kestry::app {

struct MemberDocuments {
  Document page;  // /member/KEY
  Document json;  // /member/KEY.json
};

// Members whose documents one board keeps: every member of a board of the service's usual size
// (200 at most), about 16 KiB each.
inline constexpr std::size_t kMemberDocumentsKept = 256;

class MemberDocumentCache {
 public:
  // `make`: the documents of a key, none for a key that is no member's. Called with the cache's
  // lock held, one call at a time.
  using Make = std::function<std::optional<MemberDocuments>(const std::string& key)>;

  MemberDocumentCache(Make make, std::size_t bound) : make(std::move(make)), bound(bound) {}

  // The documents of `key`, made now if they are not kept; null for a key that is no member's.
  // Past the bound, the documents made first make room.
  std::shared_ptr<const MemberDocuments> find(const std::string& key) const;

 private:
  Make make;
  std::size_t bound;
  mutable std::mutex mutex;
  mutable std::unordered_map<std::string, std::shared_ptr<const MemberDocuments>> kept;
  mutable std::deque<std::string> madeInOrder;
};

}  // namespace kestry::app
