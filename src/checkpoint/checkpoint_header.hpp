// The first words of a checkpoint file, by name: what identifies its run, and how long each part
// after them is.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace collision::detail {

// The file's first header_words 64-bit little-endian words, in this order (checkpoint.cpp gives
// the parts that follow them).
struct checkpoint_header {
  std::uint64_t magic;            // "colsweep", its first byte in the low byte
  std::uint64_t layout_version;
  std::uint64_t format_name;      // the format's name, its first byte in the low byte, padded with zeros
  std::uint64_t limit;            // the bound N
  // 1 for a run that visits every pair, 0 for a pruned one, plus 256 times the rounding direction
  // (0 ties to even, as in every file written before there were others; 1 ties away from zero,
  // 2 toward zero, 3 upward): every_pair() and rounding() read it.
  std::uint64_t run_kind;
  std::uint64_t plan_hash;        // plan_hash of the run's slices
  std::uint64_t slices;           // slices in the plan
  std::uint64_t table_entries;    // entries of the table of earliest pairs kept at the end
  std::uint64_t seconds;          // time spent sweeping, binary64 bits
  std::uint64_t finished_slices;  // slices marked finished
  std::uint64_t census_bytes;     // bytes of the census kept; 0 without one
  // The census counted apart (census/lattice_census.hpp), for runs that take one: its pieces (0
  // for other runs), a hash of their keys, the pieces counted, and the bytes of their tally.
  std::uint64_t census_pieces;
  std::uint64_t piece_hash;
  std::uint64_t pieces_counted;
  std::uint64_t piece_census_bytes;

  static constexpr std::size_t words = 15;

  // Bit 16 of run_kind: a run without record lines, whose file holds no sweep.
  static constexpr std::uint64_t kind_of(bool every_pair, std::uint8_t rounding, bool lines) noexcept {
    return std::uint64_t{every_pair} | std::uint64_t{rounding} << 8 | std::uint64_t{!lines} << 16;
  }
  constexpr std::uint64_t every_pair() const noexcept { return run_kind & 0xFF; }
  constexpr std::uint64_t rounding() const noexcept { return (run_kind >> 8) & 0xFF; }
  constexpr std::uint64_t without_lines() const noexcept { return run_kind >> 16; }
  using word_array = std::array<std::uint64_t, words>;

  word_array to_words() const noexcept { return std::bit_cast<word_array>(*this); }
  static checkpoint_header from_words(const word_array& words) noexcept {
    return std::bit_cast<checkpoint_header>(words);
  }
};
static_assert(sizeof(checkpoint_header) == 8 * checkpoint_header::words, "the header is its words, nothing between");

}  // namespace collision::detail
