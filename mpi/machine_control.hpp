// The control block the ranks of one machine share, and the maker's blocks handed out through it.
//
// A small block of shared memory through which the machine's maker hands the others the blocks
// it planned into, and on whose futex words they sleep.
// The lowest rank of the machine, its maker, makes the control block first, so that the others
// can sleep on it while it plans with the threads of all of them. It then makes the run's blocks
// (POSIX shared memory, unlinked once every rank has tried to map them), lists them in the control
// block, and wakes the others; each maps them and counts itself there, with whether it could, and
// the maker wakes them again with the verdict: every rank mapped them, or none keeps them. So the
// machine's start takes no MPI call, and no rank waits on another's next test of a request. The
// ranks on rank 0's machine sleep on the same word again while rank 0 writes the lines.
#pragma once

#include <mpi.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

#include "collision/sweep_team.hpp"
#include "shared_memory.hpp"

namespace collision_mpi {

// A shared block's description, as the maker lists it: its size, then its name.
struct block_description {
  std::uint64_t bytes;
  char name[block_name_bytes];
};

// The most blocks a machine shares (a sweep makes 7).
inline constexpr std::size_t most_shared_blocks = 16;

// The control block as it lies in shared memory, zeroed when made. The 32-bit words are read and
// written through std::atomic_ref; two of them are futex words.
struct control_block {
  std::uint64_t rounds_taken;   // the rounds whose take of the table's changes the owner began
  std::uint32_t maker_arrivals; // futex word: raised by the maker at each step it ends
  std::uint32_t ranks_tried;    // futex word, on which the maker waits: other ranks that tried the blocks
  std::uint32_t ranks_failed;   // of those, the ones that could not map them
  std::uint32_t verdict;        // 1: every rank mapped them
  std::uint32_t blocks_listed;
  block_description blocks[most_shared_blocks];
};
static_assert(std::is_standard_layout_v<control_block> && std::is_trivially_copyable_v<control_block>);
static_assert(alignof(control_block) <= alignof(std::max_align_t), "mmap's pages align it");

class machine_control final : public collision::machine_share {
 public:
  // Collective over `machine`, the ranks of this machine. With `share_memory`, and more than one
  // rank there, the maker makes the control block and every rank maps it; `threads` are this
  // rank's, summed over the machine for the maker's planning.
  machine_control(MPI_Comm machine, bool share_memory, bool members_elsewhere, unsigned threads);
  machine_control(const machine_control&) = delete;
  machine_control& operator=(const machine_control&) = delete;

  // Whether every rank of the machine mapped the control block: without it they share nothing,
  // and each plans alone at once, with its own threads.
  bool linked() const noexcept { return control_ != nullptr; }
  // Whether publish handed this rank the maker's blocks: it shares its machine's table.
  bool shares_table() const noexcept { return shares_table_; }
  // The control block's count of the rounds whose take of the table's changes its owner began,
  // read and written through std::atomic_ref; null when not linked.
  std::uint64_t* rounds_taken() const noexcept { return linked() ? &control()->rounds_taken : nullptr; }

  // Waits for a request that the machine's maker joins after work of its own (at rank 0, the
  // lines: the program's last barrier). The others sleep until it arrives, then wait sleeping.
  void wait_for_maker(MPI_Request& request);

  // machine_share
  bool maker() const noexcept override { return machine_rank_ == 0; }
  unsigned planning_threads() const noexcept override { return machine_threads_; }
  bool members_elsewhere() const noexcept override { return members_elsewhere_; }
  collision::shared_block make_block(std::size_t bytes) override;
  std::vector<collision::shared_block> publish(bool complete) override;

 private:
  control_block* control() const noexcept { return reinterpret_cast<control_block*>(control_->data()); }
  // The maker arrives: raises its word and wakes the others. They wait for the next arrival
  // they have not seen.
  void raise_arrivals();
  void await_arrival();
  // Reads the maker's arrivals into `arrivals`; whether they hold one this rank had not seen,
  // which it has seen from now on.
  bool take_new_arrival(std::uint32_t& arrivals);

  int machine_rank_ = 0;
  int machine_ranks_ = 1;
  unsigned machine_threads_ = 1;
  bool members_elsewhere_ = false;
  bool shares_table_ = false;
  std::shared_ptr<posix_block> control_;                // null: not linked
  std::vector<std::shared_ptr<posix_block>> made_;      // the maker's, until published
  std::uint32_t arrivals_seen_ = 0;
};

}  // namespace collision_mpi
