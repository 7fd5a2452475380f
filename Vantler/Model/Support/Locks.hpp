#pragma once

// The framework's lock primitives: Lock (lock, unlock, around), UnfairLock (a non-recursive
// mutex) and Protected<T>, a value guarded by its own lock and shared by reference.
//
// A read-modify-write is one locked write(): there is deliberately no in-place change made of a
// locked read and a separate locked write-back, which would lose concurrent updates.

#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace vantler {

class Lock {
 public:
  virtual ~Lock() = default;
  virtual void lock() = 0;
  virtual void unlock() = 0;

  // Runs `body` between lock() and unlock(); unlock() also runs when the body throws.
  template <class Body>
  decltype(auto) around(Body&& body) {
    lock();
    struct Unlock {
      Lock& lock;
      ~Unlock() { lock.unlock(); }
    } guard{*this};
    return std::forward<Body>(body)();
  }
};

class UnfairLock final : public Lock {
 public:
  UnfairLock() = default;
  UnfairLock(const UnfairLock&) = delete;
  UnfairLock& operator=(const UnfairLock&) = delete;

  void lock() override { mutex_.lock(); }
  void unlock() override { mutex_.unlock(); }
  // Takes the lock only when nobody holds it; true when taken.
  bool tryLock() { return mutex_.try_lock(); }

 private:
  std::mutex mutex_;
};

// Shared by reference: hold it through std::shared_ptr. A body passed to read() or write() must
// not touch the same box.
template <class T>
class Protected {
 public:
  explicit Protected(T value) : value_(std::move(value)) {}
  Protected(const Protected&) = delete;
  Protected& operator=(const Protected&) = delete;

  // A copy of the value.
  T get() const {
    return lock_.around([&] { return T(value_); });
  }

  // Replaces the value; the previous value is destroyed under the lock.
  void set(T newValue) {
    lock_.around([&] {
      T previous = std::exchange(value_, std::move(newValue));
      (void)previous;
    });
  }

  // Calls `body` with a copy of the value; the lock is held throughout.
  template <class Body>
  auto read(Body&& body) const {
    return lock_.around([&] {
      const T copy(value_);
      return std::forward<Body>(body)(copy);
    });
  }

  // A copy of one member.
  template <class Member, class U>
    requires std::is_same_v<U, T>
  Member read(Member U::*member) const {
    return lock_.around([&] { return Member(value_.*member); });
  }

  // Calls `body` with the stored value by reference: the one locked read-modify-write.
  template <class Body>
  decltype(auto) write(Body&& body) {
    return lock_.around([&]() -> decltype(auto) { return std::forward<Body>(body)(value_); });
  }

  // As write(), but only when the lock is free at once, for a caller that has better things to do
  // than wait: the body's result (true for a body without one) when it ran, nothing when not.
  template <class Body>
  auto tryWrite(Body&& body) {
    using Result = std::invoke_result_t<Body, T&>;
    using Answer = std::conditional_t<std::is_void_v<Result>, bool, std::optional<Result>>;
    if (!lock_.tryLock()) return Answer{};
    std::unique_lock<UnfairLock> guard(lock_, std::adopt_lock);
    if constexpr (std::is_void_v<Result>) {
      std::forward<Body>(body)(value_);
      return Answer{true};
    } else {
      return Answer{std::forward<Body>(body)(value_)};
    }
  }

  // Stores one member in place.
  template <class Member, class U>
    requires std::is_same_v<U, T>
  void set(Member U::*member, std::type_identity_t<Member> newValue) {
    lock_.around([&] { value_.*member = std::move(newValue); });
  }

 private:
  mutable UnfairLock lock_;
  T value_;
};

}  // namespace vantler
