// The slices a process's threads take, in the order they were put in: all of a run's at once, or
// as a team deals them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <span>

namespace collision::detail {

class slice_queue {
 public:
  template <class Index>
  void push(std::span<const Index> slices) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      queued_.insert(queued_.end(), slices.begin(), slices.end());
    }
    ready_.notify_all();
  }
  template <class Container>
  void push(const Container& slices) {
    push(std::span<const typename Container::value_type>(slices));
  }

  // No slice will be put in any more.
  void close() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

  // The next slice; or nullopt once the queue is closed and empty, or `halt` is raised. Waits
  // while the queue is empty and open. `halt` is raised by whoever stops the run, without telling
  // the queue, so a waiting thread looks at it every few milliseconds.
  std::optional<std::size_t> pop(const std::atomic<bool>& halt) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (halt.load(std::memory_order_relaxed)) return std::nullopt;
      if (!queued_.empty()) {
        const std::size_t next = queued_.front();
        queued_.pop_front();
        return next;
      }
      if (closed_) return std::nullopt;
      ready_.wait_for(lock, std::chrono::milliseconds(5));
    }
  }

  std::size_t size() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return queued_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::size_t> queued_;
  bool closed_ = false;
};

}  // namespace collision::detail
