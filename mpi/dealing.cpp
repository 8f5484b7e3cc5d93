// The measured pace of a rank's queue, and what the queue lacks.
#include "dealing.hpp"

#include <cmath>

namespace collision_mpi {

void queue_pace::dealt(double cost) {
  costs_.push_back(cost);
  queued_cost_ += cost;
}

std::uint64_t queue_pace::follow(std::size_t queued, clock::time_point now) {
  std::uint64_t taken = 0;
  while (costs_.size() > queued) {
    taken_cost_ += costs_.front();
    queued_cost_ -= costs_.front();
    costs_.pop_front();
    ++taken;
  }
  taken_slices_ += taken;
  if (costs_.empty()) queued_cost_ = 0;  // no drift from the sums
  const double elapsed = seconds(now - last_sample_);
  if (elapsed < shortest_pace_sample) return taken;
  cost_pace_ = std::max(taken_cost_ / elapsed, pace_kept_per_sample * cost_pace_);
  slice_pace_ = std::max(static_cast<double>(taken_slices_) / elapsed, pace_kept_per_sample * slice_pace_);
  taken_cost_ = 0;
  taken_slices_ = 0;
  last_sample_ = now;
  return taken;
}

deal_request queue_pace::lacks(std::uint64_t in_hand, clock::duration answer_time) const {
  const double ahead = seconds(queue_horizon + 2 * answer_time);
  const double queued = static_cast<double>(costs_.size());
  const double slices_ahead = slice_pace_ * ahead;
  const double cost_ahead = cost_pace_ * ahead;
  deal_request lacks;
  const bool covered = !costs_.empty() && cost_ahead > 0 && queued_cost_ >= cost_ahead;
  if (!covered) lacks.least = costs_.size() < in_hand ? in_hand - costs_.size() : 0;
  if (queued < slices_ahead / 2) lacks.most = static_cast<std::uint64_t>(std::ceil(slices_ahead - queued));
  lacks.most = std::max(lacks.most, lacks.least);
  lacks.cost = cost_ahead;
  return lacks;
}

}  // namespace collision_mpi
