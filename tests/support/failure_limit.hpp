// Test helper: ends a loop over many cases after ten failures, so a broken build reports a few cases, not millions.
#pragma once

#include <gtest/gtest.h>

#include <source_location>

namespace collision_test {

class failure_limit {
 public:
  // Whether the loop should go on.
  bool more() const noexcept { return failures_ < most_failures; }

  // Reports `result` as a failure of the running test when it is one, at the caller's line, and
  // counts it.
  void expect(const testing::AssertionResult& result,
              const std::source_location where = std::source_location::current()) {
    if (result) return;
    ++failures_;
    ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line())) << result.message();
  }

 private:
  static constexpr int most_failures = 10;
  int failures_ = 0;
};

}  // namespace collision_test
