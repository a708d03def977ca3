// Running out of memory while an outbox entry is read is no fault of the entry: the failure says
// so by its kind, so that the entry is kept instead of dropped, whether the migration of an old
// state file makes its messages or the deliverer checks what it is to post. The allocations fail
// as they do when memory runs out, through a replaced operator new that fails on demand.

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "watch/old_entries.h"
#include "watch/outbox_text.h"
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
using kestry::app::chatFormatOf;
using kestry::app::checkPayload;
using kestry::app::oldEntryMessages;
using kestry::app::OutboxMessage;

const std::string kJoined =
    R"({"kind":"joined","board":"123","year":2021,"member_key":"202","id":202,"name":"Grace",)"
    R"("old_name":null,"day":null,"part":null,"at":null,"star_index":null,"stars":0,)"
    R"("local_score":0})";

TEST(OldEntryMessages, OutOfMemoryIsTheKindNotAnEntryThatDoesNotRead) {
  for (const char* format : {"slack", "discord", "json"}) {
    allocationsFail = true;
    const kestry::Result<std::vector<OutboxMessage>> starved =
        oldEntryMessages(kJoined, chatFormatOf(format));
    allocationsFail = false;
    ASSERT_FALSE(starved.has_value()) << format;
    EXPECT_EQ(starved.error().Kind, ErrorKind::OutOfMemory) << format;
    EXPECT_EQ(starved.error().message, "out of memory") << format;

    const kestry::Result<std::vector<OutboxMessage>> made =
        oldEntryMessages(kJoined, chatFormatOf(format));
    ASSERT_TRUE(made.has_value()) << format;
    ASSERT_EQ(made->size(), 1U) << format;
    EXPECT_NE(made->front().payload.find("joined the board"), std::string::npos) << format;

    allocationsFail = true;
    const kestry::Result<void> unchecked = checkPayload(made->front().payload);
    allocationsFail = false;
    ASSERT_FALSE(unchecked.has_value()) << format;
    EXPECT_EQ(unchecked.error().Kind, ErrorKind::OutOfMemory) << format;
    EXPECT_TRUE(checkPayload(made->front().payload).has_value()) << format;
  }
}

TEST(OldEntryMessages, AnEntryThatDoesNotReadIsNoMemoryFailure) {
  for (const char* entry : {"not json", "[]", R"({"kind":"joined"})"}) {
    const kestry::Result<std::vector<OutboxMessage>> made =
        oldEntryMessages(entry, chatFormatOf("slack"));
    ASSERT_FALSE(made.has_value()) << entry;
    EXPECT_NE(made.error().Kind, ErrorKind::OutOfMemory) << entry;
    EXPECT_EQ(made.error().message, "an outbox entry does not read") << entry;
  }
  for (const char* payload : {"not json", "[]"}) {
    const kestry::Result<void> checked = checkPayload(payload);
    ASSERT_FALSE(checked.has_value()) << payload;
    EXPECT_NE(checked.error().Kind, ErrorKind::OutOfMemory) << payload;
    EXPECT_EQ(checked.error().message, "an outbox entry does not read") << payload;
  }
}

}  // namespace
