// The slices a process's threads take, in the order they were put in: all of a run's at once, or
// as a team deals them; or from a pile that the processes of one machine share.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <thread>

namespace collision::detail {

// A pile of slices in memory that several processes map: words [appended, taken, closed, then a
// slice per word]. One process, alone, puts slices in (at most one word each for every slice of the
// plan, so the pile never wraps); the threads of every process take them in order. Zeroed, it is
// empty and open.
struct shared_pile {
  static constexpr std::size_t header_words = 3;
  static constexpr std::size_t words_for(std::size_t slices) noexcept { return header_words + slices; }
};

class slice_queue {
 public:
  // From now on the slices are put into and taken from `pile` (shared_pile::words_for(capacity)
  // words), which outlives the queue.
  void attach_pile(std::uint64_t* pile, std::size_t capacity) noexcept {
    pile_ = pile;
    pile_capacity_ = capacity;
  }

  template <class Index>
  void push(std::span<const Index> slices) {
    if (pile_ != nullptr) {
      // The slices are written before the count that shows them is released.
      const std::uint64_t appended = word(0).load(std::memory_order_relaxed);
      if (appended + slices.size() > pile_capacity_) throw std::length_error("more slices dealt than a plan holds");
      for (std::size_t n = 0; n < slices.size(); ++n) {
        pile_[shared_pile::header_words + appended + n] = static_cast<std::uint64_t>(slices[n]);
      }
      word(0).store(appended + slices.size(), std::memory_order_release);
      return;
    }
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
    if (pile_ != nullptr) {
      word(2).store(1, std::memory_order_release);
      return;
    }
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
    if (pile_ != nullptr) return pop_pile(halt);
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
    if (pile_ != nullptr) {
      const std::uint64_t taken = word(1).load(std::memory_order_relaxed);
      const std::uint64_t appended = word(0).load(std::memory_order_acquire);
      return appended > taken ? appended - taken : 0;
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    return queued_.size();
  }

  // Whether no slice will be put in any more.
  bool closed() const {
    if (pile_ != nullptr) return word(2).load(std::memory_order_acquire) != 0;
    const std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
  }

 private:
  std::atomic_ref<std::uint64_t> word(std::size_t at) const noexcept { return std::atomic_ref<std::uint64_t>(pile_[at]); }

  // The pile is shared with other processes, which no condition variable reaches: an empty, open
  // pile is looked at again after a short sleep.
  std::optional<std::size_t> pop_pile(const std::atomic<bool>& halt) {
    for (;;) {
      if (halt.load(std::memory_order_relaxed)) return std::nullopt;
      std::uint64_t taken = word(1).load(std::memory_order_relaxed);
      // Read closed before appended: a pile closed when seen holds all it ever will.
      const bool closed = word(2).load(std::memory_order_acquire) != 0;
      const std::uint64_t appended = word(0).load(std::memory_order_acquire);
      if (taken < appended) {
        if (word(1).compare_exchange_weak(taken, taken + 1, std::memory_order_relaxed)) {
          return static_cast<std::size_t>(pile_[shared_pile::header_words + taken]);
        }
        continue;
      }
      if (closed) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }

  std::uint64_t* pile_ = nullptr;
  std::size_t pile_capacity_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::size_t> queued_;
  bool closed_ = false;
};

}  // namespace collision::detail
