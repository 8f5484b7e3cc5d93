// The test builds' side of the test seam: COLLISION_SWEEP_TEST_PAUSE_MS=n (0 to 10000) makes
// every thread sleep n ms after each slice, so that a small run lasts long enough to be stopped
// mid-way by a real signal. It changes nothing else.
#include "test_seam.hpp"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "run/test_seam.hpp"

namespace collision_app {

void apply_test_seam() {
  const char* text = std::getenv("COLLISION_SWEEP_TEST_PAUSE_MS");
  if (text == nullptr) return;
  unsigned value = 0;
  const std::string_view view(text);
  const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
  if (error != std::errc{} || end != view.data() + view.size() || value > 10000) return;
  collision::detail::set_pause_after_slice(std::chrono::milliseconds(value));
}

}  // namespace collision_app
