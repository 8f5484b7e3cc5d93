// The one loop that shares numbered pieces of work between threads: each takes the next piece no
// thread has taken, until none is left.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <thread>
#include <type_traits>
#include <vector>

namespace collision::detail {

// Whether helpers may take pieces as soon as each starts, or only once every one has started.
enum class helpers_start { each_at_once, all_together };

// Calls work(piece, worker) for every piece 0 .. pieces - 1, each once, on up to `threads`
// threads: this one (worker 0) and helpers 1 .. threads - 1, never more threads than pieces. A
// helper that cannot be started leaves its share to the others: the same calls, on fewer threads.
// Returns once every call has returned.
//
// `work` must not throw. When it returns bool, false ends the loop: no thread takes another piece
// (pieces already taken still finish), and pieces are left uncalled. With
// helpers_start::all_together no piece is taken before every helper has started (starting a
// thread changes the process's memory map, which some work holds for reading).
template <class Work>
void for_each_on_threads(std::size_t pieces, unsigned threads, Work&& work,
                         helpers_start start = helpers_start::each_at_once) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> going_on{true};
  std::atomic<bool> started{start == helpers_start::each_at_once};
  const auto take = [&](unsigned worker) noexcept {
    started.wait(false, std::memory_order_acquire);
    for (std::size_t piece; going_on.load(std::memory_order_relaxed) &&
                            (piece = next.fetch_add(1, std::memory_order_relaxed)) < pieces;) {
      if constexpr (std::is_same_v<std::invoke_result_t<Work&, std::size_t, unsigned>, bool>) {
        if (!work(piece, worker)) going_on.store(false, std::memory_order_relaxed);
      } else {
        work(piece, worker);
      }
    }
  };
  const auto workers = static_cast<unsigned>(std::min<std::size_t>(pieces, std::max(threads, 1u)));
  std::vector<std::jthread> helpers;
  for (unsigned worker = 1; worker < workers; ++worker) {
    try {
      helpers.emplace_back(take, worker);
    } catch (const std::exception&) {  // std::system_error, or std::bad_alloc for the vector
      break;
    }
  }
  started.store(true, std::memory_order_release);
  started.notify_all();
  take(0);
}  // the helpers join here

}  // namespace collision::detail
