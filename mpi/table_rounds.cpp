// The rounds: the all-gather of headers, the merge up the tree of owners, rank 0's broadcast.
#include "table_rounds.hpp"

#include <algorithm>
#include <atomic>
#include <climits>
#include <stdexcept>

#include "change_runs.hpp"

namespace collision_mpi {
namespace {

constexpr int reduce_tag = 3;

// A round's header, one word per rank: how many entries it changed, above three flags.
constexpr std::uint64_t busy_flag = 1;
constexpr std::uint64_t stopping_flag = 2;
constexpr std::uint64_t changes_left_flag = 4;  // the rank took only some of its changes
constexpr int header_flag_bits = 3;

}  // namespace

table_rounds::table_rounds(MPI_Comm comm, team_figures& figures) : comm_(comm), figures_(figures) {
  MPI_Comm_rank(comm_, &rank_);
  MPI_Comm_size(comm_, &ranks_);
  last_round_taking_all_.assign(static_cast<std::size_t>(ranks_), 0);
}

void table_rounds::join(MPI_Comm owners, bool owner, std::uint64_t* rounds_taken) {
  owners_comm_ = owners;
  owner_ = owner;
  rounds_taken_ = rounds_taken;
  if (owner_) {
    MPI_Comm_rank(owners_comm_, &tree_rank_);
    MPI_Comm_size(owners_comm_, &owner_count_);
  }
}

void table_rounds::begin(collision::team_desk& desk, bool busy, bool stopping) {
  const clock::time_point began = clock::now();
  own_changes_.clear();
  bool took_all = true;
  if (owner_) {
    // Before the take: a list stamped with the old value is in this round's take or a later one.
    if (rounds_taken_ != nullptr) std::atomic_ref<std::uint64_t>(*rounds_taken_).store(started_ + 1, std::memory_order_seq_cst);
    took_all = desk.take_table_changes(rank_ == 0 && started_ == 0 && owner_count_ > 1, most_changes_per_round,
                                       own_changes_);
  }
  header_out_ = (std::uint64_t{own_changes_.size()} << header_flag_bits) | (busy ? busy_flag : 0) |
                (stopping ? stopping_flag : 0) | (took_all ? 0 : changes_left_flag);
  headers_in_.assign(static_cast<std::size_t>(ranks_), 0);
  ++started_;
  work_ = clock::now() - began;
  MPI_Iallgather(&header_out_, 1, MPI_UINT64_T, headers_in_.data(), 1, MPI_UINT64_T, comm_, &request_);
  figures_.round_bytes_sent += sizeof(std::uint64_t);
  under_way_ = true;
}

bool table_rounds::headers_heard() {
  int complete = 0;
  MPI_Test(&request_, &complete, MPI_STATUS_IGNORE);
  return complete != 0;
}

bool table_rounds::stop_told() const noexcept {
  return std::any_of(headers_in_.begin(), headers_in_.end(), [](std::uint64_t h) { return (h & stopping_flag) != 0; });
}

bool table_rounds::finish(collision::team_desk& desk) {
  std::uint64_t changes = 0;
  for (const std::uint64_t header : headers_in_) changes += header >> header_flag_bits;
  figures_.round_bytes_received += sizeof(std::uint64_t) * static_cast<std::size_t>(ranks_ - 1);
  clock::duration work{};
  if (changes == 0) {
    ++figures_.quiet_rounds;
  } else if (owner_) {
    // Ascending, as they are merged and sent. The rest of a busy round blocks this thread (the
    // threads sweep on): every rank is in the same round, and a large message moves far faster
    // in one blocking call than a piece at each turn. A rank that owns no table has its owner
    // take the changes for it.
    merged_.assign(own_changes_.rbegin(), own_changes_.rend());
    const clock::time_point work_began = clock::now();
    reduce_changes();
    // Rank 0 holds the earliest entry of every count changed anywhere: its own table takes them
    // before it tells them, and so before this round can complete anywhere.
    if (rank_ == 0) {
      figures_.entries_received += merged_.size() - own_changes_.size();
      desk.merge_table_changes(merged_);
      encode_runs(merged_, union_words_);
      union_length_ = union_words_.size();
      figures_.round_bytes_sent +=
          sizeof(std::uint64_t) * (union_length_ + 1) * static_cast<std::size_t>(owner_count_ - 1);
    }
    MPI_Bcast(&union_length_, 1, MPI_UINT64_T, 0, owners_comm_);
    if (union_length_ > static_cast<std::uint64_t>(INT32_MAX)) throw std::length_error("too many changes for one round");
    if (rank_ != 0) union_words_.resize(union_length_);
    MPI_Bcast(union_words_.data(), static_cast<int>(union_length_), MPI_UINT64_T, 0, owners_comm_);
    if (rank_ != 0) {
      const std::uint64_t received = sizeof(std::uint64_t) * (union_length_ + 1);
      figures_.round_bytes_received += received;
      figures_.largest_round_received = std::max(figures_.largest_round_received, received);
      decode_runs(union_words_, merged_);
      figures_.entries_received += merged_.size();
      desk.merge_table_changes(merged_);
    }
    work = clock::now() - work_began;
  }
  // The round ends.
  work_ += work;
  ++done_;
  ++figures_.rounds;
  under_way_ = false;
  // This rank's own work in a round grows with the changes, which only pile up the more for a
  // later round: rounds twice that work apart keep it under half of this thread's time.
  next_round_ = clock::now() + std::max<clock::duration>(round_interval, 2 * work_);
  for (std::size_t r = 0; r < headers_in_.size(); ++r) {
    if ((headers_in_[r] & changes_left_flag) == 0) last_round_taking_all_[r] = done_;
  }
  return changes == 0 && std::none_of(headers_in_.begin(), headers_in_.end(),
                                      [](std::uint64_t header) { return (header & busy_flag) != 0; });
}

// The binomial tree to rank 0: at step s, an owner whose lowest set bit is s sends what it has
// merged to the owner 2^s below it, and its part is done; an owner whose s + 1 low bits are clear
// first merges what the owner 2^s above it sends, when there is one. What an owner sends is the
// earliest entry of every count its subtree changed, ascending: a count several owners found
// travels once on each hop, never once per owner.
void table_rounds::reduce_changes() {
  for (int step = 0; (1 << step) < owner_count_; ++step) {
    const int bit = 1 << step;
    if ((tree_rank_ & bit) != 0) {
      encode_runs(merged_, send_words_);
      if (send_words_.size() > static_cast<std::size_t>(INT32_MAX)) throw std::length_error("too many changes for one round");
      MPI_Send(send_words_.data(), static_cast<int>(send_words_.size()), MPI_UINT64_T, tree_rank_ - bit, reduce_tag,
               owners_comm_);
      figures_.round_bytes_sent += sizeof(std::uint64_t) * send_words_.size();
      return;
    }
    if (tree_rank_ + bit >= owner_count_) continue;
    MPI_Status status;
    MPI_Probe(tree_rank_ + bit, reduce_tag, owners_comm_, &status);
    int words = 0;
    MPI_Get_count(&status, MPI_UINT64_T, &words);
    receive_words_.resize(static_cast<std::size_t>(words));
    MPI_Recv(receive_words_.data(), words, MPI_UINT64_T, tree_rank_ + bit, reduce_tag, owners_comm_, MPI_STATUS_IGNORE);
    const std::uint64_t received = sizeof(std::uint64_t) * receive_words_.size();
    figures_.round_bytes_received += received;
    figures_.largest_round_received = std::max(figures_.largest_round_received, received);
    decode_runs(receive_words_, incoming_);
    merge_earliest(merged_, incoming_, scratch_);
    merged_.swap(scratch_);
  }
}

}  // namespace collision_mpi
