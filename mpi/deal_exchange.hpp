// The asks and deals between the ranks and rank 0, and the lists of finished slices they carry.
//
// Each owner of a queue asks for the slices it lacks (dealing.hpp) and lists those its threads
// finished; rank 0 answers from the plan and keeps the lists until a round lets it accept them.
//
// A rank lists in each ask the slices finished since its last list (in a census run, at most
// every report_interval, with the census of every slice it has listed so far, taken together
// with the list); a rank that shares its owner's queue asks for no slices, and its asks only
// list. Asks and deals are sent without blocking: the other side may be in a round, waiting on
// this one. Rank 0 deals to itself the same way, without messages; the only owner of a run (one
// rank, or one machine whose ranks share its queue) deals itself the whole plan at once.
//
// Why rank 0 may count another rank's slice finished only after a round. The rank lists a slice
// only after its threads finished it, and so after its offers are in its own table and marked.
// The ask carries a round stamp whose take from that table comes later still, and so holds every
// marked entry not sent before: at an owner, the rounds it had started; at another rank, the
// rounds whose take its owner had begun, read from their shared memory after the list (the owner
// writes it before each take; both sequentially consistent, as the marks are). Rank 0 completes
// a round only after merging every rank's part into its table; so once the round the stamp
// names, or a later one, has taken all of the owner's changes, the slice's offers (or earlier
// pairs) are in rank 0's table, and a checkpoint file that marks the slice holds them. Lists of one rank arrive in
// the order it sent them, so each census accepted is the one that goes with every slice of that
// rank accepted so far.
#pragma once

#include <mpi.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "collision/sweep_team.hpp"
#include "dealing.hpp"
#include "team_figures.hpp"

namespace collision_mpi {

// A rank that keeps finding slices lists them at least this often, so that rank 0's progress and
// checkpoints keep up with it.
inline constexpr std::chrono::milliseconds report_interval{100};

class deal_exchange {
 public:
  using clock = std::chrono::steady_clock;

  // Every rank of `comm`; the figures are counted into `figures`.
  deal_exchange(MPI_Comm comm, team_figures& figures);

  // The threads start taking at `now`.
  void start(clock::time_point now) {
    pace_.start(now);
    last_turn_ = now;
  }
  // At every turn, first: what this rank's threads took from its queue since the last turn.
  void follow_pace(collision::team_desk& desk, clock::time_point now);
  // Whether no slice will be dealt to this rank's queue any more.
  bool deal_closed() const noexcept { return deal_closed_; }

  // Rank 0: answers every ask that has arrived.
  void serve_asks(collision::team_desk& desk, bool stopping);
  // Rank 0: keeps its own queue filled from the plan; `only_owner`: no other rank owns a queue.
  // `in_hand` as in queue_pace::lacks.
  void deal_to_self(collision::team_desk& desk, bool stopping, bool only_owner, std::uint64_t in_hand);
  // Rank 0: counts finished the slices of every list that `in_time(rank, stamp)` says a round has
  // made safe to accept (see above), and forgets those lists.
  void accept_lists(collision::team_desk& desk, const std::function<bool(int rank, std::uint64_t stamp)>& in_time);

  // The other ranks: receives the answer to the ask in flight, then asks again when the queue
  // (`owner`: this rank's own) lacks slices or a list is due. `round_stamp` is called after the
  // list is taken.
  void ask_for_slices(collision::team_desk& desk, bool owner, bool stopping, std::uint64_t in_hand,
                      const std::function<std::uint64_t()>& round_stamp);
  bool asking() const noexcept { return asking_; }
  // The last list is sent: the threads have ended with no slice to come.
  bool listed_all() const noexcept { return listed_all_; }
  // The latest stamp of the lists sent.
  std::uint64_t latest_stamp() const noexcept { return latest_stamp_; }

  // At the end of the run: waits until every deal and ask sent was received.
  void finish();

 private:
  // Rank 0: the plan's slices still to deal, from the desk at the first turn.
  void ready_plan(collision::team_desk& desk);
  // Receives the answer to this rank's ask, if it has come.
  void receive_deal(collision::team_desk& desk, bool owner);

  MPI_Comm comm_;
  int ranks_ = 1;
  team_figures& figures_;
  queue_pace pace_;
  clock::time_point last_turn_{};
  bool deal_closed_ = false;

  // Rank 0.
  bool plan_ready_ = false;
  plan_dealer plan_;
  struct heard_list {
    int rank;
    std::uint64_t stamp;
    std::vector<collision::finished_slice> slices;
    std::vector<std::uint8_t> census;
  };
  std::vector<heard_list> lists_to_accept_;
  struct deal_in_flight {
    MPI_Request request;
    std::vector<std::uint64_t> words;
  };
  std::deque<deal_in_flight> deals_in_flight_;

  // The other ranks.
  bool asking_ = false;
  clock::time_point asked_at_{};
  clock::duration answer_time_{};  // of the last ask, from its send to its answer
  std::vector<std::uint64_t> ask_words_;
  MPI_Request ask_request_ = MPI_REQUEST_NULL;
  std::vector<std::uint64_t> deal_words_;
  bool listed_all_ = false;
  std::uint64_t latest_stamp_ = 0;
  clock::time_point last_report_ = clock::now();
};

}  // namespace collision_mpi
