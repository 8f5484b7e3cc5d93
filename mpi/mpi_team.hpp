// The processes of an MPI communicator as one sweep's team: rank 0 leads and deals the slices on
// request, in batches sized by their pace and cost; the ranks on one machine share one plan and
// one table in shared memory; in rounds, the table entries each machine's ranks found since the
// last round are merged to rank 0 and sent back to every machine.
#pragma once

#include <mpi.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "collision/sweep_team.hpp"

namespace collision_mpi {

// Every MPI call is made from the thread that calls run_sweep (MPI_THREAD_FUNNELED is enough).
//
// Dealing. Each taker keeps queued ahead of the threads that take from its queue (its machine's,
// when they share one) the slices they would sweep in a few milliseconds at their recent pace,
// plus the time an answer takes to come back, and at least one slice per thread and one more: so
// those threads never wait for an answer while slices remain. A rank that shares its taker's queue
// asks for no slices; its asks only list what it finished.
// Pace and queue are weighed in estimated pairs (team_desk::slice_cost, which rank 0 sends with
// each slice it deals). A rank asks for the cost it lacks; rank 0 answers with the next slices
// of the plan up to that cost, many light slices in one message, and a slice heavier than what
// was asked alone (and first: the plan orders the slices of each group heaviest first). A rank
// lists in the same message the slices it has finished since its last list (in a census run, at
// most every 100 ms). Rank 0 deals to itself the same way, without messages.
//
// Machines. The ranks that share a machine (MPI_COMM_TYPE_SHARED) share memory: the lowest of
// them plans the run with the threads of all of them, which sleep meanwhile (on a word of the
// machine's control block that the maker raises when it is done; so too while rank 0 writes the
// lines at the end), and makes the shared blocks (POSIX shared memory, unlinked once every rank
// has mapped them). It lists them in the control block, and the others say there whether they
// could map them: the machine's start takes no MPI call. One table per machine then takes every
// offer of its ranks at once, and only the machine's lowest rank, its taker, sends and receives
// the table's changes in rounds. A machine whose blocks cannot be made (or any, with
// COLLISION_SWEEP_MPI_SHARE_MEMORY=0 in rank 0's environment, as for tests of what crosses
// machines) gives each of its ranks a plan and a table of its own, made by each: each is then a
// taker.
//
// Rounds. Every rank takes part in the same sequence of rounds. In each, one all-gather brings
// every rank's (busy, stopping, number of changes): the entries its table took from its
// machine's threads since the last round (record_table marks them; only takers have any). When
// some rank has changes, they are merged up a binomial tree of the takers to rank 0, each hop
// keeping the earliest entry of every count, and rank 0 broadcasts the merged list to the
// takers; every taker lowers its table by it. Lists travel as runs of consecutive counts. So a
// quiet round is the all-gather alone, 8 bytes from each rank; a busy one moves each count
// changed anywhere once per hop and once in the broadcast, never a dense window, and no rank
// receives more than its children's lists and the broadcast. An entry a rank lowers is lower than
// every entry it has heard of (its table holds those), so it is sent by the ranks that found it
// alone. A stale table only prunes less, so the timing of rounds never changes the result.
//
// Why rank 0 may mark another rank's slice finished only after a round. The rank lists a slice
// only after its threads finished it, and so after its offers are in its own table and marked.
// The ask carries a round s whose take from that table comes later still, and so holds every
// marked entry not sent before: at a taker, the rounds it had started; at another rank, the
// rounds whose take its taker had begun, read from their shared memory after the list (the taker
// writes it before each take; both sequentially consistent, as the marks are).
// Rank 0 completes round s only after merging every rank's part into its table; so then the
// slice's offers (or earlier pairs) are in rank 0's table, and a checkpoint file that marks the
// slice holds them.
//
// A census run sends with each list the census of every slice the rank has listed so far, taken
// together with the list; rank 0 keeps, per rank, the one that goes with the slices it accepted.
//
// A taker takes at most so many changes for a round, those of its lowest counts, and says when
// some were left; rank 0 accepts the lists of its machine's ranks only after a round that took
// all of them.
//
// The end. A rank is busy until its threads have ended, no slice will come (nothing is left, or
// it is stopping), rank 0 has answered its last ask (which listed its last slices), and it has
// started the round its last list was stamped with (a taker may be a round ahead of the others
// of its machine). The first round in which no rank is busy and none had a change ends the run
// at every rank at once: every list was heard by rank 0 before the round, and stamped with it or
// an earlier one, and every table entry is in its minimum.
class mpi_team final : public collision::sweep_team, private collision::machine_share {
 public:
  // `threads`: this rank's threads, which its machine's maker plans with.
  mpi_team(MPI_Comm comm, unsigned threads);
  ~mpi_team() override;
  mpi_team(const mpi_team&) = delete;
  mpi_team& operator=(const mpi_team&) = delete;

  bool lead() const noexcept override { return rank_ == 0; }
  // Without a control block (none could be had, or sharing is off) the ranks of a machine share
  // nothing: each plans alone at once, with its own threads.
  collision::machine_share* machine() noexcept override {
    return machine_ranks_ > 1 && !control_.bytes.empty() ? this : nullptr;
  }
  bool alone() const noexcept override { return ranks_ == 1; }
  collision::team_start start(const collision::team_start& here) override;
  // Whether this rank has come to the start: a failure before it is this rank's alone, and the
  // others wait for it in the start's collectives.
  bool started() const noexcept { return started_; }
  bool turn(collision::team_desk& desk) override;
  // Every millisecond while this rank's threads sweep; once they have ended, the rank has only
  // the team's messages to follow, and the end of the run waits on its tests of the last rounds'
  // collectives (each hop of one waits for a rank's next test): from 50 us after each round
  // ends, doubling to 500 us, as in wait_softly.
  std::chrono::microseconds turn_interval() const noexcept override;

  // What the team sent and did so far, as this rank saw it (at rank 0, the whole run's dealing).
  struct figures {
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
    double planning_seconds = 0;             // from this team's making to its first turn
    double idle_after = 0;                   // seconds to the first round this rank was idle
    double starved_seconds = 0;              // turns that found this rank's queue empty, threads running
    bool shares_table = false;               // with the other ranks of its machine
  };
  const figures& seen() const noexcept { return figures_; }

  // Waits for a request that the machine's maker joins after work of its own (at rank 0, the
  // lines: the program's last barrier). The others sleep until it arrives, then wait softly.
  void wait_for_maker(MPI_Request& request);

 private:
  using clock = std::chrono::steady_clock;
  // machine_share
  bool maker() const noexcept override { return machine_rank_ == 0; }
  unsigned planning_threads() const noexcept override { return machine_threads_; }
  bool members_elsewhere() const noexcept override { return machine_ranks_ < ranks_; }
  collision::shared_block make_block(std::size_t bytes) override;
  std::vector<collision::shared_block> publish(bool complete) override;
  // The round this rank's lists are stamped with (see the header's argument).
  std::uint64_t round_stamp() const;
  // Whether this rank shares its machine's table (publish made the blocks), and in the control
  // block the rounds whose take its taker began.
  bool shares_table() const noexcept { return figures_.shares_table; }
  std::atomic_ref<std::uint64_t> rounds_taken() const noexcept {
    return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(control_.bytes.data()));
  }

  void serve_asks(collision::team_desk& desk);
  void deal_to_self(collision::team_desk& desk);
  void ask_for_slices(collision::team_desk& desk);
  void receive_deal(collision::team_desk& desk);
  void follow_pace(collision::team_desk& desk);
  // What a rank asks for: at least `least` slices, and up to `most` of them; one estimated to
  // cost more than `cost` goes alone.
  struct wanted {
    double cost = 0;
    std::uint64_t least = 0;
    std::uint64_t most = 0;
  };
  wanted queue_lacks(collision::team_desk& desk, clock::duration answer_time) const;
  // Appends to `slices` and `costs` the next slices of the plan, as asked.
  void deal_from_plan(collision::team_desk& desk, wanted asked, std::vector<std::uint64_t>& slices,
                      std::vector<double>& costs);
  bool busy(collision::team_desk& desk) const;
  void stop_here(collision::team_desk& desk);
  bool advance_round(collision::team_desk& desk);
  void reduce_changes();
  bool end_round(collision::team_desk& desk, clock::duration work);

  MPI_Comm comm_;
  int rank_ = 0;
  int ranks_ = 1;
  // This rank's machine, and whether its ranks may share memory.
  MPI_Comm machine_comm_ = MPI_COMM_NULL;
  int machine_rank_ = 0;
  int machine_ranks_ = 1;
  unsigned machine_threads_ = 1;
  struct made_block;
  std::vector<std::shared_ptr<made_block>> blocks_made_;  // the maker's, until published
  // Shared with the machine's ranks (when they may share memory and all could map it): the
  // rounds whose take its taker began, the maker's arrivals (publish, wait_for_maker), and what
  // publish exchanges.
  collision::shared_block control_;
  std::uint32_t maker_arrivals_seen_ = 0;
  std::uint32_t* control_word(std::size_t offset) const noexcept;
  // The maker arrives: raises its word of the control block and wakes the others. They wait for
  // the next arrival they have not seen.
  void raise_arrivals();
  void await_arrival();
  // Reads the maker's arrivals into `arrivals`; whether they hold one this rank had not seen,
  // which it has seen from now on.
  bool take_new_arrival(std::uint32_t& arrivals);
  bool taker_ = true;                       // takes and receives its table's changes in rounds
  MPI_Comm rounds_comm_ = MPI_COMM_NULL;    // the takers, rank 0 first
  int tree_rank_ = 0;                       // in rounds_comm_, at a taker
  int tree_ranks_ = 1;
  std::vector<int> taker_of_;               // rank 0: per rank, its taker's rank
  int taker_here_ = 0;                      // this rank's, as gathered
  MPI_Request takers_request_ = MPI_REQUEST_NULL;
  bool started_ = false;
  bool stopping_ = false;  // this rank stops: asked to, failed, or told by a round
  figures figures_;
  clock::time_point made_ = clock::now();
  clock::time_point first_turn_{};
  clock::time_point last_turn_ = clock::now();
  bool threads_ended_ = false;   // at the last turn
  int turns_since_round_ = 0;    // turns since the last round ended here

  // This rank's queue as the team dealt it: the costs of the slices not yet taken, oldest first,
  // and the pace at which its threads take them, in estimated pairs per second.
  std::deque<double> queued_costs_;
  double queued_cost_ = 0;
  double cost_pace_ = 0;   // estimated pairs per second
  double slice_pace_ = 0;  // slices per second
  double taken_cost_ = 0;  // since the last sample
  std::uint64_t taken_slices_ = 0;
  clock::time_point last_sample_ = clock::now();

  // Rank 0: the slices still to deal.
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
  struct deal_in_flight {
    MPI_Request request;
    std::vector<std::uint64_t> words;
  };
  std::deque<deal_in_flight> deals_in_flight_;

  // The other ranks: the ask in flight, the slices finished and not yet reported.
  bool asking_ = false;
  bool deal_closed_ = false;
  clock::time_point asked_at_{};
  clock::duration answer_time_{};  // of the last ask, from its send to its answer
  std::vector<std::uint64_t> ask_message_;
  MPI_Request ask_request_ = MPI_REQUEST_NULL;
  std::vector<std::uint64_t> deal_message_;
  bool listed_all_ = false;  // the last list is sent: the threads have ended
  std::uint64_t latest_stamp_ = 0;  // of the lists sent
  clock::time_point last_report_ = clock::now();

  // Rounds.
  enum class round_phase { idle, header };
  round_phase phase_ = round_phase::idle;
  std::uint64_t rounds_started_ = 0;
  std::uint64_t rounds_done_ = 0;
  MPI_Request round_request_ = MPI_REQUEST_NULL;
  std::uint64_t header_out_ = 0;
  std::vector<std::uint64_t> headers_in_;  // one word per rank
  std::uint64_t round_changes_ = 0;        // entries changed anywhere, in the round under way
  std::vector<std::uint64_t> last_round_taking_all_;  // rank 0: per rank, rounds done when one last took all
  std::vector<collision::table_change> own_changes_;  // counts descending, as taken
  std::vector<collision::table_change> merged_;  // this rank's subtree's, then everyone's; ascending
  std::vector<collision::table_change> incoming_;
  std::vector<collision::table_change> scratch_;
  std::vector<std::uint64_t> send_words_;  // to this rank's parent in the tree, as runs
  std::vector<std::uint64_t> receive_words_;
  std::uint64_t union_length_ = 0;        // words of the broadcast
  std::vector<std::uint64_t> union_words_;
  clock::duration round_work_{};  // this rank's own work in the round under way
  clock::time_point next_round_ = clock::now();
  bool over_ = false;
};

// Waits for a request without holding a core (Open MPI's own waits poll it, yielding at most),
// testing it at intervals that grow from 50 us to 500 us: for the steps of the start and the
// end, and the waits of ranks that have no control block to sleep on.
void wait_softly(MPI_Request& request);

// Threads for this rank when none are asked for: the CPUs it may use, shared among the ranks
// of this machine that may use the same CPUs (ranks bound to their own cores keep theirs).
unsigned default_threads(MPI_Comm comm);

}  // namespace collision_mpi
