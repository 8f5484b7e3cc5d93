// Waiting for an MPI request without holding a core: tests between sleeps that grow.
#pragma once

#include <mpi.h>

#include <chrono>

namespace collision_mpi {

// The first and the longest sleep between two tests of a request. Not longer: each hop of a
// collective waits for a rank's next test, so its latency is the longest sleep times the depth
// of its tree.
inline constexpr std::chrono::microseconds first_test_sleep{50};
inline constexpr std::chrono::microseconds longest_test_sleep{500};

// The sleep after `tests` tests that found the request incomplete: first_test_sleep, doubling,
// up to longest_test_sleep.
constexpr std::chrono::microseconds sleep_after_tests(int tests) noexcept {
  const std::chrono::microseconds sleep = first_test_sleep * (1 << (tests < 4 ? tests : 4));
  return sleep < longest_test_sleep ? sleep : longest_test_sleep;
}

// Waits for a request, testing it with sleeps from first_test_sleep to longest_test_sleep in
// between (Open MPI's own waits poll it, yielding at most): for the steps of the start and the
// end, and the waits of ranks that have no control block to sleep on.
void wait_sleeping(MPI_Request& request);

}  // namespace collision_mpi
