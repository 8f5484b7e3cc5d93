// The processes of an MPI communicator as one sweep's team: rank 0 leads and deals the slices on
// request; every rank exchanges its table of earliest pairs in rounds of non-blocking all-reduces.
#pragma once

#include <mpi.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "collision/sweep_team.hpp"

namespace collision_mpi {

// Every MPI call is made from the thread that calls run_sweep (MPI_THREAD_FUNNELED is enough).
//
// Dealing. A rank asks rank 0 for slices when its queue runs short, and lists in the same
// message the slices it has finished since its last list (in a census run, at most every 100 ms).
// Rank 0 answers from the plan order, and says when nothing is left; so a fast rank takes more.
//
// Rounds. Every rank takes part in the same sequence of rounds; in each, one all-reduce takes the
// maximum of (highest count, busy, stopping) over the ranks, and a second the minimum of the
// table entries that changed, which each rank merges into its own table. A stale table only
// prunes less, so the timing of rounds never changes the result.
//
// Why rank 0 may mark another rank's slice finished only after a round. The rank lists a slice
// only after its threads finished it, and so after its offers are in its own table. The ask
// carries the number of rounds the rank had started when it sent it, s: the rank's part of round
// s is read from its table later still, so once round s has completed at rank 0, the slice's
// offers are in rank 0's table, and a checkpoint file that marks the slice holds them.
//
// A census run sends with each list the census of every slice the rank has listed so far, taken
// together with the list; rank 0 keeps, per rank, the one that goes with the slices it accepted.
//
// The end. A rank is busy until its threads have ended, no slice will come (nothing is left, or
// it is stopping), and rank 0 has answered its last ask (which listed its last slices). The first
// round in which no rank is busy ends the run at every rank at once: every list was heard by
// rank 0 before the round, and every table entry is in its minimum.
class mpi_team final : public collision::sweep_team {
 public:
  explicit mpi_team(MPI_Comm comm);
  ~mpi_team() override;
  mpi_team(const mpi_team&) = delete;
  mpi_team& operator=(const mpi_team&) = delete;

  bool lead() const noexcept override { return rank_ == 0; }
  collision::team_start start(const collision::team_start& here) override;
  bool turn(collision::team_desk& desk) override;

 private:
  using clock = std::chrono::steady_clock;
  void serve_asks();
  void deal_to_self(collision::team_desk& desk);
  void ask_for_slices(collision::team_desk& desk);
  bool busy(collision::team_desk& desk) const;
  void follow_pace(collision::team_desk& desk);
  bool advance_round(collision::team_desk& desk);

  MPI_Comm comm_;
  int rank_ = 0;
  int ranks_ = 1;
  // The pace of this rank's threads: the slices queued after the last turn, and taken per turn
  // lately.
  std::size_t queued_after_turn_ = 0;
  double taken_per_turn_ = 0;
  bool stopping_ = false;   // this rank stops: asked to, failed, or told by a round

  // Rank 0: the slices still to deal, and the slices other ranks reported, with the round after
  // which they may be accepted.
  std::vector<std::uint64_t> to_deal_;
  std::size_t dealt_ = 0;
  bool dealing_ready_ = false;
  struct heard_list {
    int rank;
    std::uint64_t round;
    std::vector<collision::finished_slice> slices;
    std::vector<std::uint8_t> census;  // of every slice the rank has listed, these included
  };
  std::vector<heard_list> heard_;

  // The other ranks: the ask in flight, the slices finished and not yet reported.
  bool asking_ = false;
  bool deal_closed_ = false;
  MPI_Request deal_request_ = MPI_REQUEST_NULL;
  std::vector<std::uint64_t> ask_message_;
  std::vector<std::uint64_t> deal_message_;
  bool listed_all_ = false;  // the last list is sent: the threads have ended
  clock::time_point last_report_ = clock::now();

  // Rounds.
  enum class round_phase { idle, header, table };
  round_phase phase_ = round_phase::idle;
  std::uint64_t rounds_started_ = 0;
  std::uint64_t rounds_done_ = 0;
  MPI_Request round_request_ = MPI_REQUEST_NULL;
  std::uint64_t header_out_[4] = {};
  std::uint64_t header_in_[4] = {};
  std::vector<std::uint64_t> table_out_;  // this rank's entries, counts 1 up
  std::vector<std::uint64_t> agreed_;     // the minimum over the ranks after the last round
  std::uint64_t window_first_ = 1;        // the counts exchanged in this round, from here up
  std::vector<std::uint64_t> window_in_;
  clock::duration round_work_{};  // this rank's own work in the round under way
  clock::time_point next_round_ = clock::now();
  bool over_ = false;
};

// Threads for this rank when none are asked for: the CPUs it may use, shared among the ranks
// of this machine that may use the same CPUs (ranks bound to their own cores keep theirs).
unsigned default_threads(MPI_Comm comm);

}  // namespace collision_mpi
