// The earliest known pair, in walk order, at which some value's count reaches k, for every k.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace collision::detail {

// Shared by all threads. Entries only ever move earlier, so every value read is an upper bound
// of the true earliest pair, and all of them are exact once every slice has offered its pairs.
//
// Whoever offers count k has offered k - 1 before it (counts grow by one), with release order;
// a reader that loads entries with decreasing k therefore never sees row(k - 1) > row(k).
class record_table {
 public:
  // Room for counts 1 .. max_count; storage is allocated in chunks as counts are offered.
  explicit record_table(std::uint64_t max_count);
  ~record_table();
  record_table(const record_table&) = delete;
  record_table& operator=(const record_table&) = delete;

  // Lowers the entry of `count` to (i, j) if that pair is earlier in walk order. Thread-safe.
  void offer(std::uint64_t count, std::uint32_t i, std::uint32_t j) noexcept;

  // The entry of `count` as (i << 32) | j, or 0 if no pair has been offered for it.
  std::uint64_t pair_code(std::uint64_t count) const noexcept;

  // Whether an offer was lost because memory ran out; the table is then incomplete.
  bool out_of_memory() const noexcept { return out_of_memory_.load(std::memory_order_acquire); }

  // The largest count offered so far (0 if none).
  std::uint64_t highest() const noexcept { return highest_.load(std::memory_order_acquire); }

 private:
  static constexpr int chunk_bits = 16;
  std::uint64_t* chunk_for(std::uint64_t count) noexcept;

  std::uint64_t chunk_count_;
  std::unique_ptr<std::atomic<std::uint64_t*>[]> chunks_;
  std::atomic<std::uint64_t> highest_{0};
  std::atomic<bool> out_of_memory_{false};
};

inline std::uint32_t code_row(std::uint64_t code) noexcept { return static_cast<std::uint32_t>(code >> 32); }
inline std::uint32_t code_column(std::uint64_t code) noexcept { return static_cast<std::uint32_t>(code); }

}  // namespace collision::detail
