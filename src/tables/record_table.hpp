// The earliest known pair, in walk order, at which some value's count reaches k, for every k.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace collision::detail {

// Shared by all threads. Entries only ever move earlier, so every value read is an upper bound
// of the true earliest pair, and all of them are exact once every slice has offered its pairs.
//
// Whoever offers count k has offered k - 1 before it (counts grow by one), with release order;
// a reader that loads entries with decreasing k therefore never sees row(k - 1) > row(k).
//
// Each count costs 8 bytes, in chunks of 2^16 counts allocated as counts are first offered; the
// record lines are read straight from here, so this is the only copy of them.
class record_table {
 public:
  // Room for counts 1 .. max_count. `halt` (may be null) is raised when memory for a chunk runs
  // out, so that every thread stops at the first failure rather than retrying on each offer.
  explicit record_table(std::uint64_t max_count, std::atomic<bool>* halt = nullptr);
  ~record_table();
  record_table(const record_table&) = delete;
  record_table& operator=(const record_table&) = delete;

  // Lowers the entry of `count` to (i, j) if that pair is earlier in walk order. Thread-safe.
  void offer(std::uint64_t count, std::uint32_t i, std::uint32_t j) noexcept;

  // Sets the entry of `count` to `code` while no thread offers, as when a run resumes; throws
  // std::bad_alloc when the chunk cannot be had.
  void restore(std::uint64_t count, std::uint64_t code);

  // The entry of `count` as (i << 32) | j, or 0 if no pair has been offered for it.
  std::uint64_t pair_code(std::uint64_t count) const noexcept;

  // Whether an offer was lost because memory ran out; the table is then incomplete.
  bool out_of_memory() const noexcept { return out_of_memory_.load(std::memory_order_acquire); }

  // The largest count with an entry (0 if none). Found by a scan of the last chunk, so that the
  // offers, which are many, need not share one contended counter.
  std::uint64_t highest() const noexcept;

  // The largest count the table has room for.
  std::uint64_t max_count() const noexcept { return max_count_; }

 private:
  static constexpr int chunk_bits = 16;
  static constexpr std::size_t chunk_entries = std::size_t{1} << chunk_bits;
  static constexpr std::size_t chunk_bytes = chunk_entries * sizeof(std::uint64_t);
  std::uint64_t* chunk_for(std::uint64_t count) noexcept;

  std::uint64_t max_count_;
  std::uint64_t chunk_count_;
  std::unique_ptr<std::atomic<std::uint64_t*>[]> chunks_;
  // Chunks are allocated under a lock: threads that reach a new chunk together would otherwise
  // each allocate one and free all but the winner's, an mmap and munmap per lost race.
  std::mutex grow_;
  std::atomic<bool> out_of_memory_{false};
  std::atomic<bool>* halt_;
};

// A pair as the table holds it: (i << 32) | j, whose order as an integer is walk order. Always
// inlined: the kernels call these from code built for other instruction sets, and no out-of-line
// copy may exist for the linker to share between those builds.
[[gnu::always_inline]] inline std::uint64_t pair_code_of(std::uint32_t i, std::uint32_t j) noexcept {
  return (std::uint64_t{i} << 32) | j;
}
[[gnu::always_inline]] inline std::uint32_t code_row(std::uint64_t code) noexcept {
  return static_cast<std::uint32_t>(code >> 32);
}
[[gnu::always_inline]] inline std::uint32_t code_column(std::uint64_t code) noexcept {
  return static_cast<std::uint32_t>(code);
}

}  // namespace collision::detail
