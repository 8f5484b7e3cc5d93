// The earliest known pair, in walk order, at which some value's count reaches k, for every k.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace collision::detail {

// Shared by all threads. Entries only ever move earlier, so every value read is an upper bound
// of the true earliest pair, and all of them are exact once every slice has offered its pairs.
//
// Whoever offers count k has offered k - 1 before it (counts grow by one), with release order;
// a reader that loads entries with decreasing k therefore never sees row(k - 1) > row(k).
//
// Each count costs 8 bytes, in chunks of 2^16 counts allocated as counts are first offered; the
// record lines are read straight from here, so this is the only copy of them. The chunks lie in
// one range of address space reserved when the table is made, so that readers may take the
// entries as one array (entries()); only where that reservation fails (an address-space limit)
// are they allocated apart.
//
// The table may instead live in memory that several processes map (table_storage): then every
// process's offers land in the one table, each process reserves a chunk's memory the first time
// it reaches it, and a shared byte per chunk tells every process which chunks hold entries.
class record_table {
 public:
  // Memory for a table that processes share, zeroed when made: `entries` for chunk_count
  // (max_count) chunks, `reached` one byte per chunk, `marks` max_count / 64 + 1 words when
  // changes are marked. reserve(offset, bytes) makes bytes of `entries` safe to write (false when
  // memory has run out); `keep` holds the mapping for as long as the table lives.
  struct storage {
    std::uint64_t* entries = nullptr;
    std::uint8_t* reached = nullptr;
    std::uint64_t* marks = nullptr;
    std::function<bool(std::size_t offset, std::size_t bytes)> reserve;
    std::shared_ptr<void> keep;
  };
  static std::uint64_t chunk_count(std::uint64_t max_count) noexcept { return (max_count >> chunk_bits) + 1; }
  static std::size_t entries_bytes(std::uint64_t max_count) noexcept { return chunk_count(max_count) * chunk_bytes; }
  static std::size_t marks_bytes(std::uint64_t max_count) noexcept { return (max_count / 64 + 1) * sizeof(std::uint64_t); }
  // A table over shared memory, as above; `shared.marks` is used when `mark_changes`.
  record_table(std::uint64_t max_count, std::atomic<bool>* halt, bool mark_changes, storage shared);

  // Room for counts 1 .. max_count. `halt` (may be null) is raised when memory for a chunk runs
  // out, so that every thread stops at the first failure rather than retrying on each offer.
  // With `mark_changes`, every entry an offer lowers is marked until take_changes collects it,
  // so that a team member sends the others only what its own threads found.
  explicit record_table(std::uint64_t max_count, std::atomic<bool>* halt = nullptr, bool mark_changes = false);
  ~record_table();
  record_table(const record_table&) = delete;
  record_table& operator=(const record_table&) = delete;

  // Lowers the entry of `count` to (i, j) if that pair is earlier in walk order, and marks it
  // when the table marks changes. Thread-safe.
  void offer(std::uint64_t count, std::uint32_t i, std::uint32_t j) noexcept;

  // As offer, but never marks: for entries another member found, which it has sent already.
  void merge(std::uint64_t count, std::uint64_t code) noexcept;

  // Calls visit(count, code) for every marked entry of the lowest counts, about `most` of them
  // (whole words of 64 marks), counts descending, and clears its mark before it reads the entry:
  // an offer that lands meanwhile is visited now or marked again for the next call. Descending,
  // so that the entries visited keep the table's ordering: an entry read for k was offered after
  // the one for k - 1 read next; and the lowest counts, so that what is left for the next call
  // lies above everything visited. With `every_entry`, visits every entry that holds a pair,
  // marked or not (as after a resume, whose entries were restored unmarked). Returns whether it
  // went up to the highest count: then every entry lowered before the call was visited, or
  // visited before. Not thread-safe against itself; safe against offers.
  template <class Visit>
  bool take_changes(bool every_entry, std::uint64_t most, Visit&& visit);

  // Sets the entry of `count` to `code` while no thread offers, as when a run resumes; throws
  // std::bad_alloc when the chunk cannot be had.
  void restore(std::uint64_t count, std::uint64_t code);

  // The entry of `count` as (i << 32) | j, or empty_entry if no pair has been offered for it.
  std::uint64_t pair_code(std::uint64_t count) const noexcept;

  // Whether an offer was lost because memory ran out; the table is then incomplete.
  bool out_of_memory() const noexcept { return out_of_memory_.load(std::memory_order_acquire); }

  // The largest count with an entry (0 if none). Found by a scan of the last chunk, so that the
  // offers, which are many, need not share one contended counter.
  std::uint64_t highest() const noexcept;

  // The largest count the table has room for.
  std::uint64_t max_count() const noexcept { return max_count_; }

  // The entries as one array, entry k (as pair_code(k) reads it) at index k, valid up to
  // highest(); null where the chunks were allocated apart. Read it only once no thread offers.
  const std::uint64_t* entries() const noexcept { return shared_.entries != nullptr ? shared_.entries : reserved_; }

 private:
  static constexpr int chunk_bits = 16;
  static constexpr std::size_t chunk_entries = std::size_t{1} << chunk_bits;
  static constexpr std::size_t chunk_bytes = chunk_entries * sizeof(std::uint64_t);
  std::uint64_t* chunk_for(std::uint64_t count) noexcept;
  void lower(std::uint64_t count, std::uint64_t code, bool mark) noexcept;
  std::atomic_ref<std::uint64_t> mark_word(std::uint64_t word) const noexcept {
    return std::atomic_ref<std::uint64_t>(change_marks_[word]);
  }
  // Chunk c as this process may read it: its own pointer, or in a shared table one another
  // process reached.
  std::uint64_t* readable_chunk(std::uint64_t c) const noexcept;

  std::uint64_t max_count_;
  std::uint64_t chunk_count_;
  std::unique_ptr<std::atomic<std::uint64_t*>[]> chunks_;
  storage shared_;  // entries null unless shared
  // The address space of every chunk of a table that is not shared, reserved inaccessible and
  // made writable a chunk at a time; null when it could not be reserved.
  std::uint64_t* reserved_ = nullptr;
  // Chunks are allocated under a lock: threads that reach a new chunk together would otherwise
  // each allocate one and free all but the winner's, an mmap and munmap per lost race.
  std::mutex grow_;
  std::atomic<bool> out_of_memory_{false};
  std::atomic<bool>* halt_;
  // One bit per count, 1 .. max_count, when changes are marked (own_marks_, or shared); empty
  // otherwise. Read and written through atomic_ref, as the entries are.
  std::unique_ptr<std::uint64_t[]> own_marks_;
  std::uint64_t* change_marks_ = nullptr;
  std::uint64_t change_words_ = 0;
};

// No pair, in the two places a code stands for none: a table entry never offered (every real
// code has i >= 1, so is not 0), and where the earliest of several codes is their minimum (all
// ones, above every real code; the team's no_pair in collision/sweep_team.hpp is the same).
inline constexpr std::uint64_t empty_entry = 0;
inline constexpr std::uint64_t no_earlier_pair = ~std::uint64_t{0};

// A pair as the table holds it: (i << 32) | j, whose order as an integer is walk order. Always
// inlined: the kernels call these from code built for other instruction sets, and no out-of-line
// copy may exist for the linker to share between those builds.
[[gnu::always_inline]] inline std::uint64_t pair_code_of(std::uint32_t i, std::uint32_t j) noexcept {
  return (std::uint64_t{i} << 32) | j;
}
[[gnu::always_inline]] inline std::uint32_t code_row(std::uint64_t code) noexcept {
  return static_cast<std::uint32_t>(code >> 32);
}
[[gnu::always_inline]] inline std::uint32_t code_column(std::uint64_t code) noexcept {
  return static_cast<std::uint32_t>(code);
}

template <class Visit>
bool record_table::take_changes(bool every_entry, std::uint64_t most, Visit&& visit) {
  const std::uint64_t top = highest();
  if (top == 0 || (!every_entry && change_words_ == 0)) return true;
  // Words above the highest count's may hold marks only of offers later than that reading: they
  // wait for the next call, as do the words above the first `most` marks.
  std::uint64_t last_word = top / 64;
  if (!every_entry) {
    std::uint64_t marks = 0;
    for (std::uint64_t word = 0; word < last_word && marks < most; ++word) {
      marks += static_cast<std::uint64_t>(__builtin_popcountll(mark_word(word).load(std::memory_order_relaxed)));
      if (marks >= most) last_word = word;
    }
  }
  for (std::uint64_t word = last_word + 1; word-- > 0;) {
    // A word read clear is skipped: whatever is marked in it meanwhile waits for the next call.
    // See lower (record_table.cpp) for why the rest is sequentially consistent.
    std::uint64_t bits = 0;
    if (change_words_ != 0 && mark_word(word).load(std::memory_order_relaxed) != 0) {
      bits = mark_word(word).exchange(0, std::memory_order_seq_cst);
      std::atomic_thread_fence(std::memory_order_seq_cst);
    }
    if (every_entry) bits = ~std::uint64_t{0};
    if (bits == 0) continue;
    while (bits != 0) {
      const int bit = 63 - __builtin_clzll(bits);
      bits &= ~(std::uint64_t{1} << bit);
      const std::uint64_t count = word * 64 + static_cast<std::uint64_t>(bit);
      if (count == 0) continue;
      if (const std::uint64_t code = pair_code(count); code != empty_entry) visit(count, code);
    }
  }
  return last_word == top / 64;
}

}  // namespace collision::detail
