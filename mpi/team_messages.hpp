// The words of the team's two point-to-point messages: a rank's ask to rank 0, and rank 0's deal.
//
// An ask: [cost wanted (the bits of a double), least slices, most slices, round stamp, slices
// listed n, census bytes b, then 5 words per slice listed (finished_slice's fields in order),
// then the b census bytes packed into (b + 7) / 8 words, the last padded with zeros].
// A deal: [nothing left (0 or 1), slices dealt n, then the n slices, then their n costs (the bits
// of doubles)].
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "collision/sweep_team.hpp"
#include "dealing.hpp"

namespace collision_mpi {

inline constexpr std::size_t ask_header_words = 6;
inline constexpr std::size_t words_per_listed_slice = 5;
inline constexpr std::size_t deal_header_words = 2;

struct slice_ask {
  deal_request wanted;
  std::uint64_t stamp = 0;  // the round the list goes with
  std::vector<collision::finished_slice> finished;
  std::vector<std::uint8_t> census;  // of every slice the rank has listed, these included
};

// Replaces `words` with the ask's.
void encode_ask(const deal_request& wanted, std::uint64_t stamp, std::span<const collision::finished_slice> finished,
                std::span<const std::uint8_t> census, std::vector<std::uint64_t>& words);
// The ask in `words`; std::runtime_error when they are not one.
slice_ask decode_ask(std::span<const std::uint64_t> words);

// Replaces `words` with the deal's; `costs` goes with `slices`, one for each.
void encode_deal(bool closed, std::span<const std::uint64_t> slices, std::span<const double> costs,
                 std::vector<std::uint64_t>& words);

// A deal as received: views into its words, valid while they are.
struct slice_deal {
  bool closed = false;  // nothing will be dealt any more
  std::span<const std::uint64_t> slices;
  std::span<const std::uint64_t> cost_bits;
  double cost(std::size_t n) const;
};
// The deal in `words`; std::runtime_error when they are not one.
slice_deal decode_deal(std::span<const std::uint64_t> words);

}  // namespace collision_mpi
