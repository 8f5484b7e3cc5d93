// The MPI team: asks and deals between the ranks and rank 0, and the rounds of table exchange.
#include "mpi_team.hpp"

#include <fcntl.h>
#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#endif
#include <cerrno>
#include <climits>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cstdlib>
#include <type_traits>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "collision/sweep.hpp"

namespace collision_mpi {
namespace {

using collision::finished_slice;
using collision::table_change;
using collision::team_desk;
using collision::team_start;

constexpr int ask_tag = 1;
constexpr int deal_tag = 2;
constexpr int reduce_tag = 3;
// The most entries a rank takes for one round (16 bytes each while merged): a table that fills
// faster than rounds go, as in bfloat16, is sent in rounds of bounded size and memory, from
// its lowest counts up.
constexpr std::uint64_t most_changes_per_round = std::uint64_t{1} << 20;
// A rank that keeps finding slices reports them at least this often, so that rank 0's progress
// and checkpoints keep up with it.
constexpr auto report_interval = std::chrono::milliseconds(100);
// Rounds are at least this far apart while a rank is busy, and at least ten times as far as this
// rank's own work in the last one took (taking, encoding and merging changes; not the time it
// waited for the others, which would feed on itself).
constexpr auto round_interval = std::chrono::milliseconds(5);
// The work a rank keeps queued: what its threads sweep in this long at their pace, plus twice the
// time its last answer took. The thread that deals wakes about every millisecond (later on a busy
// machine), and a rank asks again once its queue is down to half of it: half of this horizon must
// outlast a turn of each side.
constexpr auto queue_horizon = std::chrono::milliseconds(25);
// No slice weighs less than this many estimated pairs, so that a batch of slices the table has
// already ruled out (estimated 0) still ends: about what a slice's first check costs.
constexpr double least_slice_cost = 2000;
// The most slices one message deals.
constexpr std::uint64_t most_slices_per_deal = 1 << 16;

// An ask: [cost wanted (bits of a double), least slices, most slices, rounds started, slices
// listed, census bytes, then 5 words per slice listed, then the census bytes packed in words]. A
// deal: [nothing left (0 or 1), slices dealt n, then n slices, then their n costs (bits of
// doubles)].
constexpr std::size_t ask_header_words = 6;
constexpr std::size_t words_per_slice = 5;
constexpr std::size_t deal_header_words = 2;

// A round's header, one word per rank: how many entries it changed, above two flags.
constexpr std::uint64_t busy_flag = 1;
constexpr std::uint64_t stopping_flag = 2;
constexpr std::uint64_t changes_left_flag = 4;  // the rank took only some of its changes
constexpr int header_flag_bits = 3;

// The shortest and the longest sleep of a rank that waits on the team's messages alone.
constexpr auto first_sleep = std::chrono::microseconds(50);
constexpr auto longest_sleep = std::chrono::microseconds(500);

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A shared block's description, as the maker sends it: its size, then its name.
constexpr std::size_t block_name_bytes = 64;
struct block_description {
  std::uint64_t bytes;
  char name[block_name_bytes];
};
static_assert(std::is_trivially_copyable_v<block_description>);

// The name of this process's block `suffix` in POSIX shared memory, or empty where it would not
// fit a block_description.
std::string block_name(const std::string& suffix) {
  std::string name = "/collision_sweep_mpi." + std::to_string(::getpid()) + "." + suffix;
  return name.size() < block_name_bytes ? name : std::string();
}

// The machine's control block: at 0 the rounds whose take the taker began (64 bits); then 32-bit
// words: the maker's arrivals (a futex word), the other ranks that have tried to map the shared
// blocks (a futex word, on which the maker waits for them), those that could not, the verdict
// (1: every rank mapped them), and how many blocks the maker listed; then their descriptions.
constexpr std::size_t arrivals_offset = 8;
constexpr std::size_t tried_offset = 12;
constexpr std::size_t failed_offset = 16;
constexpr std::size_t verdict_offset = 20;
constexpr std::size_t listed_offset = 24;
constexpr std::size_t list_offset = 32;
// The most blocks a machine shares (a sweep makes 7).
constexpr std::size_t most_blocks = 16;
constexpr std::size_t control_bytes = list_offset + most_blocks * sizeof(block_description);
static_assert(arrivals_offset >= sizeof(std::uint64_t) && arrivals_offset % alignof(std::uint32_t) == 0 &&
              listed_offset + sizeof(std::uint32_t) <= list_offset && list_offset % alignof(block_description) == 0);

// Sleeps while the word (in shared memory) holds `value`: until another process wakes it, a tenth
// of a second at most, or where the system has no futex, 100 us.
void sleep_while(std::uint32_t* word, std::uint32_t value) {
#if defined(__linux__)
  const timespec longest{0, 100'000'000};
  // Not private to a process: the others wait on the same shared page. The kernel sleeps only
  // while the word still holds `value`, so a wake between the caller's read and the sleep is
  // not missed.
  ::syscall(SYS_futex, word, FUTEX_WAIT, value, &longest, nullptr, 0);
#else
  if (std::atomic_ref<std::uint32_t>(*word).load(std::memory_order_acquire) == value) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
#endif
}

// Wakes every process sleeping on the word.
void wake_all(std::uint32_t* word) {
#if defined(__linux__)
  ::syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
#else
  static_cast<void>(word);
#endif
}

// Changes, counts ascending, as runs of consecutive counts: [first count, length, codes of the
// run...].
void encode_runs(const std::vector<table_change>& changes, std::vector<std::uint64_t>& words) {
  words.clear();
  std::size_t run_at = 0;
  for (auto c = changes.begin(); c != changes.end(); ++c) {
    if (words.empty() || c->count != words[run_at] + words[run_at + 1]) {
      run_at = words.size();
      words.insert(words.end(), {c->count, 0});
    }
    words.push_back(c->code);
    ++words[run_at + 1];
  }
}

void decode_runs(std::span<const std::uint64_t> words, std::vector<table_change>& changes) {
  changes.clear();
  for (std::size_t at = 0; at < words.size();) {
    if (words.size() - at < 2) throw std::runtime_error("a run of changes cut short");
    const std::uint64_t first = words[at];
    const std::uint64_t length = words[at + 1];
    if (length == 0 || length > words.size() - at - 2) throw std::runtime_error("a run of changes cut short");
    for (std::uint64_t n = 0; n < length; ++n) changes.push_back({first + n, words[at + 2 + n]});
    at += 2 + length;
  }
}

// Both lists ascending by count: the earliest entry of every count in either, ascending.
void merge_earliest(const std::vector<table_change>& a, const std::vector<table_change>& b,
                    std::vector<table_change>& merged) {
  merged.clear();
  merged.reserve(a.size() + b.size());
  std::size_t m = 0;
  std::size_t n = 0;
  while (m < a.size() || n < b.size()) {
    if (n == b.size() || (m < a.size() && a[m].count < b[n].count)) {
      merged.push_back(a[m++]);
    } else if (m == a.size() || b[n].count < a[m].count) {
      merged.push_back(b[n++]);
    } else {
      merged.push_back({a[m].count, std::min(a[m].code, b[n].code)});
      ++m;
      ++n;
    }
  }
}

}  // namespace

// A block of POSIX shared memory mapped here, with its descriptor for reserving its pages.
struct mpi_team::made_block {
  std::string name;
  int descriptor = -1;
  void* address = MAP_FAILED;
  std::size_t bytes = 0;   // as asked
  std::size_t mapped = 0;  // at least a byte: mmap maps no empty range
  made_block() = default;
  made_block(const made_block&) = delete;
  made_block& operator=(const made_block&) = delete;
  ~made_block() {
    if (address != MAP_FAILED) ::munmap(address, mapped);
    if (descriptor >= 0) ::close(descriptor);
  }

  // Maps the block `name`, made here or by another rank; null when it cannot be had. A block made
  // here is unlinked when it fails.
  static std::shared_ptr<made_block> open(const std::string& name, std::size_t bytes, bool make) {
    auto block = std::make_shared<made_block>();
    block->name = name;
    block->bytes = bytes;
    block->mapped = std::max<std::size_t>(bytes, 1);
    block->descriptor = ::shm_open(name.c_str(), make ? O_RDWR | O_CREAT | O_EXCL : O_RDWR, 0600);
    if (block->descriptor < 0) return nullptr;
    bool ready = !make || ::ftruncate(block->descriptor, static_cast<off_t>(block->mapped)) == 0;
    if (ready) {
      block->address = ::mmap(nullptr, block->mapped, PROT_READ | PROT_WRITE, MAP_SHARED, block->descriptor, 0);
      ready = block->address != MAP_FAILED;
    }
    if (ready) return block;
    if (make) ::shm_unlink(name.c_str());
    return nullptr;
  }

  // Gives bytes [offset, offset + size) pages: mapped into this process at once where the kernel
  // can (one call, which threads may make side by side on other ranges, and which fails where a
  // write would end in SIGBUS), else allocated in the file.
  bool reserve(std::size_t offset, std::size_t size) const {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t begin = offset / page * page;
    const std::size_t end = std::min(mapped, offset + size);
    if (end <= begin) return true;
#ifdef MADV_POPULATE_WRITE
    for (;;) {
      if (::madvise(static_cast<char*>(address) + begin, end - begin, MADV_POPULATE_WRITE) == 0) return true;
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno != EINVAL) return false;  // EFAULT: no page to be had; ENOMEM
      break;                              // a kernel without it
    }
#endif
    int failure = 0;
    do {
      failure = ::posix_fallocate(descriptor, static_cast<off_t>(begin), static_cast<off_t>(end - begin));
    } while (failure == EINTR);
    return failure == 0;
  }

  collision::shared_block shared(const std::shared_ptr<made_block>& self) const {
    return {std::span<std::byte>(static_cast<std::byte*>(address), bytes),
            [self](std::size_t offset, std::size_t size) { return self->reserve(offset, size); }, self};
  }
};

mpi_team::mpi_team(MPI_Comm comm, unsigned threads) : comm_(comm) {
  MPI_Comm_rank(comm_, &rank_);
  MPI_Comm_size(comm_, &ranks_);
  // Rank 0's environment decides for every rank.
  const char* share = std::getenv("COLLISION_SWEEP_MPI_SHARE_MEMORY");
  int share_memory = share == nullptr || std::string_view(share) != "0" ? 1 : 0;
  MPI_Bcast(&share_memory, 1, MPI_INT, 0, comm_);
  MPI_Comm_split_type(comm_, MPI_COMM_TYPE_SHARED, rank_, MPI_INFO_NULL, &machine_comm_);
  MPI_Comm_rank(machine_comm_, &machine_rank_);
  MPI_Comm_size(machine_comm_, &machine_ranks_);
  // The machine's control block, made now so that the others can sleep on it while the maker
  // plans: its name goes to every rank of the machine, and is unlinked once they all tried it.
  const bool wants_control = share_memory != 0 && machine_ranks_ > 1;
  std::shared_ptr<made_block> control;
  if (wants_control) {
    block_description description{control_bytes, {}};
    if (maker()) {
      const std::string made = block_name("control");
      if (!made.empty()) control = made_block::open(made, control_bytes, true);
      if (control != nullptr && !control->reserve(0, control_bytes)) {
        ::shm_unlink(made.c_str());
        control = nullptr;
      }
      if (control != nullptr) std::memcpy(description.name, made.c_str(), made.size() + 1);
    }
    MPI_Bcast(&description, sizeof description, MPI_BYTE, 0, machine_comm_);
    description.name[block_name_bytes - 1] = '\0';
    if (!maker() && description.name[0] != '\0') control = made_block::open(description.name, control_bytes, false);
  }
  // The threads of the machine, and how many of its ranks could not map the control block.
  unsigned long long mine[2] = {threads, wants_control && control == nullptr ? 1ull : 0ull};
  unsigned long long all[2] = {0, 0};
  MPI_Allreduce(mine, all, 2, MPI_UNSIGNED_LONG_LONG, MPI_SUM, machine_comm_);
  machine_threads_ = static_cast<unsigned>(std::min<unsigned long long>(std::max<unsigned long long>(all[0], 1), 1024));
  if (control != nullptr && maker()) ::shm_unlink(control->name.c_str());
  if (control != nullptr && all[1] == 0) control_ = control->shared(control);
}

// The communicators are freed by MPI_Finalize, which the program calls before this runs.
mpi_team::~mpi_team() = default;

collision::shared_block mpi_team::make_block(std::size_t bytes) {
  // A block that cannot be listed in the control block cannot be had.
  if (blocks_made_.size() == most_blocks) throw std::bad_alloc();
  const std::string name = block_name(std::to_string(blocks_made_.size()));
  if (name.empty()) throw std::bad_alloc();
  std::shared_ptr<made_block> block = made_block::open(name, bytes, true);
  if (block == nullptr) throw std::bad_alloc();
  blocks_made_.push_back(block);
  return block->shared(block);
}

std::uint32_t* mpi_team::control_word(std::size_t offset) const noexcept {
  return reinterpret_cast<std::uint32_t*>(control_.bytes.data() + offset);
}

void mpi_team::raise_arrivals() {
  std::atomic_ref<std::uint32_t>(*control_word(arrivals_offset)).fetch_add(1, std::memory_order_release);
  wake_all(control_word(arrivals_offset));
}

bool mpi_team::take_new_arrival(std::uint32_t& arrivals) {
  arrivals = std::atomic_ref<std::uint32_t>(*control_word(arrivals_offset)).load(std::memory_order_acquire);
  if (arrivals == maker_arrivals_seen_) return false;
  maker_arrivals_seen_ = arrivals;
  return true;
}

void mpi_team::await_arrival() {
  for (std::uint32_t arrivals = 0; !take_new_arrival(arrivals);) sleep_while(control_word(arrivals_offset), arrivals);
}

// Through the control block alone, with no MPI call: the others sleep on it until the maker
// arrives, and each step wakes the side that waits for it at once.
std::vector<collision::shared_block> mpi_team::publish(bool complete) {
  auto* const list = reinterpret_cast<block_description*>(control_.bytes.data() + list_offset);
  const std::atomic_ref<std::uint32_t> tried(*control_word(tried_offset));
  const std::atomic_ref<std::uint32_t> failed(*control_word(failed_offset));
  const std::atomic_ref<std::uint32_t> verdict(*control_word(verdict_offset));
  const std::atomic_ref<std::uint32_t> listed(*control_word(listed_offset));
  std::vector<std::shared_ptr<made_block>> mapped;
  if (maker()) {
    // 1. The maker lists the blocks as made, or none, and wakes the others; they plan alone
    //    when there are none.
    if (!complete) {
      for (const auto& block : blocks_made_) ::shm_unlink(block->name.c_str());
      blocks_made_.clear();
    }
    for (std::size_t n = 0; n < blocks_made_.size(); ++n) {
      list[n] = {blocks_made_[n]->bytes, {}};
      std::memcpy(list[n].name, blocks_made_[n]->name.c_str(), blocks_made_[n]->name.size() + 1);
    }
    listed.store(static_cast<std::uint32_t>(blocks_made_.size()), std::memory_order_relaxed);
    raise_arrivals();
    if (blocks_made_.empty()) return {};
    // 3. Once every other rank has tried them, the names go, and the maker tells whether all
    //    could map them: if one could not, none keeps them.
    const auto others = static_cast<std::uint32_t>(machine_ranks_ - 1);
    for (std::uint32_t seen = 0; (seen = tried.load(std::memory_order_acquire)) < others;) {
      sleep_while(control_word(tried_offset), seen);
    }
    for (const auto& block : blocks_made_) ::shm_unlink(block->name.c_str());
    const bool shared_by_all = failed.load(std::memory_order_relaxed) == 0;
    verdict.store(shared_by_all ? 1 : 0, std::memory_order_relaxed);
    raise_arrivals();
    mapped.swap(blocks_made_);
    if (!shared_by_all) return {};
  } else {
    // 2. Every other rank maps them and says whether it could.
    await_arrival();
    const std::uint32_t count = listed.load(std::memory_order_relaxed);
    if (count == 0) return {};
    for (std::uint32_t n = 0; n < count && n < most_blocks; ++n) {
      block_description d = list[n];
      d.name[block_name_bytes - 1] = '\0';
      mapped.push_back(made_block::open(d.name, d.bytes, false));
    }
    const bool mapped_all =
        count <= most_blocks && std::none_of(mapped.begin(), mapped.end(), [](const auto& b) { return b == nullptr; });
    if (!mapped_all) failed.fetch_add(1, std::memory_order_relaxed);
    tried.fetch_add(1, std::memory_order_release);
    wake_all(control_word(tried_offset));
    await_arrival();
    if (verdict.load(std::memory_order_relaxed) == 0) return {};
  }
  std::vector<collision::shared_block> blocks;
  for (const auto& block : mapped) blocks.push_back(block->shared(block));
  figures_.shares_table = true;
  taker_ = maker();
  return blocks;
}

std::uint64_t mpi_team::round_stamp() const {
  return taker_ ? rounds_started_ : rounds_taken().load(std::memory_order_seq_cst);
}

team_start mpi_team::start(const team_start& here) {
  started_ = true;
  // 1. The takers. Every rank agrees whether rank 0 is alone or its machine's ranks, all of them,
  //    share its table (publish agreed on it across the machine): then rank 0 is the only taker,
  //    and no communicator of takers is made (each costs all the ranks a round of collectives).
  const bool one_taker = ranks_ == 1 || (machine_ranks_ == ranks_ && shares_table());
  if (one_taker) {
    rounds_comm_ = MPI_COMM_SELF;
    taker_of_.assign(static_cast<std::size_t>(ranks_), 0);
  } else {
    // The takers' communicator, for the rounds' tree and broadcast; rank 0 is a taker and its
    // first.
    MPI_Comm_split(comm_, taker_ ? 0 : MPI_UNDEFINED, rank_, &rounds_comm_);
  }
  if (taker_) {
    MPI_Comm_rank(rounds_comm_, &tree_rank_);
    MPI_Comm_size(rounds_comm_, &tree_ranks_);
  }
  // 2. The verdict is rank 0's (the lead alone reads and writes the checkpoint file, and so only
  //    its start can fail): one broadcast, which rank 0 sends and goes on from, so that no rank
  //    waits for another's start but for rank 0's, and its threads start first.
  int verdict[2] = {static_cast<int>(here.kind), static_cast<int>(here.message.size())};
  MPI_Bcast(verdict, 2, MPI_INT, 0, comm_);
  if (verdict[0] != static_cast<int>(team_start::failure::none)) {
    std::string message = here.message;
    message.resize(static_cast<std::size_t>(verdict[1]));
    MPI_Bcast(message.data(), verdict[1], MPI_CHAR, 0, comm_);
    return {static_cast<team_start::failure>(verdict[0]), message};
  }
  // 3. Rank 0 gathers each rank's taker (a rank that shares a table, its machine's lowest rank),
  //    which it needs once it accepts lists, after the first round: it completes the gather
  //    then, and the others as the run ends.
  if (!one_taker) {
    int machine_lowest = 0;
    MPI_Group machine_group;
    MPI_Group world_group;
    MPI_Comm_group(machine_comm_, &machine_group);
    MPI_Comm_group(comm_, &world_group);
    MPI_Group_translate_ranks(machine_group, 1, &machine_lowest, world_group, &taker_here_);
    MPI_Group_free(&machine_group);
    MPI_Group_free(&world_group);
    if (taker_) taker_here_ = rank_;
    taker_of_.resize(static_cast<std::size_t>(ranks_));
    MPI_Igather(&taker_here_, 1, MPI_INT, taker_of_.data(), 1, MPI_INT, 0, comm_, &takers_request_);
  }
  return {};
}

// The slices and the cost this rank's threads took since the last turn, and from them their
// pace: the highest rate of the last samples, fading by a quarter each sample, so that it follows
// the plan from its light slices to its heavy ones at once.
void mpi_team::follow_pace(team_desk& desk) {
  // Slices are dealt only during turns, so what left the queue since the last one was taken.
  const std::size_t queued = desk.queued();
  while (queued_costs_.size() > queued) {
    taken_cost_ += queued_costs_.front();
    ++taken_slices_;
    ++figures_.slices_swept;
    queued_cost_ -= queued_costs_.front();
    queued_costs_.pop_front();
  }
  if (queued_costs_.empty()) queued_cost_ = 0;  // no drift from the sums
  const clock::time_point now = clock::now();
  if (queued == 0 && !deal_closed_ && !desk.threads_done()) figures_.starved_seconds += seconds(now - last_turn_);
  last_turn_ = now;
  const double elapsed = seconds(now - last_sample_);
  if (elapsed < 0.002) return;
  cost_pace_ = std::max(taken_cost_ / elapsed, 0.75 * cost_pace_);
  slice_pace_ = std::max(static_cast<double>(taken_slices_) / elapsed, 0.75 * slice_pace_);
  taken_cost_ = 0;
  taken_slices_ = 0;
  last_sample_ = now;
}

// What this rank's queue lacks: none while it holds half of the slices its threads take in the
// time ahead (queue_horizon and twice the answer's time), then up to all of them again; and
// always one slice in hand for every thread, and one more to take as the first ends. A slice
// that costs more than the threads sweep in that time is heavy. The count follows the pace of
// slices, not their estimated cost: the estimates are upper bounds that pruning often beats by
// far, the more so the more slices before them have filled the table.
mpi_team::wanted mpi_team::queue_lacks(team_desk& desk, clock::duration answer_time) const {
  const double ahead = seconds(queue_horizon + 2 * answer_time);
  const double queued = static_cast<double>(queued_costs_.size());
  const double slices_ahead = slice_pace_ * ahead;
  // A taker that shares its machine's queue deals for the threads of every rank there.
  const std::uint64_t in_hand = std::uint64_t{shares_table() ? machine_threads_ : desk.threads()} + 1;
  const double cost_ahead = cost_pace_ * ahead;
  wanted lacks;
  // A queue that holds the time ahead in estimated cost (a heavy slice, say) needs no slice in
  // hand besides: a thread that ends early waits an answer, not the heavy slice's end.
  const bool covered = !queued_costs_.empty() && cost_ahead > 0 && queued_cost_ >= cost_ahead;
  if (!covered) lacks.least = queued_costs_.size() < in_hand ? in_hand - queued_costs_.size() : 0;
  if (queued < slices_ahead / 2) lacks.most = static_cast<std::uint64_t>(std::ceil(slices_ahead - queued));
  lacks.most = std::max(lacks.most, lacks.least);
  lacks.cost = cost_ahead;
  return lacks;
}

// This rank stops. Rank 0 saves at once what it has accepted: when another rank has died, the
// launcher ends every rank soon after it asks them to stop, and no round would end this one.
void mpi_team::stop_here(team_desk& desk) {
  stopping_ = true;
  if (!lead()) return;
  if (const std::string failure = desk.save_checkpoint(); !failure.empty()) {
    std::fprintf(stderr, "collision_sweep_mpi: %s\n", failure.c_str());
  }
}

bool mpi_team::turn(team_desk& desk) {
  if (over_) return true;
  // A fault here (a message that is not what the other side sends, no memory) leaves the ranks
  // out of step for good: the job ends, with nothing on standard output.
  try {
    if (rounds_started_ == 0) {
      first_turn_ = clock::now();
      figures_.planning_seconds = seconds(first_turn_ - made_);
      // The threads began just now: neither their pace nor their wait for slices counts the start.
      last_turn_ = first_turn_;
      last_sample_ = first_turn_;
    }
    threads_ended_ = desk.threads_done();
    const std::uint64_t rounds_done_before = rounds_done_;
    if (desk.stopping() && !stopping_) stop_here(desk);
    follow_pace(desk);
    if (lead()) {
      if (!dealing_ready_) {
        to_deal_ = desk.slices_to_deal();
        dealing_ready_ = true;
      }
      serve_asks(desk);
      deal_to_self(desk);
    } else {
      ask_for_slices(desk);
    }
    over_ = advance_round(desk);
    turns_since_round_ = rounds_done_ != rounds_done_before ? 0 : std::min(turns_since_round_ + 1, 16);
    // Every deal and ask was received before its rank could be idle, and so before the end.
    if (over_) {
      for (deal_in_flight& deal : deals_in_flight_) MPI_Wait(&deal.request, MPI_STATUS_IGNORE);
      deals_in_flight_.clear();
      MPI_Wait(&ask_request_, MPI_STATUS_IGNORE);
      MPI_Wait(&takers_request_, MPI_STATUS_IGNORE);
    }
    if (over_) figures_.seconds = seconds(clock::now() - first_turn_);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "collision_sweep_mpi: rank %d: %s\n", rank_, error.what());
    std::fflush(stderr);
    MPI_Abort(comm_, 1);
  }
  return over_;
}

std::chrono::microseconds mpi_team::turn_interval() const noexcept {
  if (!threads_ended_) return std::chrono::microseconds(1000);
  return std::min<std::chrono::microseconds>(first_sleep * (1 << std::min(turns_since_round_, 4)), longest_sleep);
}

void mpi_team::deal_from_plan(team_desk& desk, wanted asked, std::vector<std::uint64_t>& slices,
                              std::vector<double>& costs) {
  // Never more than a share of what is left, as in guided self-scheduling: at the end of the plan
  // the batches shrink, and no rank holds back work that the others could have done meanwhile.
  const std::uint64_t left = to_deal_.size() - dealt_;
  const std::uint64_t share = std::max<std::uint64_t>(1, left / (2 * static_cast<std::uint64_t>(ranks_)));
  const std::uint64_t most = std::min({asked.most, share, most_slices_per_deal});
  std::uint64_t given = 0;
  while (dealt_ < to_deal_.size() && (given < asked.least || given < most)) {
    const std::uint64_t slice = to_deal_[dealt_];
    const double cost = std::max(desk.slice_cost(slice), least_slice_cost);
    // A heavy slice, one estimated to cost more than the rank sweeps in the time its queue
    // covers, goes alone: it waits for the next batch unless it is the first, and ends the batch.
    const bool heavy = cost > asked.cost;
    if (heavy && given > 0) break;
    slices.push_back(slice);
    costs.push_back(cost);
    ++given;
    ++dealt_;
    if (heavy) break;
  }
}

// Rank 0 answers every ask that has arrived: it keeps the lists of finished slices until a round
// lets it accept them, and deals from the plan order.
void mpi_team::serve_asks(team_desk& desk) {
  // Deals received are done with.
  while (!deals_in_flight_.empty()) {
    int sent = 0;
    MPI_Test(&deals_in_flight_.front().request, &sent, MPI_STATUS_IGNORE);
    if (sent == 0) break;
    deals_in_flight_.pop_front();
  }
  std::vector<std::uint64_t> slices;
  std::vector<double> costs;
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
    const wanted asked{std::bit_cast<double>(ask[0]), ask[1], ask[2]};
    const std::uint64_t listed = ask[4];
    const std::uint64_t census_bytes = ask[5];
    const std::uint64_t census_words = (census_bytes + 7) / 8;
    if (listed > ask.size() || census_words > ask.size() ||
        ask.size() != ask_header_words + listed * words_per_slice + census_words) {
      throw std::runtime_error("an ask whose length does not match its header: " + std::to_string(ask.size()) +
                               " words, " + std::to_string(listed) + " listed, " + std::to_string(census_bytes) +
                               " census bytes");
    }
    if (listed > 0) {
      heard_list heard{status.MPI_SOURCE, ask[3], {}, std::vector<std::uint8_t>(census_bytes)};
      for (std::uint64_t n = 0; n < listed; ++n) {
        const std::uint64_t* w = ask.data() + ask_header_words + n * words_per_slice;
        heard.slices.push_back({w[0], w[1], w[2], w[3], w[4]});
      }
      if (census_bytes > 0) {
        std::memcpy(heard.census.data(), ask.data() + ask_header_words + listed * words_per_slice, census_bytes);
      }
      heard_.push_back(std::move(heard));
    }
    slices.clear();
    costs.clear();
    if (!stopping_ && asked.most > 0) deal_from_plan(desk, asked, slices, costs);
    std::vector<std::uint64_t> deal{stopping_ || dealt_ == to_deal_.size() ? 1u : 0u, slices.size()};
    deal.insert(deal.end(), slices.begin(), slices.end());
    for (const double cost : costs) deal.push_back(std::bit_cast<std::uint64_t>(cost));
    // Sent without blocking: the rank may be in a round, waiting on this one.
    deals_in_flight_.push_back({MPI_REQUEST_NULL, std::move(deal)});
    std::vector<std::uint64_t>& sent = deals_in_flight_.back().words;
    MPI_Isend(sent.data(), static_cast<int>(sent.size()), MPI_UINT64_T, status.MPI_SOURCE, deal_tag, comm_,
              &deals_in_flight_.back().request);
    ++figures_.deal_messages;
    figures_.slices_dealt_by_message += slices.size();
    figures_.largest_deal = std::max<std::uint64_t>(figures_.largest_deal, slices.size());
  }
}

// Rank 0's own threads take from the same plan order, with the same queue ahead of them.
void mpi_team::deal_to_self(team_desk& desk) {
  if (deal_closed_) return;
  // The only taker (one rank, or one machine whose ranks share its queue) deals itself the whole
  // plan at once, as collision_sweep queues it: no other machine could take a share.
  if (tree_ranks_ == 1 && !stopping_) {
    const std::size_t left = to_deal_.size() - dealt_;
    desk.deal(std::span<const std::uint64_t>(to_deal_.data() + dealt_, left));
    queued_costs_.insert(queued_costs_.end(), left, 0.0);
    figures_.slices_dealt_to_self += left;
    dealt_ = to_deal_.size();
  }
  if (!stopping_) {
    if (const wanted lacks = queue_lacks(desk, {}); lacks.most > 0) {
      std::vector<std::uint64_t> slices;
      std::vector<double> costs;
      deal_from_plan(desk, lacks, slices, costs);
      desk.deal(slices);
      for (const double cost : costs) queued_costs_.push_back(cost);
      for (const double cost : costs) queued_cost_ += cost;
      figures_.slices_dealt_to_self += slices.size();
    }
  }
  if (stopping_ || dealt_ == to_deal_.size()) {
    desk.close_deal();
    deal_closed_ = true;
  }
}

// The answer to this rank's ask, if it has come.
void mpi_team::receive_deal(team_desk& desk) {
  int arrived = 0;
  MPI_Status status;
  MPI_Iprobe(0, deal_tag, comm_, &arrived, &status);
  if (arrived == 0) return;
  int words = 0;
  MPI_Get_count(&status, MPI_UINT64_T, &words);
  deal_message_.resize(static_cast<std::size_t>(words));
  MPI_Recv(deal_message_.data(), words, MPI_UINT64_T, 0, deal_tag, comm_, MPI_STATUS_IGNORE);
  asking_ = false;
  answer_time_ = clock::now() - asked_at_;
  if (deal_message_.size() < deal_header_words) throw std::runtime_error("a deal too short for its header");
  const std::uint64_t closed = deal_message_[0];
  const std::uint64_t dealt = deal_message_[1];
  if (dealt > deal_message_.size() || deal_message_.size() != deal_header_words + 2 * dealt) {
    throw std::runtime_error("a deal whose length does not match its header");
  }
  if (dealt > 0) {
    desk.deal(std::span<const std::uint64_t>(deal_message_.data() + deal_header_words, dealt));
    for (std::uint64_t n = 0; n < dealt; ++n) {
      const double cost = std::bit_cast<double>(deal_message_[deal_header_words + dealt + n]);
      queued_costs_.push_back(cost);
      queued_cost_ += cost;
    }
  }
  // The queue of a rank that shares its taker's is closed by the taker alone.
  if (closed != 0 && !deal_closed_ && taker_) {
    desk.close_deal();
    deal_closed_ = true;
  }
}

// The other ranks keep their queue filled and list what they finished; one ask at a time.
void mpi_team::ask_for_slices(team_desk& desk) {
  if (asking_) receive_deal(desk);
  // A rank that shares its taker's queue asks for no slices: the taker deals for it.
  if (!taker_ && !deal_closed_ && desk.deal_closed()) deal_closed_ = true;
  if (asking_ || listed_all_) return;
  // The last ask was received: its answer came.
  MPI_Wait(&ask_request_, MPI_STATUS_IGNORE);
  const clock::time_point now = clock::now();
  const bool may_want = taker_ && !deal_closed_ && !stopping_;
  const wanted lacks = may_want ? queue_lacks(desk, answer_time_) : wanted{};
  const bool want_slices = lacks.most > 0;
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
  // Stamped after the list was taken (see the header).
  const std::uint64_t stamp = round_stamp();
  if (!finished.empty()) latest_stamp_ = std::max(latest_stamp_, stamp);
  ask_message_.assign(
      {std::bit_cast<std::uint64_t>(lacks.cost), lacks.least, lacks.most, stamp, finished.size(), census.size()});
  for (const finished_slice& s : finished) {
    ask_message_.insert(ask_message_.end(),
                        {s.slice, s.work, s.pairs_visited, s.reduced_fractions, s.distinct_quotients});
  }
  const std::size_t census_at = ask_message_.size();
  ask_message_.resize(census_at + (census.size() + 7) / 8, 0);
  if (!census.empty()) std::memcpy(ask_message_.data() + census_at, census.data(), census.size());
  // Sent without blocking: rank 0 may be in a round, waiting on this rank.
  MPI_Isend(ask_message_.data(), static_cast<int>(ask_message_.size()), MPI_UINT64_T, 0, ask_tag, comm_,
            &ask_request_);
  asking_ = true;
  asked_at_ = now;
}

bool mpi_team::busy(team_desk& desk) const {
  if (!desk.threads_done()) return true;
  if (lead()) return !deal_closed_;
  // A list stamped with a round this rank has not started is accepted after that round at the
  // earliest: the run must not end before it.
  return !(deal_closed_ || stopping_) || asking_ || !listed_all_ || latest_stamp_ > rounds_started_;
}

// Starts, follows and ends the rounds; returns true once a round found no rank busy.
bool mpi_team::advance_round(team_desk& desk) {
  const clock::time_point now = clock::now();
  const std::size_t ranks = static_cast<std::size_t>(ranks_);
  if (phase_ == round_phase::idle) {
    const bool idle_here = !busy(desk);
    if (idle_here && figures_.idle_after == 0) figures_.idle_after = seconds(now - first_turn_);
    // Rounds keep their distance while this rank's threads sweep. Once they have ended, the rank
    // waits on rounds alone (for the one its last list was stamped with, then for the last): it
    // starts each as soon as the one before ends, and the busy ranks set the pace.
    if (!idle_here && !threads_ended_ && now < next_round_) return false;
    // Taken now, after the round began: see the argument in the header. The lead's first round
    // sends its whole table, which a checkpoint file may have filled.
    own_changes_.clear();
    bool took_all = true;
    if (taker_) {
      // Before the take: a list stamped with the old value is in this round's take or a later one.
      if (shares_table()) rounds_taken().store(rounds_started_ + 1, std::memory_order_seq_cst);
      took_all = desk.take_table_changes(lead() && rounds_started_ == 0 && tree_ranks_ > 1, most_changes_per_round,
                                         own_changes_);
    }
    header_out_ = (std::uint64_t{own_changes_.size()} << header_flag_bits) | (idle_here ? 0 : busy_flag) |
                  (stopping_ ? stopping_flag : 0) | (took_all ? 0 : changes_left_flag);
    headers_in_.assign(ranks, 0);
    ++rounds_started_;
    round_work_ = clock::now() - now;
    MPI_Iallgather(&header_out_, 1, MPI_UINT64_T, headers_in_.data(), 1, MPI_UINT64_T, comm_, &round_request_);
    figures_.round_bytes_sent += sizeof(std::uint64_t);
    phase_ = round_phase::header;
  }
  if (phase_ == round_phase::header) {
    int complete = 0;
    MPI_Test(&round_request_, &complete, MPI_STATUS_IGNORE);
    if (complete == 0) return false;
    bool stop_told = false;
    std::uint64_t changes = 0;
    for (std::size_t r = 0; r < ranks; ++r) {
      stop_told = stop_told || (headers_in_[r] & stopping_flag) != 0;
      changes += headers_in_[r] >> header_flag_bits;
    }
    figures_.round_bytes_received += sizeof(std::uint64_t) * (ranks - 1);
    if (stop_told && !stopping_) {
      desk.stop();
      stop_here(desk);
    }
    round_changes_ = changes;
    if (changes == 0) {
      ++figures_.quiet_rounds;
      return end_round(desk, clock::duration{});
    }
    // This rank's table is its taker's, which takes the changes for it.
    if (!taker_) return end_round(desk, clock::duration{});
    // Ascending, as they are merged and sent. The rest of a busy round blocks this thread (the
    // threads sweep on): every rank is in the same round, and a large message moves far faster
    // in one blocking call than a piece at each turn.
    merged_.assign(own_changes_.rbegin(), own_changes_.rend());
    const clock::time_point work_began = clock::now();
    reduce_changes();
    // Rank 0 holds the earliest entry of every count changed anywhere: its own table takes them
    // before it tells them, and so before this round can complete anywhere.
    if (lead()) {
      figures_.entries_received += merged_.size() - own_changes_.size();
      desk.merge_table_changes(merged_);
      encode_runs(merged_, union_words_);
      union_length_ = union_words_.size();
      figures_.round_bytes_sent += sizeof(std::uint64_t) * (union_length_ + 1) * static_cast<std::size_t>(tree_ranks_ - 1);
    }
    MPI_Bcast(&union_length_, 1, MPI_UINT64_T, 0, rounds_comm_);
    if (union_length_ > static_cast<std::uint64_t>(INT32_MAX)) throw std::length_error("too many changes for one round");
    if (!lead()) union_words_.resize(union_length_);
    MPI_Bcast(union_words_.data(), static_cast<int>(union_length_), MPI_UINT64_T, 0, rounds_comm_);
    if (!lead()) {
      const std::uint64_t received = sizeof(std::uint64_t) * (union_length_ + 1);
      figures_.round_bytes_received += received;
      figures_.largest_round_received = std::max(figures_.largest_round_received, received);
      decode_runs(union_words_, merged_);
      figures_.entries_received += merged_.size();
      desk.merge_table_changes(merged_);
    }
    return end_round(desk, clock::now() - work_began);
  }
  return false;
}

// The binomial tree to rank 0: at step s, a rank whose lowest set bit is s sends what it has
// merged to the rank 2^s below it, and its part is done; a rank whose s + 1 low bits are clear
// first merges what the rank 2^s above it sends, when there is one. What a rank sends is the
// earliest entry of every count its subtree changed, ascending: a count several ranks found
// travels once on each hop, never once per rank.
void mpi_team::reduce_changes() {
  for (int step = 0; (1 << step) < tree_ranks_; ++step) {
    const int bit = 1 << step;
    if ((tree_rank_ & bit) != 0) {
      encode_runs(merged_, send_words_);
      if (send_words_.size() > static_cast<std::size_t>(INT32_MAX)) {
        throw std::length_error("too many changes for one round");
      }
      MPI_Send(send_words_.data(), static_cast<int>(send_words_.size()), MPI_UINT64_T, tree_rank_ - bit, reduce_tag, rounds_comm_);
      figures_.round_bytes_sent += sizeof(std::uint64_t) * send_words_.size();
      return;
    }
    if (tree_rank_ + bit >= tree_ranks_) continue;
    MPI_Status status;
    MPI_Probe(tree_rank_ + bit, reduce_tag, rounds_comm_, &status);
    int words = 0;
    MPI_Get_count(&status, MPI_UINT64_T, &words);
    receive_words_.resize(static_cast<std::size_t>(words));
    MPI_Recv(receive_words_.data(), words, MPI_UINT64_T, tree_rank_ + bit, reduce_tag, rounds_comm_, MPI_STATUS_IGNORE);
    const std::uint64_t received = sizeof(std::uint64_t) * receive_words_.size();
    figures_.round_bytes_received += received;
    figures_.largest_round_received = std::max(figures_.largest_round_received, received);
    decode_runs(receive_words_, incoming_);
    merge_earliest(merged_, incoming_, scratch_);
    merged_.swap(scratch_);
  }
}

bool mpi_team::end_round(team_desk& desk, clock::duration work) {
  round_work_ += work;
  ++rounds_done_;
  ++figures_.rounds;
  phase_ = round_phase::idle;
  // This rank's own work in a round grows with the changes, which only pile up the more for a
  // later round: rounds twice that work apart keep it under half of this thread's time.
  next_round_ = clock::now() + std::max<clock::duration>(round_interval, 2 * round_work_);
  if (lead()) {
    // Round rounds_done_ - 1 has completed: a rank's reports stamped with it or earlier may be
    // accepted once a round from then on took all of that rank's changes. Lists of one rank
    // arrive in the order it sent them, so each census accepted is the one that goes with every
    // slice of that rank accepted so far.
    MPI_Wait(&takers_request_, MPI_STATUS_IGNORE);
    last_round_taking_all_.resize(static_cast<std::size_t>(ranks_), 0);
    for (std::size_t r = 0; r < static_cast<std::size_t>(ranks_); ++r) {
      if ((headers_in_[r] & changes_left_flag) == 0) last_round_taking_all_[r] = rounds_done_;
    }
    const auto accepted = [&](const heard_list& h) {
      const auto taker = static_cast<std::size_t>(taker_of_[static_cast<std::size_t>(h.rank)]);
      if (h.round >= last_round_taking_all_[taker]) return false;
      for (const finished_slice& s : h.slices) desk.accept_finished(s);
      if (!h.census.empty()) desk.accept_census(static_cast<std::size_t>(h.rank), h.census);
      return true;
    };
    heard_.erase(std::remove_if(heard_.begin(), heard_.end(), accepted), heard_.end());
  }
  // The run is over once no rank is busy and none had a change left to send.
  return round_changes_ == 0 && std::none_of(headers_in_.begin(), headers_in_.end(), [](std::uint64_t header) {
           return (header & busy_flag) != 0;
         });
}

void mpi_team::wait_for_maker(MPI_Request& request) {
  if (control_.bytes.empty()) return wait_softly(request);
  if (maker()) {
    raise_arrivals();
    return wait_softly(request);
  }
  // Until the maker arrives this rank sleeps, and tests the request every tenth of a second all
  // the same: it may complete before the maker's word (where the maker joined it first and a
  // rank of another machine came last, say). Woken, the rank waits softly: the maker is in the
  // request too, and the rest comes within milliseconds.
  for (int done = 0;;) {
    MPI_Test(&request, &done, MPI_STATUS_IGNORE);
    if (done != 0) return;
    std::uint32_t arrivals = 0;
    if (take_new_arrival(arrivals)) return wait_softly(request);
    sleep_while(control_word(arrivals_offset), arrivals);
  }
}

void wait_softly(MPI_Request& request) {
  // The sleeps grow to a longest one: a short wait costs little latency, and a long one (the
  // lines of a bfloat16 run take seconds to write) wakes each waiting rank some 2,000 times a
  // second rather than 5,000. Not longer: a collective's every hop waits for a rank's next test,
  // so its latency is the longest sleep times the depth of its tree.
  auto sleep = first_sleep;
  for (int done = 0;;) {
    MPI_Test(&request, &done, MPI_STATUS_IGNORE);
    if (done != 0) return;
    std::this_thread::sleep_for(sleep);
    sleep = std::min(2 * sleep, longest_sleep);
  }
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
