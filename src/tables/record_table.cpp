// The shared table of earliest pairs per count: lock-free offers, chunks allocated as it fills.
#include "tables/record_table.hpp"

#include <sys/mman.h>

#include <new>
#include <utility>

namespace collision::detail {

record_table::record_table(std::uint64_t max_count, std::atomic<bool>* halt, bool mark_changes)
    : record_table(max_count, halt, mark_changes, storage{}) {}

record_table::record_table(std::uint64_t max_count, std::atomic<bool>* halt, bool mark_changes, storage shared)
    : max_count_(max_count),
      chunk_count_(chunk_count(max_count)),
      chunks_(new std::atomic<std::uint64_t*>[chunk_count_]),
      shared_(std::move(shared)),
      halt_(halt) {
  for (std::uint64_t c = 0; c < chunk_count_; ++c) chunks_[c].store(nullptr, std::memory_order_relaxed);
  if (shared_.entries == nullptr) {
    // Inaccessible until a chunk is reached: no memory is committed for it, only address space.
    void* const range = ::mmap(nullptr, entries_bytes(max_count), PROT_NONE,
                               MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (range != MAP_FAILED) reserved_ = static_cast<std::uint64_t*>(range);
  }
  if (mark_changes) {
    // Bits for counts 0 .. max_count: max_count / 64 + 1 words, shared or this table's own.
    change_words_ = max_count / 64 + 1;
    if (shared_.entries == nullptr) own_marks_.reset(new std::uint64_t[change_words_]());
    change_marks_ = shared_.entries != nullptr ? shared_.marks : own_marks_.get();
  }
}

record_table::~record_table() {
  if (shared_.entries != nullptr) return;  // the mapping's owner unmaps it
  if (reserved_ != nullptr) {
    ::munmap(reserved_, entries_bytes(max_count_));
    return;
  }
  for (std::uint64_t c = 0; c < chunk_count_; ++c) {
    if (std::uint64_t* chunk = chunks_[c].load(std::memory_order_relaxed); chunk != nullptr) ::munmap(chunk, chunk_bytes);
  }
}

std::uint64_t* record_table::chunk_for(std::uint64_t count) noexcept {
  std::atomic<std::uint64_t*>& slot = chunks_[count >> chunk_bits];
  std::uint64_t* chunk = slot.load(std::memory_order_acquire);
  if (chunk != nullptr) return chunk;
  const std::lock_guard<std::mutex> lock(grow_);
  chunk = slot.load(std::memory_order_acquire);
  if (chunk != nullptr) return chunk;
  if (shared_.entries != nullptr) {
    // Another process may have reserved this chunk already; reserving it again costs one call
    // per chunk and process, and tells this process's page tables of it at once.
    const std::uint64_t c = count >> chunk_bits;
    if (!shared_.reserve(c * chunk_bytes, chunk_bytes)) return nullptr;
    chunk = shared_.entries + c * chunk_entries;
    // Set after the reservation and before any entry of the chunk is written here.
    std::atomic_ref<std::uint8_t>(shared_.reached[c]).store(1, std::memory_order_release);
    slot.store(chunk, std::memory_order_release);
    return chunk;
  }
  // Zeroed memory: 0 is "no pair yet", since every pair has i >= 1. Its pages are mapped here,
  // at once, rather than on first touch as calloc leaves them: every thread offers the same new
  // counts at about the same time, and their page faults on one fresh chunk queue on one
  // page-table lock (once most of a bfloat16 run's time on many threads: docs/bench/2026-12-20-tuning-notes.md).
  if (reserved_ != nullptr) {
    chunk = reserved_ + (count >> chunk_bits) * chunk_entries;
    // mprotect leaves the range reserved when it fails, where a MAP_FIXED mmap could unmap it.
    if (::mprotect(chunk, chunk_bytes, PROT_READ | PROT_WRITE) != 0) return nullptr;
#ifdef MADV_POPULATE_WRITE
    const bool populated = ::madvise(chunk, chunk_bytes, MADV_POPULATE_WRITE) == 0;
#else
    const bool populated = false;
#endif
    if (!populated) {
      // An older kernel: the same faults, taken here under the lock.
      constexpr std::size_t page_entries = 4096 / sizeof(std::uint64_t);
      for (std::size_t e = 0; e < chunk_entries; e += page_entries) static_cast<volatile std::uint64_t*>(chunk)[e] = 0;
    }
    slot.store(chunk, std::memory_order_release);
    return chunk;
  }
  void* const memory = ::mmap(nullptr, chunk_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE,
                              -1, 0);
  if (memory == MAP_FAILED) return nullptr;
  chunk = static_cast<std::uint64_t*>(memory);
  slot.store(chunk, std::memory_order_release);
  return chunk;
}

void record_table::offer(std::uint64_t count, std::uint32_t i, std::uint32_t j) noexcept {
  lower(count, pair_code_of(i, j), change_words_ != 0);
}

void record_table::merge(std::uint64_t count, std::uint64_t code) noexcept { lower(count, code, false); }

void record_table::lower(std::uint64_t count, std::uint64_t code, bool mark) noexcept {
  // An incomplete table ends the run in failure: later offers cannot help, and retrying the
  // failed allocation for each of them would slow the rest of the sweep many times over.
  if (out_of_memory_.load(std::memory_order_relaxed)) return;
  std::uint64_t* const chunk = chunk_for(count);
  if (chunk == nullptr) {
    out_of_memory_.store(true, std::memory_order_release);
    if (halt_ != nullptr) halt_->store(true, std::memory_order_release);
    return;
  }
  std::atomic_ref<std::uint64_t> entry(chunk[count & (chunk_entries - 1)]);
  // Most offers are of pairs later than the entry: a plain load, no write, leaves the cache line
  // shared between the threads.
  std::uint64_t current = entry.load(std::memory_order_acquire);
  // Sequentially consistent (on x86 the same locked instruction as a release): a mark found
  // already set is then cleared by take_changes after this store in their single order, and the
  // entry it reads after its fence is this one or a later one.
  while (current == 0 || code < current) {
    if (entry.compare_exchange_weak(current, code, std::memory_order_seq_cst, std::memory_order_acquire)) {
      if (!mark) return;
      // Loaded first: a mark already set (the usual case while the top counts fill) costs no
      // write to a line that other threads share.
      std::atomic_ref<std::uint64_t> word = mark_word(count / 64);
      const std::uint64_t bit = std::uint64_t{1} << (count % 64);
      if ((word.load(std::memory_order_seq_cst) & bit) == 0) word.fetch_or(bit, std::memory_order_seq_cst);
      return;
    }
  }
}

void record_table::restore(std::uint64_t count, std::uint64_t code) {
  std::uint64_t* const chunk = chunk_for(count);
  if (chunk == nullptr) throw std::bad_alloc();
  chunk[count & (chunk_entries - 1)] = code;
}

std::uint64_t* record_table::readable_chunk(std::uint64_t c) const noexcept {
  std::uint64_t* chunk = chunks_[c].load(std::memory_order_acquire);
  if (chunk != nullptr || shared_.entries == nullptr) return chunk;
  // An entry another process wrote was written after it marked its chunk reached.
  if (std::atomic_ref<std::uint8_t>(shared_.reached[c]).load(std::memory_order_acquire) == 0) return nullptr;
  return shared_.entries + c * chunk_entries;
}

std::uint64_t record_table::pair_code(std::uint64_t count) const noexcept {
  if ((count >> chunk_bits) >= chunk_count_) return 0;
  std::uint64_t* chunk = readable_chunk(count >> chunk_bits);
  if (chunk == nullptr) return 0;
  return std::atomic_ref<std::uint64_t>(chunk[count & (chunk_entries - 1)]).load(std::memory_order_acquire);
}

std::uint64_t record_table::highest() const noexcept {
  // Counts are offered in order from 1, so the last chunk allocated holds the highest entry.
  for (std::uint64_t c = chunk_count_; c-- > 0;) {
    std::uint64_t* chunk = readable_chunk(c);
    if (chunk == nullptr) continue;
    for (std::uint64_t e = chunk_entries; e-- > 0;) {
      if (std::atomic_ref<std::uint64_t>(chunk[e]).load(std::memory_order_acquire) != 0) {
        return (c << chunk_bits) | e;
      }
    }
  }
  return 0;
}

}  // namespace collision::detail
