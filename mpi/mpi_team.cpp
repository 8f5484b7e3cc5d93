// The MPI team: its start, and each turn's dealing and rounds, composed from their chapters.
#include "mpi_team.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "collision/sweep.hpp"
#include "sleeping_wait.hpp"

namespace collision_mpi {
namespace {

// Rank 0's environment decides for every rank whether the ranks of a machine share memory.
bool memory_shared(MPI_Comm comm) {
  const char* share = std::getenv("COLLISION_SWEEP_MPI_SHARE_MEMORY");
  int share_memory = share == nullptr || std::string_view(share) != "0" ? 1 : 0;
  MPI_Bcast(&share_memory, 1, MPI_INT, 0, comm);
  return share_memory != 0;
}

}  // namespace

// The communicators are freed by MPI_Finalize, which the program calls before the team goes.
mpi_team::mpi_team(MPI_Comm comm, unsigned threads) : comm_(comm), dealing_(comm, figures_), rounds_(comm, figures_) {
  MPI_Comm_rank(comm_, &rank_);
  MPI_Comm_size(comm_, &ranks_);
  const bool share_memory = memory_shared(comm_);
  MPI_Comm_split_type(comm_, MPI_COMM_TYPE_SHARED, rank_, MPI_INFO_NULL, &machine_comm_);
  int machine_ranks = 1;
  MPI_Comm_size(machine_comm_, &machine_ranks);
  machine_.emplace(machine_comm_, share_memory, machine_ranks < ranks_, threads);
}

std::uint64_t mpi_team::round_stamp() const {
  return owns_table() ? rounds_.started()
                      : std::atomic_ref<std::uint64_t>(*machine_->rounds_taken()).load(std::memory_order_seq_cst);
}

collision::team_start mpi_team::start(const collision::team_start& here) {
  started_ = true;
  figures_.shares_table = machine_->shares_table();
  // 1. The owners of tables. Every rank agrees whether rank 0 is alone or its machine's ranks, all
  //    of them, share its table (publish agreed on it across the machine): then rank 0 is the only
  //    owner, and no communicator of owners is made (each costs all the ranks a round of
  //    collectives).
  int machine_ranks = 1;
  MPI_Comm_size(machine_comm_, &machine_ranks);
  const bool one_owner = ranks_ == 1 || (machine_ranks == ranks_ && machine_->shares_table());
  if (one_owner) {
    owners_comm_ = MPI_COMM_SELF;
    owner_of_.assign(static_cast<std::size_t>(ranks_), 0);
  } else {
    MPI_Comm_split(comm_, owns_table() ? 0 : MPI_UNDEFINED, rank_, &owners_comm_);
  }
  rounds_.join(owners_comm_, owns_table(), machine_->shares_table() ? machine_->rounds_taken() : nullptr);
  // 2. The verdict is rank 0's (the lead alone reads and writes the checkpoint file, and so only
  //    its start can fail): one broadcast, which rank 0 sends and goes on from, so that no rank
  //    waits for another's start but for rank 0's, and its threads start first.
  int verdict[2] = {static_cast<int>(here.kind), static_cast<int>(here.message.size())};
  MPI_Bcast(verdict, 2, MPI_INT, 0, comm_);
  if (verdict[0] != static_cast<int>(collision::team_start::failure::none)) {
    std::string message = here.message;
    message.resize(static_cast<std::size_t>(verdict[1]));
    MPI_Bcast(message.data(), verdict[1], MPI_CHAR, 0, comm_);
    return {static_cast<collision::team_start::failure>(verdict[0]), message};
  }
  // 3. Rank 0 gathers each rank's owner (at a rank that shares a table, its machine's lowest
  //    rank), which it needs once it accepts lists, after the first round: it completes the
  //    gather then, and the others as the run ends.
  if (!one_owner) {
    int machine_lowest = 0;
    MPI_Group machine_group;
    MPI_Group world_group;
    MPI_Comm_group(machine_comm_, &machine_group);
    MPI_Comm_group(comm_, &world_group);
    MPI_Group_translate_ranks(machine_group, 1, &machine_lowest, world_group, &owner_here_);
    MPI_Group_free(&machine_group);
    MPI_Group_free(&world_group);
    if (owns_table()) owner_here_ = rank_;
    owner_of_.resize(static_cast<std::size_t>(ranks_));
    MPI_Igather(&owner_here_, 1, MPI_INT, owner_of_.data(), 1, MPI_INT, 0, comm_, &owners_request_);
  }
  return {};
}

std::uint64_t mpi_team::slices_in_hand(collision::team_desk& desk) const {
  return std::uint64_t{machine_->shares_table() ? machine_->planning_threads() : desk.threads()} + 1;
}

// This rank stops. Rank 0 saves at once what it has accepted: when another rank has died, the
// launcher ends every rank soon after it asks them to stop, and no round would end this one.
void mpi_team::stop_here(collision::team_desk& desk) {
  stopping_ = true;
  if (!lead()) return;
  if (const std::string failure = desk.save_checkpoint(); !failure.empty()) {
    std::fprintf(stderr, "collision_sweep_mpi: %s\n", failure.c_str());
  }
}

bool mpi_team::turn(collision::team_desk& desk) {
  if (run_over_) return true;
  // A fault here (a message that is not what the other side sends, no memory) leaves the ranks
  // out of step for good: the job ends, with nothing on standard output.
  try {
    if (rounds_.started() == 0) {
      first_turn_ = clock::now();
      figures_.planning_seconds = seconds(first_turn_ - made_);
      // The threads began just now: neither their pace nor their wait for slices counts the start.
      dealing_.start(first_turn_);
    }
    threads_ended_ = desk.threads_done();
    const std::uint64_t rounds_done_before = rounds_.done();
    if (desk.stopping() && !stopping_) stop_here(desk);
    dealing_.follow_pace(desk, clock::now());
    if (lead()) {
      dealing_.serve_asks(desk, stopping_);
      dealing_.deal_to_self(desk, stopping_, rounds_.owners() == 1, slices_in_hand(desk));
    } else {
      dealing_.ask_for_slices(desk, owns_table(), stopping_, slices_in_hand(desk), [this] { return round_stamp(); });
    }
    run_over_ = advance_round(desk);
    turns_since_round_ = rounds_.done() != rounds_done_before ? 0 : std::min(turns_since_round_ + 1, 16);
    // Every deal and ask was received before its rank could be idle, and so before the end.
    if (run_over_) {
      dealing_.finish();
      MPI_Wait(&owners_request_, MPI_STATUS_IGNORE);
      figures_.seconds = seconds(clock::now() - first_turn_);
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "collision_sweep_mpi: rank %d: %s\n", rank_, error.what());
    std::fflush(stderr);
    MPI_Abort(comm_, 1);
  }
  return run_over_;
}

std::chrono::microseconds mpi_team::turn_interval() const noexcept {
  if (!threads_ended_) return std::chrono::microseconds(1000);
  return sleep_after_tests(turns_since_round_);
}

bool mpi_team::busy(collision::team_desk& desk) const {
  if (!desk.threads_done()) return true;
  if (lead()) return !dealing_.deal_closed();
  // A list stamped with a round this rank has not started is accepted after that round at the
  // earliest: the run must not end before it.
  return !(dealing_.deal_closed() || stopping_) || dealing_.asking() || !dealing_.listed_all() ||
         dealing_.latest_stamp() > rounds_.started();
}

bool mpi_team::advance_round(collision::team_desk& desk) {
  if (!rounds_.under_way()) {
    const bool idle_here = !busy(desk);
    if (idle_here && figures_.idle_after == 0) figures_.idle_after = seconds(clock::now() - first_turn_);
    // Rounds keep their distance while this rank's threads sweep. Once they have ended, the rank
    // waits on rounds alone (for the one its last list was stamped with, then for the last): it
    // starts each as soon as the one before ends, and the busy ranks set the pace.
    if (!idle_here && !threads_ended_ && !rounds_.due(clock::now())) return false;
    // Taken now, after the round began (see deal_exchange.hpp).
    rounds_.begin(desk, !idle_here, stopping_);
  }
  if (!rounds_.headers_heard()) return false;
  if (rounds_.stop_told() && !stopping_) {
    desk.stop();
    stop_here(desk);
  }
  const bool over = rounds_.finish(desk);
  if (lead()) {
    // A rank's lists stamped with a completed round or earlier may be accepted once a round from
    // then on took all of its owner's changes.
    MPI_Wait(&owners_request_, MPI_STATUS_IGNORE);
    dealing_.accept_lists(desk, [&](int rank, std::uint64_t stamp) {
      return stamp < rounds_.last_round_taking_all(static_cast<std::size_t>(owner_of_[static_cast<std::size_t>(rank)]));
    });
  }
  return over;
}

unsigned default_threads(MPI_Comm comm) {
  MPI_Comm node;
  MPI_Comm_split_type(comm, MPI_COMM_TYPE_SHARED, 0, MPI_INFO_NULL, &node);
  int node_ranks = 1;
  MPI_Comm_size(node, &node_ranks);
  cpu_set_t mine;
  CPU_ZERO(&mine);
  sched_getaffinity(0, sizeof mine, &mine);
  std::vector<cpu_set_t> masks(static_cast<std::size_t>(node_ranks));
  MPI_Allgather(&mine, sizeof mine, MPI_BYTE, masks.data(), sizeof mine, MPI_BYTE, node);
  MPI_Comm_free(&node);
  const auto sharing = std::count_if(masks.begin(), masks.end(),
                                     [&](const cpu_set_t& m) { return CPU_EQUAL(&m, &mine); });
  return std::max(1u, collision::usable_cpu_count() / static_cast<unsigned>(std::max<std::ptrdiff_t>(1, sharing)));
}

}  // namespace collision_mpi
