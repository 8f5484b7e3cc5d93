// The team's figures as one line.
#include "team_figures.hpp"

#include <algorithm>
#include <cstdio>

namespace collision_mpi {

// Turns one rank's counters into averages and writes them to stderr in a single call; the counts
// cover what this rank saw, not a sum over the team.
void print_team_figures(const team_figures& seen, int rank, int ranks) {
  // At least 1, so a rank that ended no round divides by 1 rather than 0. Quiet rounds count too:
  // with 4 ranks, each adds 24 bytes of headers to the average, while the largest figure grows
  // only by change lists.
  const double rounds = static_cast<double>(std::max<std::uint64_t>(seen.rounds, 1));
  // A double, so that 7 slices in 2 messages print as 3.5.
  const double deals = static_cast<double>(std::max<std::uint64_t>(seen.deal_messages, 1));
  // Arguments must keep the order of the conversions; the casts make each counter match %llu
  // whatever type std::uint64_t is.
  std::fprintf(stderr,
               "team figures: rank %d of %d, slices swept here %llu, rounds %llu (quiet %llu), rounds per second %.1f, bytes received per "
               "round %.0f (largest %llu), bytes received per run %llu, bytes sent per run %llu, entries received "
               "%llu, deal messages %llu, slices per message %.1f (largest %llu), slices dealt to rank 0 %llu, planning %.3f s, seconds %.3f, idle after %.3f, starved %.3f, shares table %s\n",
               rank, ranks, static_cast<unsigned long long>(seen.slices_swept), static_cast<unsigned long long>(seen.rounds), static_cast<unsigned long long>(seen.quiet_rounds),
               seen.seconds > 0 ? static_cast<double>(seen.rounds) / seen.seconds : 0.0,
               static_cast<double>(seen.round_bytes_received) / rounds,
               static_cast<unsigned long long>(seen.largest_round_received),
               static_cast<unsigned long long>(seen.round_bytes_received),
               static_cast<unsigned long long>(seen.round_bytes_sent),
               static_cast<unsigned long long>(seen.entries_received),
               static_cast<unsigned long long>(seen.deal_messages),
               static_cast<double>(seen.slices_dealt_by_message) / deals,
               static_cast<unsigned long long>(seen.largest_deal),
               static_cast<unsigned long long>(seen.slices_dealt_to_self), seen.planning_seconds, seen.seconds, seen.idle_after,
               seen.starved_seconds, seen.shares_table ? "yes" : "no");
}

}  // namespace collision_mpi
