// Dealing by measured pace: how much a rank's queue lacks, and what rank 0 deals from the plan.
//
// Each rank that owns a queue keeps queued ahead of the threads that take from it (its machine's,
// when they share one) the slices they would sweep in a few tens of milliseconds at their recent
// pace, plus twice the time an answer takes to come back, and at least one slice per thread and
// one more: so those threads never wait for an answer while slices remain. Pace and queue are
// weighed in estimated pairs (team_desk::slice_cost, which rank 0 sends with each slice it deals)
// and counted in slices. A rank asks for what it lacks; rank 0 answers with the next slices of
// the plan, many light slices at once, never more than a share of what is left, and a slice
// heavier than what was asked alone (and first: the plan orders the slices of each group
// heaviest first). Rank 0 deals to itself the same way.
//
// Nothing here sends or reads a clock: the callers pass the times, so that the arithmetic can be
// followed by hand.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <utility>
#include <vector>

namespace collision_mpi {

// The work a rank keeps queued: what its threads sweep in this long at their pace, plus twice the
// time its last answer took. The thread that deals wakes about every millisecond (later on a busy
// machine), and a rank asks again once its queue is down to half of it: half of this horizon must
// outlast a turn of each side.
inline constexpr std::chrono::milliseconds queue_horizon{25};
// No slice weighs less than this many estimated pairs, so that a batch of slices the table has
// already ruled out (estimated 0) still ends: about what a slice's first check costs.
inline constexpr double least_slice_cost = 2000;
// The most slices one deal gives.
inline constexpr std::uint64_t most_slices_per_deal = 1 << 16;
// The pace is sampled no more often than this; each sample fades the last by a quarter.
inline constexpr double shortest_pace_sample = 0.002;  // seconds
inline constexpr double pace_kept_per_sample = 0.75;

// A steady clock's duration in seconds, as the pace and the figures count time.
inline double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// What a rank asks for: at least `least` slices, and up to `most` of them; a slice estimated to
// cost more than `cost` goes alone.
struct deal_request {
  double cost = 0;
  std::uint64_t least = 0;
  std::uint64_t most = 0;
};

// A rank's queue as the team dealt it (the costs of the slices not yet taken, oldest first), and
// the pace at which its threads take them.
class queue_pace {
 public:
  using clock = std::chrono::steady_clock;

  // The threads start taking at `now`: the pace counts from then.
  void start(clock::time_point now) noexcept { last_sample_ = now; }
  // A slice of estimated `cost` joined the queue.
  void dealt(double cost);
  // The queue now holds `queued` slices; those that left it since the last call were taken
  // (slices are dealt only between calls). Returns how many. From `shortest_pace_sample` after
  // the last sample on, samples the pace: the highest rate of the last samples, fading by a
  // quarter each, so that it follows the plan from its light slices to its heavy ones at once.
  std::uint64_t follow(std::size_t queued, clock::time_point now);
  // What the queue lacks for threads that need `in_hand` slices at once (one for each, and one
  // more to take as the first ends), an answer taking `answer_time` to come: nothing while it
  // holds half of the slices the threads take in the time ahead (queue_horizon and twice the
  // answer's time), then up to all of them again; and always `in_hand` slices, unless the queue
  // holds the time ahead in estimated cost (a heavy slice, say: a thread that ends early waits an
  // answer, not the heavy slice's end). A slice that costs more than the threads sweep in that
  // time is heavy. The count follows the pace of slices, not their estimated cost: the
  // estimates are upper bounds that pruning often beats by far, the more so the more slices
  // before them have filled the table.
  deal_request lacks(std::uint64_t in_hand, clock::duration answer_time) const;

  std::size_t size() const noexcept { return costs_.size(); }
  double cost_pace() const noexcept { return cost_pace_; }    // estimated pairs per second
  double slice_pace() const noexcept { return slice_pace_; }  // slices per second

 private:
  std::deque<double> costs_;
  double queued_cost_ = 0;
  double cost_pace_ = 0;
  double slice_pace_ = 0;
  double taken_cost_ = 0;  // since the last sample
  std::uint64_t taken_slices_ = 0;
  clock::time_point last_sample_{};
};

// Rank 0's deal from the plan: the slices still to deal, in plan order, given out as asked.
class plan_dealer {
 public:
  plan_dealer() = default;
  // `ranks`: the team's, among which what is left is shared.
  plan_dealer(std::vector<std::uint64_t> to_deal, std::uint64_t ranks) : to_deal_(std::move(to_deal)), ranks_(ranks) {}

  // Appends to `slices` and `costs` the next slices of the plan as `asked`, each weighing
  // cost_of(slice) estimated pairs, least_slice_cost at least. Never more than a share of what is
  // left (left / (2 ranks), one at least), as in guided self-scheduling: at the end of the plan
  // the batches shrink, and no rank holds back work that the others could have done meanwhile.
  // A heavy slice (costing more than asked.cost) ends the batch: alone when it comes first, else
  // left for the next.
  template <class CostOf>
  void deal(deal_request asked, CostOf&& cost_of, std::vector<std::uint64_t>& slices, std::vector<double>& costs) {
    const std::uint64_t left = to_deal_.size() - dealt_;
    const std::uint64_t share = std::max<std::uint64_t>(1, left / (2 * ranks_));
    const std::uint64_t most = std::min({asked.most, share, most_slices_per_deal});
    for (std::uint64_t given = 0; dealt_ < to_deal_.size() && (given < asked.least || given < most); ++given) {
      const std::uint64_t slice = to_deal_[dealt_];
      const double cost = std::max<double>(cost_of(slice), least_slice_cost);
      const bool heavy = cost > asked.cost;
      if (heavy && given > 0) break;
      slices.push_back(slice);
      costs.push_back(cost);
      ++dealt_;
      if (heavy) break;
    }
  }
  // Every slice not yet dealt, now dealt.
  std::span<const std::uint64_t> take_rest() noexcept {
    const std::span<const std::uint64_t> rest(to_deal_.data() + dealt_, to_deal_.size() - dealt_);
    dealt_ = to_deal_.size();
    return rest;
  }
  bool done() const noexcept { return dealt_ == to_deal_.size(); }

 private:
  std::vector<std::uint64_t> to_deal_;
  std::size_t dealt_ = 0;
  std::uint64_t ranks_ = 1;
};

}  // namespace collision_mpi
