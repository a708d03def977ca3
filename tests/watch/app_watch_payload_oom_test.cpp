// Running out of memory while a payload is rendered is no fault of the entry: the failure says
// so by its kind, so that the deliverer keeps the entry instead of dropping it. The allocations
// fail as they do when memory runs out, through a replaced operator new that fails on demand.

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "watch/payload.h"

namespace {

std::atomic<bool> allocationsFail{false};

}  // namespace

[[gnu::noinline]] void* operator new(std::size_t size) {
  if (allocationsFail.load()) {
    throw std::bad_alloc();
  }
  if (void* memory = std::malloc(size == 0 ? 1 : size)) {
    return memory;
  }
  throw std::bad_alloc();
}
// Not inlined: the compiler would see free() meet a pointer it takes for one of new's.
[[gnu::noinline]] void operator delete(void* memory) noexcept { std::free(memory); }
[[gnu::noinline]] void operator delete(void* memory, std::size_t /*size*/) noexcept {
  std::free(memory);
}

namespace {

using kestry::ErrorKind;
using kestry::app::renderPayload;

const std::string kJoined =
    R"({"kind":"joined","board":"123","year":2021,"member_key":"202","id":202,"name":"Grace",)"
    R"("old_name":null,"day":null,"part":null,"at":null,"star_index":null,"stars":0,)"
    R"("local_score":0})";

TEST(RenderPayload, OutOfMemoryIsTheKindNotAnEntryThatDoesNotRead) {
  for (const char* format : {"slack", "discord", "json"}) {
    allocationsFail = true;
    const kestry::Result<std::string> starved = renderPayload(kJoined, format);
    allocationsFail = false;
    ASSERT_FALSE(starved.has_value()) << format;
    EXPECT_EQ(starved.error().Kind, ErrorKind::OutOfMemory) << format;
    EXPECT_EQ(starved.error().message, "out of memory") << format;

    const kestry::Result<std::string> rendered = renderPayload(kJoined, format);
    ASSERT_TRUE(rendered.has_value()) << format;
    EXPECT_NE(rendered->find("joined the board"), std::string::npos) << format;
  }
}

TEST(RenderPayload, AnEntryThatDoesNotReadIsNoMemoryFailure) {
  for (const char* entry : {"not json", "[]", R"({"kind":"joined"})"}) {
    const kestry::Result<std::string> rendered = renderPayload(entry, "slack");
    ASSERT_FALSE(rendered.has_value()) << entry;
    EXPECT_NE(rendered.error().Kind, ErrorKind::OutOfMemory) << entry;
    EXPECT_EQ(rendered.error().message, "an outbox entry does not read") << entry;
  }
}

}  // namespace
