// The library's hand on the results its users may only read: the progress meter and the record
// lines.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "collision/sweep.hpp"
#include "tables/record_table.hpp"

namespace collision::detail {

// Writes the private counters of a progress meter and turns a finished record table into lines a
// user can read, one at a time or as a strided view. Progress is set up by plan and then grows
// through add_done, while the record functions all read the one table that the lines hold by
// shared pointer.
struct result_access {
  static void plan(sweep_progress& progress, std::uint64_t total, std::uint64_t done_at_start) noexcept {
    progress.done_.store(done_at_start, std::memory_order_relaxed);
    progress.done_at_start_.store(done_at_start, std::memory_order_relaxed);
    // Stored last, with release, so a reader that acquires this total also sees the two done
    // counts above. A total of 0 becomes 1, which keeps a share done / total defined.
    progress.total_.store(std::max<std::uint64_t>(total, 1), std::memory_order_release);
  }
  static void set_total(sweep_progress& progress, std::uint64_t total) noexcept {
    progress.total_.store(std::max<std::uint64_t>(total, 1), std::memory_order_release);
  }
  static void add_done(sweep_progress& progress, std::uint64_t work) noexcept {
    progress.done_.fetch_add(work, std::memory_order_relaxed);
  }
  static record_lines lines(std::shared_ptr<const record_table> table, std::uint64_t highest) noexcept {
    return record_lines(std::move(table), highest);
  }
  // Index 0 is count 3, index 4 is count 7. The index is not checked, and the lines must hold a
  // table.
  static record_line line(const record_lines& lines, std::size_t index) noexcept {
    const std::uint64_t count = index + 3;
    const std::uint64_t code = lines.table_->pair_code(count);
    return {count, code_row(code), code_column(code)};
  }
  static std::optional<record_pairs> pairs_in_place(const record_lines& lines) noexcept {
    const std::uint64_t* const entries = lines.table_ != nullptr ? lines.table_->entries() : nullptr;
    if (entries == nullptr) return std::nullopt;
    // A code is (i << 32) | j: i is the upper 4 bytes of the 8, j the lower.
    static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big);
    // On a little-endian machine the upper half of a code is the second 32-bit word, so i sits at
    // offset 1 and j at 0.
    constexpr std::size_t numerator_half = std::endian::native == std::endian::little ? 1 : 0;
    // Entries are indexed by count, so the first line's code is entry 3.
    const auto* const first = reinterpret_cast<const std::uint32_t*>(entries + 3);
    // Nothing is copied: both pointers reach into the table and step 8 bytes from one code to the
    // next.
    return record_pairs{first + numerator_half, first + (1 - numerator_half), lines.size(), sizeof(std::uint64_t)};
  }
};

}  // namespace collision::detail
