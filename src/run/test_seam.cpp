// The pause after each slice that tests of interruption set.
#include "run/test_seam.hpp"

#include <atomic>

namespace collision::detail {
namespace {

std::atomic<long long> pause_milliseconds{0};

}  // namespace

void set_pause_after_slice(std::chrono::milliseconds pause) noexcept {
  pause_milliseconds.store(pause.count(), std::memory_order_relaxed);
}

std::chrono::milliseconds pause_after_slice() noexcept {
  return std::chrono::milliseconds(pause_milliseconds.load(std::memory_order_relaxed));
}

}  // namespace collision::detail
