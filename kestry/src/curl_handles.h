#pragma once

// Private, header only: libcurl's easy handles and header lists, freed when they go, and the
// options set on a handle. Shared by the library and the kestry command; see descriptor.h for
// why it is inline.

#include <curl/curl.h>

#include <memory>

namespace kestry::curl {

struct EasyCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyCleanup>;
using Slist = std::unique_ptr<curl_slist, SlistFree>;

// Adds `line` to the end of `list`, a unique_ptr to a curl_slist with a deleter of its own;
// false when there is no memory for it, and `list` stays as it was.
template <typename List>
bool append(List& list, const char* line) {
  curl_slist* head = curl_slist_append(list.get(), line);
  if (head == nullptr) {
    return false;
  }
  static_cast<void>(list.release());
  list.reset(head);
  return true;
}

// Applies options in order and keeps the first failure: each of them is part of the policy, so
// one that does not take must not go unnoticed.
class Options {
 public:
  explicit Options(CURL* handle) : handle(handle) {}

  template <typename T>
  Options& set(CURLoption option, T value) {
    if (result == CURLE_OK) {
      result = curl_easy_setopt(handle, option, value);
    }
    return *this;
  }
  Options& fail(CURLcode code) {
    if (result == CURLE_OK) {
      result = code;
    }
    return *this;
  }
  [[nodiscard]] CURLcode code() const { return result; }

 private:
  CURL* handle;
  CURLcode result = CURLE_OK;
};

}  // namespace kestry::curl
