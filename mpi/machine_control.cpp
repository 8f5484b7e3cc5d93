// The control block: made and mapped at the start, the maker's blocks published, the futex sleeps.
#include "machine_control.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "sleeping_wait.hpp"

namespace collision_mpi {

machine_control::machine_control(MPI_Comm machine, bool share_memory, bool members_elsewhere, unsigned threads)
    : members_elsewhere_(members_elsewhere) {
  MPI_Comm_rank(machine, &machine_rank_);
  MPI_Comm_size(machine, &machine_ranks_);
  // Made now, so that the others can sleep on it while the maker plans: its name goes to every
  // rank of the machine, and is unlinked once they all tried it.
  const bool wants_control = share_memory && machine_ranks_ > 1;
  std::shared_ptr<posix_block> control;
  if (wants_control) {
    block_description description{sizeof(control_block), {}};
    if (maker()) {
      const std::string made = block_name("control");
      if (!made.empty()) control = posix_block::open(made, sizeof(control_block), true);
      if (control != nullptr && !control->reserve(0, sizeof(control_block))) {
        control->unlink();
        control = nullptr;
      }
      if (control != nullptr) std::memcpy(description.name, made.c_str(), made.size() + 1);
    }
    MPI_Bcast(&description, sizeof description, MPI_BYTE, 0, machine);
    description.name[block_name_bytes - 1] = '\0';
    if (!maker() && description.name[0] != '\0') {
      control = posix_block::open(description.name, sizeof(control_block), false);
    }
  }
  // The threads of the machine, and how many of its ranks could not map the control block.
  unsigned long long mine[2] = {threads, wants_control && control == nullptr ? 1ull : 0ull};
  unsigned long long all[2] = {0, 0};
  MPI_Allreduce(mine, all, 2, MPI_UNSIGNED_LONG_LONG, MPI_SUM, machine);
  machine_threads_ = static_cast<unsigned>(std::min<unsigned long long>(std::max<unsigned long long>(all[0], 1), 1024));
  if (control != nullptr && maker()) control->unlink();
  if (control != nullptr && all[1] == 0) control_ = std::move(control);
}

collision::shared_block machine_control::make_block(std::size_t bytes) {
  // A block that cannot be listed in the control block cannot be had.
  if (made_.size() == most_shared_blocks) throw std::bad_alloc();
  const std::string name = block_name(std::to_string(made_.size()));
  if (name.empty()) throw std::bad_alloc();
  std::shared_ptr<posix_block> block = posix_block::open(name, bytes, true);
  if (block == nullptr) throw std::bad_alloc();
  made_.push_back(block);
  return posix_block::shared(block);
}

void machine_control::raise_arrivals() {
  std::atomic_ref<std::uint32_t>(control()->maker_arrivals).fetch_add(1, std::memory_order_release);
  wake_all(&control()->maker_arrivals);
}

bool machine_control::take_new_arrival(std::uint32_t& arrivals) {
  arrivals = std::atomic_ref<std::uint32_t>(control()->maker_arrivals).load(std::memory_order_acquire);
  if (arrivals == arrivals_seen_) return false;
  arrivals_seen_ = arrivals;
  return true;
}

void machine_control::await_arrival() {
  for (std::uint32_t arrivals = 0; !take_new_arrival(arrivals);) sleep_while(&control()->maker_arrivals, arrivals);
}

// Through the control block alone, with no MPI call: the others sleep on it until the maker
// arrives, and each step wakes the side that waits for it at once.
std::vector<collision::shared_block> machine_control::publish(bool complete) {
  control_block& shared = *control();
  const std::atomic_ref<std::uint32_t> tried(shared.ranks_tried);
  const std::atomic_ref<std::uint32_t> failed(shared.ranks_failed);
  const std::atomic_ref<std::uint32_t> verdict(shared.verdict);
  const std::atomic_ref<std::uint32_t> listed(shared.blocks_listed);
  std::vector<std::shared_ptr<posix_block>> mapped;
  if (maker()) {
    // 1. The maker lists the blocks as made, or none, and wakes the others; they plan alone
    //    when there are none.
    if (!complete) {
      for (const auto& block : made_) block->unlink();
      made_.clear();
    }
    for (std::size_t n = 0; n < made_.size(); ++n) {
      shared.blocks[n] = {made_[n]->bytes(), {}};
      std::memcpy(shared.blocks[n].name, made_[n]->name().c_str(), made_[n]->name().size() + 1);
    }
    listed.store(static_cast<std::uint32_t>(made_.size()), std::memory_order_relaxed);
    raise_arrivals();
    if (made_.empty()) return {};
    // 3. Once every other rank has tried them, the names go, and the maker tells whether all
    //    could map them: if one could not, none keeps them.
    const auto others = static_cast<std::uint32_t>(machine_ranks_ - 1);
    for (std::uint32_t seen = 0; (seen = tried.load(std::memory_order_acquire)) < others;) {
      sleep_while(&shared.ranks_tried, seen);
    }
    for (const auto& block : made_) block->unlink();
    const bool shared_by_all = failed.load(std::memory_order_relaxed) == 0;
    verdict.store(shared_by_all ? 1 : 0, std::memory_order_relaxed);
    raise_arrivals();
    mapped.swap(made_);
    if (!shared_by_all) return {};
  } else {
    // 2. Every other rank maps them and says whether it could.
    await_arrival();
    const std::uint32_t count = listed.load(std::memory_order_relaxed);
    if (count == 0) return {};
    for (std::uint32_t n = 0; n < count && n < most_shared_blocks; ++n) {
      block_description d = shared.blocks[n];
      d.name[block_name_bytes - 1] = '\0';
      mapped.push_back(posix_block::open(d.name, d.bytes, false));
    }
    const bool mapped_all = count <= most_shared_blocks &&
                            std::none_of(mapped.begin(), mapped.end(), [](const auto& b) { return b == nullptr; });
    if (!mapped_all) failed.fetch_add(1, std::memory_order_relaxed);
    tried.fetch_add(1, std::memory_order_release);
    wake_all(&shared.ranks_tried);
    await_arrival();
    if (verdict.load(std::memory_order_relaxed) == 0) return {};
  }
  std::vector<collision::shared_block> blocks;
  for (const auto& block : mapped) blocks.push_back(posix_block::shared(block));
  shares_table_ = true;
  return blocks;
}

void machine_control::wait_for_maker(MPI_Request& request) {
  if (!linked()) return wait_sleeping(request);
  if (maker()) {
    raise_arrivals();
    return wait_sleeping(request);
  }
  // Until the maker arrives this rank sleeps, and tests the request every tenth of a second all
  // the same: it may complete before the maker's word (where the maker joined it first and a
  // rank of another machine came last, say). Woken, the rank waits sleeping: the maker is in the
  // request too, and the rest comes within milliseconds.
  for (int done = 0;;) {
    MPI_Test(&request, &done, MPI_STATUS_IGNORE);
    if (done != 0) return;
    std::uint32_t arrivals = 0;
    if (take_new_arrival(arrivals)) return wait_sleeping(request);
    sleep_while(&control()->maker_arrivals, arrivals);
  }
}

}  // namespace collision_mpi
