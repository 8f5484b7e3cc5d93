// The rounds in which the ranks exchange their tables' changes.
//
// Every rank takes part in the same sequence of rounds. In each, one all-gather brings every
// rank's header: busy, stopping, and its number of changes, the entries its table took from its
// machine's threads since the last round (record_table marks them; only the owners of tables have
// any). When some rank has changes, they are merged up a binomial tree of the owners to rank 0,
// each hop keeping the earliest entry of every count, and rank 0 broadcasts the merged list to
// the owners; every owner lowers its table by it. Lists travel as runs of consecutive counts
// (change_runs.hpp). So a quiet round is the all-gather alone, 8 bytes from each rank; a busy one
// moves each count changed anywhere once per hop and once in the broadcast, never a dense window,
// and no rank receives more than its children's lists and the broadcast. An entry a rank lowers
// is lower than every entry it has heard of (its table holds those), so it is sent by the ranks
// that found it alone. A stale table only prunes less, so the timing of rounds never changes the
// result.
//
// An owner takes at most most_changes_per_round changes for a round, those of its lowest counts,
// and says when some were left (rank 0 accepts lists of finished slices only after a round that
// took all of their owner's changes). The first round in which no rank is busy and none had a
// change ends the run at every rank at once.
#pragma once

#include <mpi.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "collision/sweep_team.hpp"
#include "team_figures.hpp"

namespace collision_mpi {

// The most entries a rank takes for one round (16 bytes each while merged): a table that fills
// faster than rounds go, as in bfloat16, is sent in rounds of bounded size and memory, from its
// lowest counts up.
inline constexpr std::uint64_t most_changes_per_round = std::uint64_t{1} << 20;
// Rounds are at least this far apart while a rank is busy, and at least twice as far as this
// rank's own work in the last one took (taking, encoding and merging changes; not the time it
// waited for the others, which would feed on itself).
inline constexpr std::chrono::milliseconds round_interval{5};

class table_rounds {
 public:
  using clock = std::chrono::steady_clock;

  // Every rank of `comm`; the figures are counted into `figures`.
  table_rounds(MPI_Comm comm, team_figures& figures);
  // At the start, before the first round. `owners`: the communicator of the tables' owners, rank
  // 0 first (MPI_COMM_SELF where rank 0 is the only one), at an owner. `rounds_taken`: where the
  // owner tells the ranks that share its table which rounds' takes it began (null when it shares
  // none).
  void join(MPI_Comm owners, bool owner, std::uint64_t* rounds_taken);

  bool under_way() const noexcept { return under_way_; }
  // Whether the next round is due: round_interval after the last one, or later after a busy one.
  bool due(clock::time_point now) const noexcept { return now >= next_round_; }
  std::uint64_t started() const noexcept { return started_; }
  std::uint64_t done() const noexcept { return done_; }
  // The owners of tables, rank 0 among them.
  int owners() const noexcept { return owner_count_; }

  // Begins a round: an owner takes its changes (rank 0's first round, its whole table, which a
  // checkpoint file may have filled, when other owners exist), and every rank sends its header.
  void begin(collision::team_desk& desk, bool busy, bool stopping);
  // Whether every rank's header of the round under way has come.
  bool headers_heard();
  // Whether some rank's header said it stops (once headers_heard()).
  bool stop_told() const noexcept;
  // Exchanges the round's changes, when some rank had any, and ends the round; returns whether
  // the run is over: no rank was busy and none had a change.
  bool finish(collision::team_desk& desk);
  // Rank 0, between rounds: the rounds done when a round last took every change of `rank`.
  std::uint64_t last_round_taking_all(std::size_t rank) const { return last_round_taking_all_[rank]; }

 private:
  // Merges the owners' changes up the tree into merged_ (at rank 0, everyone's).
  void reduce_changes();

  MPI_Comm comm_;
  int rank_ = 0;
  int ranks_ = 1;
  team_figures& figures_;
  MPI_Comm owners_comm_ = MPI_COMM_NULL;
  bool owner_ = true;
  int tree_rank_ = 0;  // in owners_comm_, at an owner
  int owner_count_ = 1;
  std::uint64_t* rounds_taken_ = nullptr;

  bool under_way_ = false;
  std::uint64_t started_ = 0;
  std::uint64_t done_ = 0;
  MPI_Request request_ = MPI_REQUEST_NULL;
  std::uint64_t header_out_ = 0;
  std::vector<std::uint64_t> headers_in_;  // one word per rank
  std::vector<std::uint64_t> last_round_taking_all_;
  std::vector<collision::table_change> own_changes_;  // counts descending, as taken
  std::vector<collision::table_change> merged_;  // this rank's subtree's, then everyone's; ascending
  std::vector<collision::table_change> incoming_;
  std::vector<collision::table_change> scratch_;
  std::vector<std::uint64_t> send_words_;  // to this rank's parent in the tree, as runs
  std::vector<std::uint64_t> receive_words_;
  std::uint64_t union_length_ = 0;  // words of the broadcast
  std::vector<std::uint64_t> union_words_;
  clock::duration work_{};  // this rank's own work in the round under way
  clock::time_point next_round_ = clock::now();
};

}  // namespace collision_mpi
