// The processes of an MPI communicator as one sweep's team, composed of its chapters.
//
// The chapters: the machine's shared blocks (machine_control.hpp), the dealing (dealing.hpp,
// deal_exchange.hpp), the rounds of table exchange (table_rounds.hpp), and the figures
// (team_figures.hpp). The protocol as a whole, and the words it uses, are in docs/design.md.
#pragma once

#include <mpi.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "collision/sweep_team.hpp"
#include "deal_exchange.hpp"
#include "machine_control.hpp"
#include "table_rounds.hpp"
#include "team_figures.hpp"

namespace collision_mpi {

// Every MPI call is made from the thread that calls run_sweep (MPI_THREAD_FUNNELED is enough).
//
// The owner of a table is the rank that takes its changes and exchanges them in rounds: the
// lowest rank of a machine whose ranks share one table, or every rank that has a table of its
// own. Only owners ask rank 0 for slices. A rank is busy until its threads have ended, no slice
// will come (nothing is left, or it is stopping), rank 0 has answered its last ask (which listed
// its last slices), and it has started the round its last list was stamped with (an owner may be
// a round ahead of the others of its machine). The first round in which no rank is busy and none
// had a change ends the run at every rank at once: every list was heard by rank 0 before the
// round, and stamped with it or an earlier one, and every table entry is in its minimum.
class mpi_team final : public collision::sweep_team {
 public:
  // `threads`: this rank's threads, which its machine's maker plans with.
  mpi_team(MPI_Comm comm, unsigned threads);
  mpi_team(const mpi_team&) = delete;
  mpi_team& operator=(const mpi_team&) = delete;

  bool lead() const noexcept override { return rank_ == 0; }
  // Without a control block (none could be had, or sharing is off) the ranks of a machine share
  // nothing: each plans alone at once, with its own threads.
  collision::machine_share* machine() noexcept override { return machine_->linked() ? &*machine_ : nullptr; }
  bool alone() const noexcept override { return ranks_ == 1; }
  collision::team_start start(const collision::team_start& here) override;
  // Whether this rank has come to the start: a failure before it is this rank's alone, and the
  // others wait for it in the start's collectives.
  bool started() const noexcept { return started_; }
  bool turn(collision::team_desk& desk) override;
  // Every millisecond while this rank's threads sweep; once they have ended, the rank has only
  // the team's messages to follow, and the end of the run waits on its tests of the last rounds'
  // collectives: from first_test_sleep after each round ends, doubling to longest_test_sleep.
  std::chrono::microseconds turn_interval() const noexcept override;
  // The census counted apart: every rank counts its share, rank 0 gathers them (census_gather.cpp).
  std::pair<std::size_t, std::size_t> census_share() const noexcept override {
    return {static_cast<std::size_t>(rank_), static_cast<std::size_t>(ranks_)};
  }
  std::vector<std::vector<std::uint8_t>> gather_census(std::vector<std::uint8_t> bytes) override;

  // What the team sent and did so far, as this rank saw it.
  const team_figures& seen() const noexcept { return figures_; }

  // Waits for a request that the machine's maker joins after work of its own (at rank 0, the
  // lines: the program's last barrier). The others sleep until it arrives.
  void wait_for_maker(MPI_Request& request) { machine_->wait_for_maker(request); }

 private:
  using clock = std::chrono::steady_clock;
  // Whether this rank takes and sends its table's changes (see above).
  bool owns_table() const noexcept { return !machine_->shares_table() || machine_->maker(); }
  // The round this rank's lists are stamped with (see deal_exchange.hpp).
  std::uint64_t round_stamp() const;
  // The slices this rank's queue keeps in hand: one for every thread that takes from it (the
  // machine's, when its ranks share the queue) and one more.
  std::uint64_t slices_in_hand(collision::team_desk& desk) const;
  bool busy(collision::team_desk& desk) const;
  void stop_here(collision::team_desk& desk);
  // Starts, follows and ends the rounds; returns true once a round found no rank busy.
  bool advance_round(collision::team_desk& desk);

  MPI_Comm comm_;
  int rank_ = 0;
  int ranks_ = 1;
  MPI_Comm machine_comm_ = MPI_COMM_NULL;  // this rank's machine
  std::optional<machine_control> machine_;
  MPI_Comm owners_comm_ = MPI_COMM_NULL;   // the owners of tables, rank 0 first
  std::vector<int> owner_of_;              // rank 0: per rank, its table's owner
  int owner_here_ = 0;                     // this rank's, as gathered
  MPI_Request owners_request_ = MPI_REQUEST_NULL;
  bool started_ = false;
  bool stopping_ = false;  // this rank stops: asked to, failed, or told by a round
  bool run_over_ = false;
  team_figures figures_;
  deal_exchange dealing_;
  table_rounds rounds_;
  clock::time_point made_ = clock::now();
  clock::time_point first_turn_{};
  bool threads_ended_ = false;  // at the last turn
  int turns_since_round_ = 0;   // turns since the last round ended here
};

// Threads for this rank when none are asked for: the CPUs it may use, shared among the ranks
// of this machine that may use the same CPUs (ranks bound to their own cores keep theirs).
unsigned default_threads(MPI_Comm comm);

}  // namespace collision_mpi
