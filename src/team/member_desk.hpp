// What a team member's sweep shows its team at each turn: its queue of slices, the slices its
// threads finished, and its table of earliest pairs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "collision/sweep_team.hpp"
#include "run/checkpointer.hpp"
#include "run/sweep_run.hpp"
#include "run/worker_pool.hpp"

namespace collision::detail {

// The run's state, as the team sees it; the driver owns the run and its threads.
class member_desk final : public team_desk {
 public:
  member_desk(sweep_run& run, const worker_pool& pool, checkpointer& checkpoints) noexcept
      : run_(run), pool_(pool), checkpoints_(checkpoints) {}
  std::size_t queued() const override { return run_.queue.size(); }
  unsigned threads() const override { return pool_.threads(); }
  void deal(std::span<const std::uint64_t> slices) override;
  void close_deal() override { run_.queue.close(); }
  bool deal_closed() const override { return run_.queue.closed(); }
  std::vector<std::uint64_t> slices_to_deal() const override;
  std::vector<finished_slice> take_finished(std::vector<std::uint8_t>* census) override;
  bool takes_census() const override { return run_.census.has_value(); }
  void accept_finished(const finished_slice& slice) override;
  void accept_census(std::size_t member, std::span<const std::uint8_t> census) override;
  bool take_table_changes(bool every_entry, std::uint64_t most, std::vector<table_change>& changes) override;
  std::uint64_t highest_count() const override { return run_.records->highest(); }
  void merge_table_changes(std::span<const table_change> changes) override;
  double slice_cost(std::uint64_t slice) override;
  std::string save_checkpoint() override { return checkpoints_.keeps_state() ? checkpoints_.save_or_explain() : std::string(); }
  bool stopping() const override { return run_.halt.load(std::memory_order_relaxed); }
  void stop() override { run_.halt.store(true, std::memory_order_relaxed); }
  bool threads_done() const override { return pool_.threads_done(); }

 private:
  sweep_run& run_;
  const worker_pool& pool_;
  checkpointer& checkpoints_;
};

}  // namespace collision::detail
