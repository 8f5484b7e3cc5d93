// What a team member's sweep shows its team at each turn: its queue of slices, the slices its
// threads finished, and its table of earliest pairs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "census/run_census.hpp"
#include "collision/sweep_team.hpp"
#include "kernels/slice_sweeper.hpp"
#include "plan/slice_queue.hpp"
#include "plan/slice_task.hpp"
#include "tables/record_table.hpp"

namespace collision::detail {

// The driver's state the desk reads and writes; the driver owns all of it.
struct member_state {
  const std::vector<slice_task>& slices;
  std::vector<std::atomic<std::uint8_t>>& finished;  // marks, as the checkpoint file keeps them
  std::vector<slice_outcome>& figures;               // per slice, when every pair is visited
  std::vector<std::uint64_t>& slice_work;
  record_table& records;
  sweep_progress* progress;                          // may be null
  std::atomic<bool>& halt;
  slice_queue& queue;
  const std::vector<std::size_t>& pending;           // slices not finished at the start
  unsigned threads;
  std::mutex& mutex;                                 // guards running and finished_log
  const unsigned& running;
  std::vector<finished_slice>& finished_log;       // with a census, pushed under the census lock
  bool every_pair;
  run_census* census;                               // null unless the run takes a census
};

class member_desk final : public team_desk {
 public:
  explicit member_desk(member_state state) noexcept : state_(state) {}
  std::size_t queued() const override { return state_.queue.size(); }
  unsigned threads() const override { return state_.threads; }
  void deal(std::span<const std::uint64_t> slices) override;
  void close_deal() override { state_.queue.close(); }
  std::vector<std::uint64_t> slices_to_deal() const override;
  std::vector<finished_slice> take_finished(std::vector<std::uint8_t>* census) override;
  bool takes_census() const override { return state_.census != nullptr; }
  void accept_finished(const finished_slice& slice) override;
  void accept_census(std::size_t member, std::span<const std::uint8_t> census) override;
  std::vector<std::uint64_t> table_entries(std::uint64_t counts) const override;
  std::uint64_t highest_count() const override { return state_.records.highest(); }
  void merge_table(std::uint64_t first_count, std::span<const std::uint64_t> entries) override;
  bool stopping() const override { return state_.halt.load(std::memory_order_relaxed); }
  void stop() override { state_.halt.store(true, std::memory_order_relaxed); }
  bool threads_done() const override;

 private:
  member_state state_;
};

}  // namespace collision::detail
