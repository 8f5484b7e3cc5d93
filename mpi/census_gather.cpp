// The census counted apart, gathered over MPI: each rank's share of it, as tally bytes, to rank 0.
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "mpi_team.hpp"
#include "sleeping_wait.hpp"

namespace collision_mpi {

// Two collectives on the team's communicator, made by every rank once, from the thread that
// called run_sweep: the sizes, then the bytes. A rank's share of the census is a few bytes per
// stretch of the profile and per count held (tens of MB at most at 2^24), within an int. The
// waits sleep between tests, as the team's other collectives do, so that no rank spins a core
// while the others still count.
std::vector<std::vector<std::uint8_t>> mpi_team::gather_census(std::vector<std::uint8_t> bytes) {
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw std::length_error("a census share too large to send");
  }
  const int size = static_cast<int>(bytes.size());
  std::vector<int> sizes(rank_ == 0 ? ranks_ : 0);
  MPI_Request request;
  MPI_Igather(&size, 1, MPI_INT, sizes.data(), 1, MPI_INT, 0, comm_, &request);
  wait_sleeping(request);
  std::vector<int> offsets(sizes.size());
  std::size_t total = 0;
  for (std::size_t r = 0; r < sizes.size(); ++r) {
    offsets[r] = static_cast<int>(total);
    total += static_cast<std::size_t>(sizes[r]);
    if (total > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
      throw std::length_error("the census shares are too large to gather");
    }
  }
  std::vector<std::uint8_t> all(total);
  MPI_Igatherv(bytes.data(), size, MPI_BYTE, all.data(), sizes.data(), offsets.data(), MPI_BYTE, 0, comm_, &request);
  wait_sleeping(request);
  std::vector<std::vector<std::uint8_t>> shares;
  for (std::size_t r = 0; r < sizes.size(); ++r) {
    shares.emplace_back(all.begin() + offsets[r], all.begin() + offsets[r] + sizes[r]);
  }
  return shares;
}

}  // namespace collision_mpi
