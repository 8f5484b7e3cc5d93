// What the MPI team sent and did in a run, as one rank saw it, and its line on standard error.
#pragma once

#include <cstdint>

namespace collision_mpi {

// At rank 0, the dealing is the whole run's.
struct team_figures {
  std::uint64_t rounds = 0;
  std::uint64_t quiet_rounds = 0;          // no rank had changes
  std::uint64_t round_bytes_sent = 0;      // by this rank, both all-gathers
  std::uint64_t round_bytes_received = 0;  // from the other ranks
  std::uint64_t largest_round_received = 0;
  std::uint64_t entries_received = 0;
  std::uint64_t deal_messages = 0;         // answers to asks (rank 0)
  std::uint64_t slices_dealt_by_message = 0;
  std::uint64_t largest_deal = 0;
  std::uint64_t slices_dealt_to_self = 0;  // rank 0's own
  std::uint64_t slices_swept = 0;          // dealt to this rank
  double seconds = 0;                      // from the first turn to the last
  double planning_seconds = 0;             // from the team's making to its first turn
  double idle_after = 0;                   // seconds to the first round this rank was idle
  double starved_seconds = 0;              // turns that found this rank's queue empty, threads running
  bool shares_table = false;               // with the other ranks of its machine
};

// One line on standard error, for bench/mpi_scaling.sh, which reads its fields by name.
void print_team_figures(const team_figures& seen, int rank, int ranks);

}  // namespace collision_mpi
