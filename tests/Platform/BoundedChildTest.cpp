/*
 * Runs work through runInBoundedChild under a budget of 200 ms, 3 s and 64 MiB and checks each
 * ending: finished with the work's output, over processor or wall time, or failed with empty
 * output after using too much memory, throwing, aborting or answering more than
 * kBoundedChildOutputLimit bytes. Later cases show the work changes only its own copy of the
 * process and that threads may run children at once.
 */
#include "Platform/BoundedChild.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace netloom::platform {
namespace {

using namespace std::chrono_literals;
using Ending = BoundedChildResult::Ending;

// std::size_t{64} << 20 is 67,108,864 bytes, well below the 1 GiB vector that the memory case
// allocates.
constexpr ChildBudget kBudget{200ms, 3s, std::size_t{64} << 20};

TEST(BoundedChild, EndsAsItsWorkDoes) {
  struct {
    const char* what;
    std::move_only_function<std::string()> work;
    Ending ending;
    std::string output;
  } cases[] = {
      {"answers", [] { return std::string("compiled\0ok", 11); }, Ending::finished,
       std::string("compiled\0ok", 11)},
      {"answers nothing", [] { return std::string(); }, Ending::finished, ""},
      {"spins",
       [] {
         // The atomic increment gives the endless loop a side effect, so it stays a valid loop
         // that keeps the processor busy.
         std::atomic<unsigned> spins{0};
         for (;;) spins.fetch_add(1, std::memory_order_relaxed);
         return std::string();
       },
       Ending::overProcessorTime, ""},
      {"waits", [] {
         ::pause();
         // Sleeping until a signal uses no processor time, so only the wall-clock limit can end
         // this child.
         return std::string();
       },
       Ending::overWallTime, ""},
      {"takes more memory than it may",
       [] {
         std::vector<char> huge(std::size_t{1} << 30, 1);
         return std::string(1, huge.back());
       },
       Ending::failed, ""},
      {"throws", []() -> std::string { throw std::bad_alloc(); }, Ending::failed, ""},
      {"crashes", []() -> std::string { std::abort(); }, Ending::failed, ""},
      {"answers too much",
       [] { return std::string(kBoundedChildOutputLimit + 1, 'x'); }, Ending::failed, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The work is moved out of the table because std::move_only_function cannot be copied.
    const auto result = runInBoundedChild(std::move(c.work), kBudget);
    EXPECT_EQ(result.ending, c.ending);
    EXPECT_EQ(result.output, c.output);
  }
}

// The work runs in a copy of the process: what it changes stays in the child.
TEST(BoundedChild, LeavesTheCallerAsItWas) {
  int value = 1;
  const auto result = runInBoundedChild(
      [&value] {
        value = 2;
        return std::to_string(value);
      },
      kBudget);
  EXPECT_EQ(result.ending, Ending::finished);
  EXPECT_EQ(result.output, "2");
  EXPECT_EQ(value, 1);
}

// Other threads of the caller go on while it waits, and may run children of their own.
TEST(BoundedChild, ChildrenOfSeveralThreadsStayApart) {
  std::vector<std::thread> threads;
  std::vector<BoundedChildResult> results(4);
  for (std::size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&results, i] {
      // Each thread writes only its own slot, so results needs no lock.
      results[i] = runInBoundedChild([i] { return std::to_string(i); }, kBudget);
    });
  for (auto& thread : threads) thread.join();
  for (std::size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i].ending, Ending::finished);
    EXPECT_EQ(results[i].output, std::to_string(i));
  }
}

}  // namespace
}  // namespace netloom::platform
