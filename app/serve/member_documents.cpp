#include "serve/member_documents.h"

#include <utility>

namespace kestry::app {

std::shared_ptr<const MemberDocuments> MemberDocumentCache::find(const std::string& key) const {
  const std::scoped_lock lock(mutex);
  if (const auto found = kept.find(key); found != kept.end()) return found->second;
  std::optional<MemberDocuments> made = make(key);
  // Keys that are no member's are not kept: asking for any number of them costs no memory.
  if (!made) return nullptr;
  auto documents = std::make_shared<const MemberDocuments>(std::move(*made));
  if (bound == 0) return documents;
  if (kept.size() >= bound) {
    kept.erase(madeInOrder.front());
    madeInOrder.pop_front();
  }
  kept.emplace(key, documents);
  madeInOrder.push_back(key);
  return documents;
}

}  // namespace kestry::app
