// The library's hand on the results its users may only read: the progress meter and the record
// lines.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "collision/sweep.hpp"
#include "tables/record_table.hpp"

namespace collision::detail {

struct result_access {
  static void plan(sweep_progress& progress, std::uint64_t total, std::uint64_t done_at_start) noexcept {
    progress.done_.store(done_at_start, std::memory_order_relaxed);
    progress.done_at_start_.store(done_at_start, std::memory_order_relaxed);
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
  static record_line line(const record_lines& lines, std::size_t index) noexcept {
    const std::uint64_t count = index + 3;
    const std::uint64_t code = lines.table_->pair_code(count);
    return {count, code_row(code), code_column(code)};
  }
};

}  // namespace collision::detail
