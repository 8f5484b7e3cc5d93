// The shared table of earliest pairs per count: lock-free, allocated in chunks as it fills.
#include "tables/record_table.hpp"

#include <cstdlib>

namespace collision::detail {

record_table::record_table(std::uint64_t max_count)
    : chunk_count_((max_count >> chunk_bits) + 1),
      chunks_(new std::atomic<std::uint64_t*>[chunk_count_]) {
  for (std::uint64_t c = 0; c < chunk_count_; ++c) chunks_[c].store(nullptr, std::memory_order_relaxed);
}

record_table::~record_table() {
  for (std::uint64_t c = 0; c < chunk_count_; ++c) std::free(chunks_[c].load(std::memory_order_relaxed));
}

std::uint64_t* record_table::chunk_for(std::uint64_t count) noexcept {
  std::atomic<std::uint64_t*>& slot = chunks_[count >> chunk_bits];
  std::uint64_t* chunk = slot.load(std::memory_order_acquire);
  if (chunk != nullptr) return chunk;
  // Zeroed memory: 0 is "no pair yet", since every pair has i >= 1.
  auto* fresh = static_cast<std::uint64_t*>(std::calloc(std::size_t{1} << chunk_bits, sizeof(std::uint64_t)));
  if (fresh == nullptr) return nullptr;
  if (slot.compare_exchange_strong(chunk, fresh, std::memory_order_acq_rel)) return fresh;
  std::free(fresh);
  return chunk;
}

void record_table::offer(std::uint64_t count, std::uint32_t i, std::uint32_t j) noexcept {
  // An incomplete table ends the run in failure: later offers cannot help, and retrying the
  // failed allocation for each of them would slow the rest of the sweep many times over.
  if (out_of_memory_.load(std::memory_order_relaxed)) return;
  const std::uint64_t code = (std::uint64_t{i} << 32) | j;
  std::uint64_t* const chunk = chunk_for(count);
  if (chunk == nullptr) {
    out_of_memory_.store(true, std::memory_order_release);
    return;
  }
  std::atomic_ref<std::uint64_t> entry(chunk[count & ((1u << chunk_bits) - 1)]);
  std::uint64_t current = entry.load(std::memory_order_acquire);
  while ((current == 0 || code < current) &&
         !entry.compare_exchange_weak(current, code, std::memory_order_release, std::memory_order_acquire)) {
  }
  std::uint64_t high = highest_.load(std::memory_order_relaxed);
  while (count > high && !highest_.compare_exchange_weak(high, count, std::memory_order_release)) {
  }
}

std::uint64_t record_table::pair_code(std::uint64_t count) const noexcept {
  if ((count >> chunk_bits) >= chunk_count_) return 0;
  std::uint64_t* chunk = chunks_[count >> chunk_bits].load(std::memory_order_acquire);
  if (chunk == nullptr) return 0;
  return std::atomic_ref<std::uint64_t>(chunk[count & ((1u << chunk_bits) - 1)]).load(std::memory_order_acquire);
}

}  // namespace collision::detail
