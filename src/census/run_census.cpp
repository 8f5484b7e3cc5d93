// The census of a run: each thread's slices staged, committed with their marks, and gathered.
#include "census/run_census.hpp"

#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include "census/slice_census.hpp"

namespace collision::detail {

thread_census::thread_census(number_format format, std::uint32_t key_first, std::uint32_t key_last)
    : tally_(format, key_first, key_last) {}

void thread_census::stage_slice(const void* cells, int counter_bytes, std::uint32_t cell_count,
                                std::uint32_t key_first) noexcept {
  const std::size_t bytes = std::size_t{cell_count} * static_cast<std::size_t>(counter_bytes);
  staged_counter_bytes_ = 0;
  try {
    if (staged_cells_.size() * sizeof(std::uint64_t) < bytes) staged_cells_.resize((bytes + 7) / 8);
  } catch (const std::bad_alloc&) {
    return;  // add_staged finds nothing staged
  }
  std::memcpy(staged_cells_.data(), cells, bytes);
  staged_counter_bytes_ = counter_bytes;
  staged_cell_count_ = cell_count;
  staged_key_first_ = key_first;
}

bool thread_census::add_staged() noexcept {
  if (tally_.out_of_memory()) return false;
  if (staged_counter_bytes_ == 0) {
    tally_.set_out_of_memory();
    return false;
  }
  try {
    tally_.add_slice(staged_cells_.data(), staged_counter_bytes_, staged_cell_count_, staged_key_first_);
  } catch (const std::bad_alloc&) {
    tally_.set_out_of_memory();  // perhaps half added: no snapshot may read it again
    return false;
  }
  staged_counter_bytes_ = 0;
  return true;
}

run_census::run_census(const run_shape& shape) : finished_before_(census_tally::for_run(shape)) {}

void run_census::start_threads(unsigned threads) {
  for (unsigned t = 0; t < threads; ++t) {
    threads_.emplace_back(finished_before_.format(), finished_before_.key_first(), finished_before_.key_last());
  }
}

bool run_census::out_of_memory() const noexcept {
  for (const thread_census& t : threads_) {
    if (t.tally_.out_of_memory()) return true;
  }
  return false;
}

census_tally run_census::merged() const {
  if (out_of_memory()) throw std::bad_alloc();
  census_tally all = finished_before_;
  for (const thread_census& t : threads_) all.merge(t.tally_);
  for (const auto& [member, tally] : members_) all.merge(tally);
  return all;
}

void run_census::set_member_census(std::size_t member, census_tally tally) {
  if (tally.format() != finished_before_.format() || tally.key_first() != finished_before_.key_first() ||
      tally.key_last() != finished_before_.key_last()) {
    throw std::invalid_argument("a member's census covers other keys");
  }
  members_.insert_or_assign(member, std::move(tally));
}

value_census run_census::checked_result(std::uint64_t distinct_quotients, std::uint64_t reduced_fractions,
                                        std::uint64_t highest_count) const {
  value_census census = merged().census();
  const census_totals figures{distinct_quotients, reduced_fractions, highest_count};
  if (histogram_totals(census) != figures || profile_totals(census) != figures) {
    throw std::logic_error("the census disagrees with the figures of the run");
  }
  return census;
}

void census_add_slice(thread_census& census, const void* cells, int counter_bytes, std::uint32_t cell_count,
                      std::uint32_t key_first) noexcept {
  census.stage_slice(cells, counter_bytes, cell_count, key_first);
}

}  // namespace collision::detail
