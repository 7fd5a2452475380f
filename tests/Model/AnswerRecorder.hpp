#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace vantler::testing {

// Collects what a completion receives, to check that it was called exactly once and before the
// operation returned.
template <class T>
class AnswerRecorder {
 public:
  auto callback() {
    return [answers = answers_](T value) { answers->push_back(std::move(value)); };
  }
  std::size_t count() const { return answers_->size(); }
  // The one answer; fails the test when there were none or several.
  const T& only() const {
    EXPECT_EQ(answers_->size(), 1u);
    if (answers_->empty()) throw std::logic_error("no answer");
    return answers_->front();
  }

 private:
  std::shared_ptr<std::vector<T>> answers_ = std::make_shared<std::vector<T>>();
};

}  // namespace vantler::testing
