// The sleeping wait for an MPI request.
#include "sleeping_wait.hpp"

#include <algorithm>
#include <thread>

namespace collision_mpi {

void wait_sleeping(MPI_Request& request) {
  // The sleeps grow to a longest one: a short wait costs little latency, and a long one (the
  // lines of a bfloat16 run take seconds to write) wakes each waiting rank far less often.
  auto sleep = first_test_sleep;
  for (int done = 0;;) {
    MPI_Test(&request, &done, MPI_STATUS_IGNORE);
    if (done != 0) return;
    std::this_thread::sleep_for(sleep);
    sleep = std::min(2 * sleep, longest_test_sleep);
  }
}

}  // namespace collision_mpi
