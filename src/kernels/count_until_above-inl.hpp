// Counting a run of packed cells until a count exceeds the slice's highest: the one stretch of
// the slice walk written in x86-64 assembly, apart from the generic walk that includes it.
//
// Included by kernels/slice_walk-inl.hpp only, once per instruction set; internal linkage, as
// everything there.
#pragma once

#include <cstdint>

namespace collision::detail {
namespace {

// Adds one to cells[packed_cell[f]] for f = first, first + 1, ... < end, in order, and stops
// just after the first fraction whose new count exceeds `highest`. Returns the index past the
// last fraction counted, and sets `count` to that fraction's new count (unchanged when none was
// counted), so the caller knows whether it stopped on a record. Each new count fits its cell:
// it is at most the slice's count bound, which 16-bit counters are only used below.
//
// On x86-64 as a loop of four increments, each one load of the index, one load, add and store of
// the cell with the same indexed address, and one compare: about seven instructions an update,
// against ten for the compiler's loop, which extends the index and the count in separate steps
// and tests the loop's end after every fraction. The difference shows when cores are shared
// (all threads busy), where instructions, not the cache, set the pace.
[[gnu::always_inline]] inline int count_until_above(std::uint16_t* cells, const std::int32_t* packed_cell, int first,
                                                    int end, unsigned highest, unsigned& count) noexcept {
#if defined(__x86_64__) && defined(__GNUC__)
  const std::int32_t* at = packed_cell + first;
  const std::int32_t* const stop = packed_cell + end;
  // The four-at-a-time loop runs while at least four fractions are left: at < stop - 3.
  const std::int32_t* const stop_of_fours = end - first >= 4 ? stop - 3 : at;
  std::uint64_t index;
  asm("cmpq %[fours], %[at]\n\t"
      "jae 5f\n\t"
      "1:\n\t"
      "movl (%[at]), %k[index]\n\t"
      "movzwl (%[cells],%[index],2), %[count]\n\t"
      "incl %[count]\n\t"
      "movw %w[count], (%[cells],%[index],2)\n\t"
      "cmpl %[highest], %[count]\n\t"
      "ja 11f\n\t"
      "movl 4(%[at]), %k[index]\n\t"
      "movzwl (%[cells],%[index],2), %[count]\n\t"
      "incl %[count]\n\t"
      "movw %w[count], (%[cells],%[index],2)\n\t"
      "cmpl %[highest], %[count]\n\t"
      "ja 12f\n\t"
      "movl 8(%[at]), %k[index]\n\t"
      "movzwl (%[cells],%[index],2), %[count]\n\t"
      "incl %[count]\n\t"
      "movw %w[count], (%[cells],%[index],2)\n\t"
      "cmpl %[highest], %[count]\n\t"
      "ja 13f\n\t"
      "movl 12(%[at]), %k[index]\n\t"
      "movzwl (%[cells],%[index],2), %[count]\n\t"
      "incl %[count]\n\t"
      "movw %w[count], (%[cells],%[index],2)\n\t"
      "addq $16, %[at]\n\t"
      "cmpl %[highest], %[count]\n\t"
      "ja 9f\n\t"
      "cmpq %[fours], %[at]\n\t"
      "jb 1b\n\t"
      // One at a time for the last three or fewer.
      "5:\n\t"
      "cmpq %[stop], %[at]\n\t"
      "jae 9f\n\t"
      "6:\n\t"
      "movl (%[at]), %k[index]\n\t"
      "movzwl (%[cells],%[index],2), %[count]\n\t"
      "incl %[count]\n\t"
      "movw %w[count], (%[cells],%[index],2)\n\t"
      "addq $4, %[at]\n\t"
      "cmpl %[highest], %[count]\n\t"
      "ja 9f\n\t"
      "cmpq %[stop], %[at]\n\t"
      "jb 6b\n\t"
      "jmp 9f\n\t"
      "11:\n\t"
      "addq $4, %[at]\n\t"
      "jmp 9f\n\t"
      "12:\n\t"
      "addq $8, %[at]\n\t"
      "jmp 9f\n\t"
      "13:\n\t"
      "addq $12, %[at]\n\t"
      "9:"
      : [at] "+r"(at), [count] "+r"(count), [index] "=&r"(index)
      : [cells] "r"(cells), [fours] "r"(stop_of_fours), [stop] "r"(stop), [highest] "r"(highest)
      : "cc", "memory");
  return static_cast<int>(at - packed_cell);
#else
  for (int f = first; f < end; ++f) {
    count = ++cells[packed_cell[f]];
    if (count > highest) return f + 1;
  }
  return end;
#endif
}

// The same for wider counters, kept in the plain loop: they serve only slices whose count bound
// reaches 2^16, at bounds in the millions, where rows are long and few fractions reach a cell.
template <class Counter>
[[gnu::always_inline]] inline int count_until_above(Counter* cells, const std::int32_t* packed_cell, int first,
                                                    int end, std::uint64_t highest, std::uint64_t& count) noexcept {
  for (int f = first; f < end; ++f) {
    count = ++cells[packed_cell[f]];
    if (count > highest) return f + 1;
  }
  return end;
}


}  // namespace
}  // namespace collision::detail
