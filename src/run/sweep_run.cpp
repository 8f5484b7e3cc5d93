// The run's state: planning it, resuming it, weighing its work, marking its slices finished.
#include "run/sweep_run.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <type_traits>

#include "results/result_access.hpp"
#include "plan/pruning.hpp"
#include "plan/slice_plan.hpp"
#include "threads/for_each_on_threads.hpp"

namespace collision::detail {

namespace {
static_assert(std::is_trivially_copyable_v<planned_slice> && std::is_trivially_copyable_v<odd_prime_test>);

// The blocks a machine's maker shares, by name, in the order it makes them: the factors' two
// arrays (as the filter places them), then those of make_shared_blocks.
struct machine_blocks {
  const shared_block& factor_offsets;
  const shared_block& factor_tests;
  const shared_block& plan;     // the slices
  const shared_block& entries;  // the table's
  const shared_block& reached;  // the table's chunks reached
  const shared_block& marks;    // the table's changes, marked for members elsewhere
  const shared_block& pile;     // the slices dealt to the machine
};

machine_blocks named_blocks(const std::vector<shared_block>& blocks) {
  if (blocks.size() != 7) throw sweep_failure("the team shared other blocks than a plan needs");
  return {blocks[0], blocks[1], blocks[2], blocks[3], blocks[4], blocks[5], blocks[6]};
}

// What one block holds at the start: the bytes of an array the maker made in its own memory, or
// (from null) nothing yet, its pages only reserved.
struct block_copy {
  shared_block block;
  const void* from;
};

// Reserves the blocks' pages and copies the arrays in, on up to `threads` threads that take
// pieces of `copy_piece_bytes` in turn, each reserving a piece's pages and then copying it: pages
// of shared memory are given out one fault at a time, and those spread over threads as the
// copying does. Every thread is started before any reserves: a reservation holds the process's
// memory map for reading while it lasts, and a thread's start has to change that map for its
// stack, so threads started one by one beside reserving ones would each wait for the
// reservations under way. False when the pages cannot be had.
bool reserve_and_copy(std::span<const block_copy> copies, unsigned threads) {
  constexpr std::size_t copy_piece_bytes = std::size_t{1} << 21;
  std::vector<std::pair<std::size_t, std::size_t>> pieces;  // (copy, offset)
  for (std::size_t c = 0; c < copies.size(); ++c) {
    const std::size_t bytes = copies[c].block.bytes.size();
    for (std::size_t offset = 0; offset == 0 || offset < bytes; offset += copy_piece_bytes) {
      pieces.emplace_back(c, offset);
    }
  }
  std::atomic<bool> reserved{true};
  const auto copy_piece = [&](std::size_t p, unsigned) noexcept {
    const auto [c, begin] = pieces[p];
    const shared_block& block = copies[c].block;
    const std::size_t end = std::min(block.bytes.size(), begin + copy_piece_bytes);
    if (!block.reserve(begin, std::max<std::size_t>(end - begin, 1))) {
      reserved.store(false, std::memory_order_relaxed);
      return false;
    }
    if (copies[c].from != nullptr) {
      std::memcpy(block.bytes.data() + begin, static_cast<const std::byte*>(copies[c].from) + begin, end - begin);
    }
    return true;
  };
  for_each_on_threads(pieces.size(), threads, copy_piece, helpers_start::all_together);
  return reserved.load(std::memory_order_relaxed);
}

// The maker's factor arrays, placed in blocks of shared memory reserved on `threads` threads:
// the factors are written once, where every member on the machine reads them. After a block that
// cannot be had, the filter allocates the arrays left, and the machine shares none.
class block_placer final : public array_placer {
 public:
  block_placer(machine_share& share, unsigned threads, std::vector<shared_block>& blocks)
      : share_(share), threads_(threads), blocks_(blocks) {}
  void* place(std::size_t bytes) override {
    if (!placed_all_) return nullptr;
    try {
      const block_copy reserved{share_.make_block(bytes), nullptr};
      if (reserve_and_copy(std::span(&reserved, 1), threads_)) {
        blocks_.push_back(reserved.block);
        return reserved.block.bytes.data();
      }
    } catch (const std::bad_alloc&) {
    }
    placed_all_ = false;
    return nullptr;
  }
  bool placed_all() const noexcept { return placed_all_; }

 private:
  machine_share& share_;
  const unsigned threads_;
  std::vector<shared_block>& blocks_;
  bool placed_all_ = true;
};

template <class T>
std::span<T> block_as(const shared_block& block) {
  return {reinterpret_cast<T*>(block.bytes.data()), block.bytes.size() / sizeof(T)};
}
}  // namespace

sweep_run::sweep_run(const sweep_options& options_in, unsigned threads, bool lead_in, bool mark_changes,
                     machine_share* share, sweep_progress* progress_in)
    : options(options_in),
      shape(make_run_shape(options_in.format, options_in.limit, !options_in.visit_every_pair, options_in.rounding)),
      keep_outcomes(!shape.prunes || options_in.take_figures),
      threads(threads),
      lead(lead_in),
      progress(progress_in) {
  // 1. The factors and the plan: here, or by the maker of this machine's shared copies, on the
  //    threads of every member there, which are idle until it publishes them. A member whose
  //    maker could not make them plans alone.
  std::vector<shared_block> blocks;
  if (share == nullptr) {
    plan_here(threads);
  } else if (share->maker()) {
    try {
      plan_here(std::max(threads, share->planning_threads()), share);
    } catch (...) {
      // The others wait for the blocks: they are told there are none, and plan alone.
      share->publish(false);
      throw;
    }
  }
  // The entries are marked for a team member to send to members with tables of their own.
  const bool mark_shared = share != nullptr && share->members_elsewhere();
  if (share != nullptr) {
    const bool made = share->maker() && factors_shared_ &&
                      make_shared_blocks(*share, mark_shared, std::max(threads, share->planning_threads()));
    blocks = share->publish(made);
    if (blocks.empty() && !share->maker()) plan_here(threads);
    if (!blocks.empty()) take_shared_plan(blocks);
  }
  // 2. The table, and the rest of the state.
  if (!blocks.empty()) {
    records = std::make_shared<record_table>(largest_bound, &halt, mark_shared, shared_table(blocks, mark_shared));
    // The threads of every member on the machine take from one pile, as one process's threads
    // take from one queue.
    const shared_block& pile = named_blocks(blocks).pile;
    if (pile.bytes.size() != shared_pile::words_for(slices.size()) * sizeof(std::uint64_t)) {
      throw sweep_failure("the team shared a pile of another size");
    }
    queue.attach_pile(block_as<std::uint64_t>(pile).data(), slices.size());
  } else {
    records = std::make_shared<record_table>(largest_bound, &halt, mark_changes);
  }
  // Pruned slices stop before their counts are final: a pruned run's census is counted apart.
  if (options.take_census && options.visit_every_pair) census.emplace(shape);
  finished = std::vector<std::atomic<std::uint8_t>>(slices.size());
  outcomes.resize(keep_outcomes ? slices.size() : 0);
  slice_work.resize(slices.size());
  highest_relevant_.resize(slices.size());
  for (std::size_t s = 0; s < slices.size(); ++s) highest_relevant_[s] = slices[s].count_bound;
}

void sweep_run::plan_here(unsigned plan_threads, machine_share* maker_share) {
  // The factors, then the plan, each on every thread: both divide their work into many small
  // pieces that the threads take in turn, so that one after the other ends sooner than the
  // two side by side on shares of the threads (the times: docs/bench/2026-12-21-planning.md).
  try {
    if (maker_share != nullptr) {
      block_placer placer(*maker_share, plan_threads, factor_blocks_);
      primes_.emplace(shape.limit, plan_threads, &placer);
      factors_shared_ = placer.placed_all();
    } else {
      primes_.emplace(shape.limit, plan_threads);
    }
  } catch (const std::bad_alloc&) {
    throw sweep_failure("out of memory for the factor table (" + std::to_string(shape.limit) + " numerators)");
  }
  // The plan depends on the bound, the format, slice_cells and whether every pair is visited
  // only, so that a checkpoint file can be resumed at any thread count; so does the factor table.
  slices = plan_run(shape, options.slice_cells, plan_threads);
  size_from_plan();
}

void sweep_run::size_from_plan() noexcept {
  for (const planned_slice& s : slices) {
    largest_bound = std::max(largest_bound, s.count_bound);
    largest_slice = std::max(largest_slice, s.key_last - s.key_first + 1);
  }
}

bool sweep_run::make_shared_blocks(machine_share& share, bool mark_changes, unsigned copy_threads) {
  try {
    // Made in machine_blocks' order; the plan copied in and the others reserved, together on the
    // threads. The table's entries are reserved a chunk at a time, as offers reach them.
    const block_copy plan{share.make_block(slices.size() * sizeof(planned_slice)), slices.data()};
    share.make_block(record_table::entries_bytes(largest_bound));
    const block_copy filled[] = {
        plan,
        {share.make_block(record_table::chunk_count(largest_bound)), nullptr},
        {share.make_block(mark_changes ? record_table::marks_bytes(largest_bound) : 1), nullptr},
        {share.make_block(shared_pile::words_for(slices.size()) * sizeof(std::uint64_t)), nullptr}};
    return reserve_and_copy(filled, copy_threads);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void sweep_run::take_shared_plan(const std::vector<shared_block>& blocks) {
  const machine_blocks named = named_blocks(blocks);
  // The maker has the plan, and wrote the factors into these blocks.
  if (primes_) return;
  const std::span<const planned_slice> plan = block_as<const planned_slice>(named.plan);
  slices.assign(plan.begin(), plan.end());
  size_from_plan();
  const std::span<const std::uint32_t> offsets = block_as<const std::uint32_t>(named.factor_offsets);
  if (offsets.size() != std::size_t{shape.limit} + 2) throw sweep_failure("the team shared factors of another bound");
  primes_.emplace(shape.limit, offsets.data(), block_as<const odd_prime_test>(named.factor_tests).data());
}

record_table::storage sweep_run::shared_table(const std::vector<shared_block>& blocks, bool mark_changes) const {
  const machine_blocks named = named_blocks(blocks);
  if (named.entries.bytes.size() != record_table::entries_bytes(largest_bound)) {
    throw sweep_failure("the team shared a table of another size");
  }
  record_table::storage storage;
  storage.entries = block_as<std::uint64_t>(named.entries).data();
  storage.reached = block_as<std::uint8_t>(named.reached).data();
  storage.marks = mark_changes ? block_as<std::uint64_t>(named.marks).data() : nullptr;
  storage.reserve = named.entries.reserve;
  // The table keeps every block mapped: the record lines are read from it after the run.
  storage.keep = std::make_shared<std::vector<shared_block>>(blocks);
  return storage;
}

void sweep_run::resume_from(const checkpoint_progress& state) {
  for (std::size_t s = 0; s < slices.size(); ++s) {
    finished[s].store(state.finished[s], std::memory_order_relaxed);
    resumed += state.finished[s];
  }
  if (!shape.prunes) outcomes = state.outcomes;
  if (state.census) census->restore(*state.census);
  slice_work = state.work;
}

std::uint64_t sweep_run::list_pending() {
  std::uint64_t work_before = 0;
  for (std::size_t s = 0; s < slices.size(); ++s) {
    if (finished[s].load(std::memory_order_relaxed) != 0) {
      work_before += slice_work[s];
    } else {
      pending.push_back(s);
    }
  }
  return work_before;
}

std::uint64_t sweep_run::check_work(std::size_t slice) const noexcept {
  return shape.prunes ? check_work_per_cell * (std::uint64_t{slices[slice].key_last - slices[slice].key_first} + 1) : 0;
}

std::uint64_t sweep_run::total_work() {
  // The finished slices weigh what they did. A slice not finished weighs its first check, and the
  // share of its region's pairs that the finished slices swept of theirs: the bound that decides
  // how far a slice goes is known only once it is checked, and most stop at once.
  std::uint64_t total = 0;
  double swept = 0;          // pairs the finished slices swept, as progress weighs them
  double swept_regions = 0;  // the pairs of their regions
  double pending_regions = 0;
  for (std::size_t s = 0; s < slices.size(); ++s) {
    if (finished[s].load(std::memory_order_acquire) != 0) {
      total += slice_work[s];
      swept += static_cast<double>(slice_work[s] - std::min(slice_work[s], check_work(s)));
      swept_regions += slices[s].estimated_pairs;
    } else {
      total += check_work(s);
      pending_regions += slices[s].estimated_pairs;
    }
  }
  const double share_swept = !shape.prunes || swept_regions == 0 ? 1.0 : std::min(1.0, swept / swept_regions);
  return total + static_cast<std::uint64_t>(share_swept * pending_regions);
}

double sweep_run::estimated_pairs_needed(std::size_t slice) {
  if (!shape.prunes) return slices[slice].estimated_pairs;
  const std::uint32_t rows = last_row_needed(slices[slice], shape, *records, 0, 0, highest_relevant_[slice]);
  return estimated_pairs_in_rows(slices[slice], shape.limit, 0, rows);
}

std::uint64_t sweep_run::finished_work() const {
  std::uint64_t work = 0;
  for (std::size_t s = 0; s < slices.size(); ++s) {
    if (finished[s].load(std::memory_order_relaxed) != 0) work += slice_work[s];
  }
  return work;
}

std::size_t sweep_run::finished_count() const {
  std::size_t count = 0;
  for (const std::atomic<std::uint8_t>& f : finished) count += f.load(std::memory_order_relaxed);
  return count;
}

sweep_context sweep_run::context() const noexcept {
  return {shape, &*primes_, records.get(), nullptr, &halt};
}

void sweep_run::mark_finished(std::size_t index, const slice_outcome& outcome) {
  if (keep_outcomes) outcomes[index] = outcome;
  slice_work[index] = outcome.work + check_work(index);
  finished[index].store(1, std::memory_order_release);
  if (progress != nullptr) result_access::add_done(*progress, slice_work[index]);
  if (!lead) {
    const std::lock_guard<std::mutex> lock(log_mutex_);
    finished_log_.push_back(
        {index, outcome.work, outcome.pairs_visited, outcome.reduced_fractions, outcome.distinct_quotients});
  }
}

std::vector<finished_slice> sweep_run::take_finished_log() {
  std::vector<finished_slice> taken;
  const std::lock_guard<std::mutex> lock(log_mutex_);
  taken.swap(finished_log_);
  return taken;
}

checkpoint_progress sweep_run::snapshot() const {
  checkpoint_progress state;
  state.finished.resize(slices.size());
  state.work.resize(slices.size());
  const auto read_marks = [&] {
    for (std::size_t s = 0; s < slices.size(); ++s) {
      state.finished[s] = finished[s].load(std::memory_order_acquire);
      if (state.finished[s] != 0) state.work[s] = slice_work[s];
    }
  };
  if (census) {
    state.census = census->snapshot(read_marks);
  } else {
    read_marks();
  }
  if (options.visit_every_pair) {
    state.outcomes.resize(slices.size());
    for (std::size_t s = 0; s < slices.size(); ++s) {
      if (state.finished[s] != 0) state.outcomes[s] = outcomes[s];
    }
  }
  return state;
}

void sweep_run::throw_if_out_of_memory() const {
  if (records->out_of_memory()) {
    throw sweep_failure("out of memory for the record table (" + std::to_string(records->highest()) +
                        " counts held)");
  }
  if (census && census->out_of_memory()) throw sweep_failure("out of memory for the census");
}

}  // namespace collision::detail
