/*
 * Checks EventCallbackBox over PacketIngestEvent. deliver passes an event to whatever handler is
 * installed at that moment. setProtectedHandler installs a handler, or clears it when given an
 * empty function. takeProtectedCompletion clears the handler after handing it one final error. The
 * tests also require that a handler may clear the box from inside its own call, that a replaced
 * handler is destroyed after the box's lock is let go, and that racing replacements destroy every
 * handler but the last.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Vantler/Engine/EventCallbackBox.hpp"
#include "Vantler/Model/PacketIngestEvent.hpp"

namespace netloom::test {
namespace {

using vantler::NetloomCoreError;
using vantler::OfflineCaptureDocumentPhase;
using vantler::PacketIngestEvent;
using Box = vantler::EventCallbackBox<PacketIngestEvent>;

// The one event every test delivers and compares against.
PacketIngestEvent loaded() {
  return PacketIngestEvent::documentStateChanged(OfflineCaptureDocumentPhase::loaded, "done");
}

TEST(EventCallbackBox, DeliversToTheCurrentHandlerOnly) {
  Box box;
  box.deliver(loaded());  // no handler: nothing happens
  EXPECT_FALSE(box.eventHandler());
  int calls = 0;
  box.setProtectedHandler([&](vantler::PacketIngestEventResult event) {
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(*event, loaded());
    ++calls;
  });
  box.deliver(loaded());
  EXPECT_EQ(calls, 1);
  box.setProtectedHandler({});
  box.deliver(loaded());
  EXPECT_EQ(calls, 1);
}

// For this test to finish, setProtectedHandler must work from inside deliver's call. The second
// deliver then finds no handler, so calls stays at 1.
TEST(EventCallbackBox, AHandlerMayRemoveItselfWhileCalled) {
  Box box;
  int calls = 0;
  box.setProtectedHandler([&](vantler::PacketIngestEventResult) {
    ++calls;
    box.setProtectedHandler({});
  });
  box.deliver(loaded());
  box.deliver(loaded());
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(box.eventHandler());
}

TEST(EventCallbackBox, TakeHandsTheErrorToTheHandlerOnce) {
  Box box;
  // With no handler installed, the completion is dropped and nothing is called.
  box.takeProtectedCompletion(NetloomCoreError{NetloomCoreError::Code::liveSessionControlFailed, "x"});
  EXPECT_FALSE(box.eventHandler());

  std::vector<vantler::PacketIngestEventResult> received;
  box.setProtectedHandler([&](vantler::PacketIngestEventResult event) { received.push_back(event); });
  const NetloomCoreError error{NetloomCoreError::Code::liveSessionControlFailed, "Stopped."};
  // The error reaches the handler once, as an unexpected result. The box is left empty, so the
  // deliver below adds nothing.
  box.takeProtectedCompletion(error);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], std::unexpected(error));
  EXPECT_FALSE(box.eventHandler());
  box.deliver(loaded());
  EXPECT_EQ(received.size(), 1u);

  box.setProtectedHandler([&](vantler::PacketIngestEventResult event) { received.push_back(event); });
  box.takeProtectedCompletion(std::nullopt);  // dropped without a call
  EXPECT_EQ(received.size(), 1u);
}

// A replaced handler is destroyed after the lock is let go: a destructor that reads the box
// must not deadlock.
TEST(EventCallbackBox, ReplacedHandlerIsDestroyedOutsideTheLock) {
  Box box;
  struct ReadsBoxWhenDestroyed {
    Box* box;
    bool* destroyedWithHandler;
    ReadsBoxWhenDestroyed(Box* b, bool* d) : box(b), destroyedWithHandler(d) {}
    ReadsBoxWhenDestroyed(const ReadsBoxWhenDestroyed& other) = default;
    ~ReadsBoxWhenDestroyed() {
      // Runs when the last copy of the old handler dies. It reads true only if the new handler is
      // already in place by then.
      if (box) *destroyedWithHandler = static_cast<bool>(box->eventHandler());
    }
  };
  bool sawNewHandler = false;
  {
    auto probe = std::make_shared<ReadsBoxWhenDestroyed>(&box, &sawNewHandler);
    box.setProtectedHandler([probe](vantler::PacketIngestEventResult) {});
  }
  box.setProtectedHandler([](vantler::PacketIngestEventResult) {});
  EXPECT_TRUE(sawNewHandler);
}

TEST(EventCallbackBox, ConcurrentReplacementsLeaveOneHandler) {
  Box box;
  std::atomic<int> destroyed{0};
  struct Counted {
    std::atomic<int>* destroyed;
    ~Counted() { destroyed->fetch_add(1); }
  };
  constexpr int kRounds = 2000;
  auto replace = [&] {
    for (int i = 0; i < kRounds; ++i) {
      // Once the loop turns, each handler holds the only copy of its Counted, so each replacement
      // destroys exactly one.
      auto counted = std::make_shared<Counted>(&destroyed);
      box.setProtectedHandler([counted](vantler::PacketIngestEventResult) {});
      box.deliver(loaded());
    }
  };
  std::thread a(replace), b(replace);
  a.join();
  b.join();
  EXPECT_TRUE(box.eventHandler());
  // The two threads install 2 × 2000 = 4000 handlers. All but the survivor are gone, giving 3999,
  // and clearing the survivor makes 4000.
  EXPECT_EQ(destroyed.load(), 2 * kRounds - 1);
  box.setProtectedHandler({});
  EXPECT_EQ(destroyed.load(), 2 * kRounds);
}

}  // namespace
}  // namespace netloom::test
