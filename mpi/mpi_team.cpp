// The MPI team: asks and deals between the ranks and rank 0, and the rounds of table exchange.
#include "mpi_team.hpp"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>

#include "collision/sweep.hpp"

namespace collision_mpi {
namespace {

using collision::finished_slice;
using collision::team_desk;
using collision::team_start;

constexpr int ask_tag = 1;
constexpr int deal_tag = 2;
// A rank that keeps finding slices reports them at least this often, so that rank 0's progress
// and checkpoints keep up with it.
constexpr auto report_interval = std::chrono::milliseconds(100);
// Rounds are at least this far apart while a rank is busy, and at least ten times as far as this
// rank's own work in the last one took (reading, comparing and merging its table; not the time it
// waited for the others, which would feed on itself), so that a large table never keeps the ranks
// exchanging.
constexpr auto round_interval = std::chrono::milliseconds(20);

// The slices to keep queued ahead of a rank's threads. The thread that deals them wakes only
// every millisecond, later on a busy machine, and an answer from rank 0 takes a turn of each
// side: so each thread has two in hand and there is one more besides; and where the threads take
// many slices a turn (the last slices of the plan take microseconds each, thousands of them one
// after another), four turns' worth at their recent pace, up to eight slices a thread, so that no
// rank holds back much work that another could have done.
std::size_t slices_ahead(unsigned threads, double taken_per_turn) {
  const std::size_t in_hand = 2 * std::size_t{threads} + 1;
  const std::size_t at_pace = static_cast<std::size_t>(std::ceil(4 * taken_per_turn));
  return std::clamp(at_pace, in_hand, 8 * std::size_t{threads});
}

// An ask: [slices wanted, rounds started, slices listed, census bytes, then 5 words per slice
// listed, then the census bytes packed in words]. A deal: [nothing left (0 or 1), then the slices
// dealt].
constexpr std::size_t ask_header_words = 4;
constexpr std::size_t words_per_slice = 5;

}  // namespace

mpi_team::mpi_team(MPI_Comm comm) : comm_(comm) {
  MPI_Comm_rank(comm_, &rank_);
  MPI_Comm_size(comm_, &ranks_);
}

mpi_team::~mpi_team() = default;

team_start mpi_team::start(const team_start& here) {
  // Every rank learns of the first failure, in rank order, and of its words.
  const int failed_here = here.kind != team_start::failure::none ? 1 : 0;
  std::vector<int> failed(static_cast<std::size_t>(ranks_));
  MPI_Allgather(&failed_here, 1, MPI_INT, failed.data(), 1, MPI_INT, comm_);
  const auto first = std::find(failed.begin(), failed.end(), 1);
  if (first == failed.end()) return {};
  const int root = static_cast<int>(first - failed.begin());
  int kind = static_cast<int>(here.kind);
  MPI_Bcast(&kind, 1, MPI_INT, root, comm_);
  std::string message = here.message;
  int length = static_cast<int>(message.size());
  MPI_Bcast(&length, 1, MPI_INT, root, comm_);
  message.resize(static_cast<std::size_t>(length));
  MPI_Bcast(message.data(), length, MPI_CHAR, root, comm_);
  return {static_cast<team_start::failure>(kind), message};
}

// The pace at which this rank's threads take slices: the most taken in one turn, halving each
// turn, so that it follows the plan from its light opening slices to its heavy ones at once.
void mpi_team::follow_pace(team_desk& desk) {
  // Slices are dealt only during turns, so what left the queue since the last one was taken.
  const std::size_t queued = desk.queued();
  const std::size_t taken = queued_after_turn_ > queued ? queued_after_turn_ - queued : 0;
  taken_per_turn_ = std::max(static_cast<double>(taken), 0.5 * taken_per_turn_);
}

bool mpi_team::turn(team_desk& desk) {
  if (over_) return true;
  // A fault here (a message that is not what the other side sends, no memory) leaves the ranks
  // out of step for good: the job ends, with nothing on standard output.
  try {
    if (desk.stopping()) stopping_ = true;
    follow_pace(desk);
    if (lead()) {
      if (!dealing_ready_) {
        to_deal_ = desk.slices_to_deal();
        dealing_ready_ = true;
      }
      serve_asks();
      deal_to_self(desk);
    } else {
      ask_for_slices(desk);
    }
    over_ = advance_round(desk);
    queued_after_turn_ = desk.queued();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "collision_sweep_mpi: rank %d: %s\n", rank_, error.what());
    std::fflush(stderr);
    MPI_Abort(comm_, 1);
  }
  return over_;
}

// Rank 0 answers every ask that has arrived: it keeps the lists of finished slices until a round
// lets it accept them, and deals from the plan order.
void mpi_team::serve_asks() {
  for (;;) {
    int arrived = 0;
    MPI_Status status;
    MPI_Iprobe(MPI_ANY_SOURCE, ask_tag, comm_, &arrived, &status);
    if (arrived == 0) return;
    int words = 0;
    MPI_Get_count(&status, MPI_UINT64_T, &words);
    std::vector<std::uint64_t> ask(static_cast<std::size_t>(words));
    MPI_Recv(ask.data(), words, MPI_UINT64_T, status.MPI_SOURCE, ask_tag, comm_, MPI_STATUS_IGNORE);
    if (ask.size() < ask_header_words) throw std::runtime_error("an ask too short for its header");
    const std::uint64_t wanted = ask[0];
    const std::uint64_t listed = ask[2];
    const std::uint64_t census_bytes = ask[3];
    const std::uint64_t census_words = (census_bytes + 7) / 8;
    if (listed > ask.size() || ask.size() != ask_header_words + listed * words_per_slice + census_words) {
      throw std::runtime_error("an ask whose length does not match its header: " + std::to_string(ask.size()) +
                               " words, " + std::to_string(listed) + " listed, " + std::to_string(census_bytes) +
                               " census bytes");
    }
    if (listed > 0) {
      heard_list heard{status.MPI_SOURCE, ask[1], {}, std::vector<std::uint8_t>(census_bytes)};
      for (std::uint64_t n = 0; n < listed; ++n) {
        const std::uint64_t* w = ask.data() + ask_header_words + n * words_per_slice;
        heard.slices.push_back({w[0], w[1], w[2], w[3], w[4]});
      }
      if (census_bytes > 0) {
        std::memcpy(heard.census.data(), ask.data() + ask_header_words + listed * words_per_slice, census_bytes);
      }
      heard_.push_back(std::move(heard));
    }
    std::vector<std::uint64_t> deal{0};
    if (!stopping_) {
      const std::size_t given = std::min<std::size_t>(wanted, to_deal_.size() - dealt_);
      deal.insert(deal.end(), to_deal_.begin() + static_cast<std::ptrdiff_t>(dealt_),
                  to_deal_.begin() + static_cast<std::ptrdiff_t>(dealt_ + given));
      dealt_ += given;
    }
    deal[0] = stopping_ || dealt_ == to_deal_.size() ? 1 : 0;
    MPI_Send(deal.data(), static_cast<int>(deal.size()), MPI_UINT64_T, status.MPI_SOURCE, deal_tag, comm_);
  }
}

// Rank 0's own threads take from the same plan order, a few slices ahead of them.
void mpi_team::deal_to_self(team_desk& desk) {
  if (deal_closed_) return;
  if (!stopping_) {
    const std::size_t queued = desk.queued();
    const std::size_t ahead = slices_ahead(desk.threads(), taken_per_turn_);
    if (queued < ahead) {
      const std::size_t given = std::min(ahead - queued, to_deal_.size() - dealt_);
      desk.deal(std::span<const std::uint64_t>(to_deal_.data() + dealt_, given));
      dealt_ += given;
    }
  }
  if (stopping_ || dealt_ == to_deal_.size()) {
    desk.close_deal();
    deal_closed_ = true;
  }
}

// The other ranks keep their queue filled and list what they finished; one ask at a time.
void mpi_team::ask_for_slices(team_desk& desk) {
  if (asking_) {
    int answered = 0;
    MPI_Status status;
    MPI_Test(&deal_request_, &answered, &status);
    if (answered == 0) return;
    asking_ = false;
    int words = 0;
    MPI_Get_count(&status, MPI_UINT64_T, &words);
    const std::uint64_t closed = deal_message_[0];
    const std::size_t dealt = static_cast<std::size_t>(std::max(words, 1)) - 1;
    if (dealt > 0) desk.deal(std::span<const std::uint64_t>(deal_message_.data() + 1, dealt));
    if (closed != 0 && !deal_closed_) {
      desk.close_deal();
      deal_closed_ = true;
    }
  }
  if (listed_all_) return;
  const clock::time_point now = clock::now();
  const std::size_t queued = desk.queued();
  const std::size_t ahead = slices_ahead(desk.threads(), taken_per_turn_);
  const bool want_slices = !deal_closed_ && !stopping_ && queued < ahead;
  // Once the threads have ended with no slice to come, a last list: nothing can finish after it.
  const bool last_list = (deal_closed_ || stopping_) && desk.threads_done();
  // A census goes whole with each list, so that such lists go at most every report_interval;
  // without one, every ask lists what has finished.
  const bool list_due = last_list || now - last_report_ >= report_interval || (want_slices && !desk.takes_census());
  if (!want_slices && !list_due) return;
  std::vector<finished_slice> finished;
  std::vector<std::uint8_t> census;
  if (list_due) {
    finished = desk.take_finished(desk.takes_census() ? &census : nullptr);
    last_report_ = now;
  }
  if (last_list) listed_all_ = true;
  if (!want_slices && finished.empty()) return;
  if (finished.empty()) census.clear();
  const std::uint64_t wanted = want_slices ? ahead - queued : 0;
  ask_message_.assign({wanted, rounds_started_, finished.size(), census.size()});
  for (const finished_slice& s : finished) {
    ask_message_.insert(ask_message_.end(),
                        {s.slice, s.work, s.pairs_visited, s.reduced_fractions, s.distinct_quotients});
  }
  const std::size_t census_at = ask_message_.size();
  ask_message_.resize(census_at + (census.size() + 7) / 8, 0);
  if (!census.empty()) std::memcpy(ask_message_.data() + census_at, census.data(), census.size());
  // The answer is received into room for every slice asked for; it is posted before the ask.
  deal_message_.assign(1 + wanted, 0);
  MPI_Irecv(deal_message_.data(), static_cast<int>(deal_message_.size()), MPI_UINT64_T, 0, deal_tag, comm_,
            &deal_request_);
  MPI_Send(ask_message_.data(), static_cast<int>(ask_message_.size()), MPI_UINT64_T, 0, ask_tag, comm_);
  asking_ = true;
}

bool mpi_team::busy(team_desk& desk) const {
  if (!desk.threads_done()) return true;
  if (lead()) return !deal_closed_;
  return !(deal_closed_ || stopping_) || asking_ || !listed_all_;
}

// Starts, follows and ends the rounds; returns true once a round found no rank busy.
//
// Only the entries some rank changed travel. Every rank holds the entries all ranks agreed on in
// the rounds so far (`agreed_`, the same at every rank), and its own are never later than those.
// A round's header also carries the lowest count whose entry this rank has made earlier since;
// below the lowest of these over all ranks, every rank's entry is the agreed one, so the second
// all-reduce covers only the counts from there up to the highest.
bool mpi_team::advance_round(team_desk& desk) {
  const clock::time_point now = clock::now();
  if (phase_ == round_phase::idle) {
    const bool idle_here = !busy(desk);
    if (!idle_here && now < next_round_) return false;
    // Read now, after the round began: see the argument in the header.
    table_out_ = desk.table_entries(desk.highest_count());
    std::uint64_t lowest_changed = table_out_.size() + 1;
    for (std::size_t n = 0; n < table_out_.size(); ++n) {
      if (n >= agreed_.size() || table_out_[n] < agreed_[n]) {
        lowest_changed = n + 1;
        break;
      }
    }
    header_out_[0] = table_out_.size();
    header_out_[1] = idle_here ? 0 : 1;
    header_out_[2] = stopping_ ? 1 : 0;
    // The maximum of the complements is the complement of the minimum: one reduction for all four.
    header_out_[3] = ~lowest_changed;
    ++rounds_started_;
    round_work_ = clock::now() - now;
    MPI_Iallreduce(header_out_, header_in_, 4, MPI_UINT64_T, MPI_MAX, comm_, &round_request_);
    phase_ = round_phase::header;
  }
  int complete = 0;
  MPI_Test(&round_request_, &complete, MPI_STATUS_IGNORE);
  if (complete == 0) return false;
  if (phase_ == round_phase::header) {
    if (header_in_[2] != 0 && !stopping_) {
      stopping_ = true;
      desk.stop();
    }
    const std::uint64_t highest = header_in_[0];
    window_first_ = std::min(~header_in_[3], highest + 1);
    const std::uint64_t window = highest + 1 - window_first_;
    if (window > static_cast<std::uint64_t>(INT32_MAX)) throw std::length_error("the table is too large to exchange");
    table_out_.resize(highest, collision::no_pair);
    window_in_.assign(window, collision::no_pair);
    MPI_Iallreduce(table_out_.data() + (window_first_ - 1), window_in_.data(), static_cast<int>(window),
                   MPI_UINT64_T, MPI_MIN, comm_, &round_request_);
    phase_ = round_phase::table;
    MPI_Test(&round_request_, &complete, MPI_STATUS_IGNORE);
    if (complete == 0) return false;
  }
  const clock::time_point merge_began = clock::now();
  desk.merge_table(window_first_, window_in_);
  agreed_.resize(window_first_ - 1 + window_in_.size(), collision::no_pair);
  std::copy(window_in_.begin(), window_in_.end(), agreed_.begin() + static_cast<std::ptrdiff_t>(window_first_ - 1));
  ++rounds_done_;
  phase_ = round_phase::idle;
  round_work_ += clock::now() - merge_began;
  next_round_ = clock::now() + std::max<clock::duration>(round_interval, 10 * round_work_);
  if (lead()) {
    // Round rounds_done_ - 1 has completed: reports stamped with it or earlier may be accepted.
    // Lists of one rank arrive in the order it sent them, so each census accepted is the one that
    // goes with every slice of that rank accepted so far.
    const auto accepted = [&](const heard_list& h) {
      if (h.round >= rounds_done_) return false;
      for (const finished_slice& s : h.slices) desk.accept_finished(s);
      if (!h.census.empty()) desk.accept_census(static_cast<std::size_t>(h.rank), h.census);
      return true;
    };
    heard_.erase(std::remove_if(heard_.begin(), heard_.end(), accepted), heard_.end());
  }
  return header_in_[1] == 0;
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
