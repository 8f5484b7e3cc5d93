// The library's one hook for tests: a pause every thread takes after each slice (and each piece of a census counted apart), so that a small
// run lasts long enough to be stopped mid-way. Not in the public headers: only the tests and the
// test builds of the programs (apps/test_seam.cpp) set it. It changes nothing but the timing.
#pragma once

#include <chrono>

namespace collision::detail {

// For every run_sweep that starts after the call, in this process; zero (the default) for none.
void set_pause_after_slice(std::chrono::milliseconds pause) noexcept;
std::chrono::milliseconds pause_after_slice() noexcept;

}  // namespace collision::detail
