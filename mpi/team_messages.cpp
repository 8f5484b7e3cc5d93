// Encoding and checking the team's asks and deals.
#include "team_messages.hpp"

#include <bit>
#include <cstring>
#include <stdexcept>
#include <string>

namespace collision_mpi {

// Turns asks and deals into flat vectors of 64-bit words and back. Each message opens with a fixed
// header whose counts give the length of what follows, so a decoder can hold the received word
// count against them before it reads further. Doubles travel as their bits and the census as raw
// bytes, so both ends must share a byte order and a double format. A decoded ask owns copies of
// its lists, while a decoded deal only views the words.
void encode_ask(const deal_request& wanted, std::uint64_t stamp, std::span<const collision::finished_slice> finished,
                std::span<const std::uint8_t> census, std::vector<std::uint64_t>& words) {
  words.assign({std::bit_cast<std::uint64_t>(wanted.cost), wanted.least, wanted.most, stamp, finished.size(),
                census.size()});
  for (const collision::finished_slice& s : finished) {
    words.insert(words.end(), {s.slice, s.work, s.pairs_visited, s.reduced_fractions, s.distinct_quotients});
  }
  const std::size_t census_at = words.size();
  // The new words start as zeros because the copy may end inside the last one: 10 census bytes
  // take 2 words and leave 6 bytes of padding.
  words.resize(census_at + (census.size() + 7) / 8, 0);
  if (!census.empty()) std::memcpy(words.data() + census_at, census.data(), census.size());
}

slice_ask decode_ask(std::span<const std::uint64_t> words) {
  if (words.size() < ask_header_words) throw std::runtime_error("an ask too short for its header");
  slice_ask ask;
  ask.wanted = {std::bit_cast<double>(words[0]), words[1], words[2]};
  ask.stamp = words[3];
  const std::uint64_t listed = words[4];
  const std::uint64_t census_bytes = words[5];
  // Each bound keeps the product and the sum below from wrapping.
  const std::uint64_t census_words = census_bytes / 8 + (census_bytes % 8 != 0 ? 1 : 0);
  if (listed > words.size() || census_words > words.size() ||
      words.size() != ask_header_words + listed * words_per_listed_slice + census_words) {
    throw std::runtime_error("an ask whose length does not match its header: " + std::to_string(words.size()) +
                             " words, " + std::to_string(listed) + " listed, " + std::to_string(census_bytes) +
                             " census bytes");
  }
  // Reserving waits for the length check, which bounds the count by the words that really arrived.
  ask.finished.reserve(listed);
  for (std::uint64_t n = 0; n < listed; ++n) {
    const std::uint64_t* w = words.data() + ask_header_words + n * words_per_listed_slice;
    ask.finished.push_back({w[0], w[1], w[2], w[3], w[4]});
  }
  ask.census.resize(census_bytes);
  if (census_bytes > 0) {
    std::memcpy(ask.census.data(), words.data() + ask_header_words + listed * words_per_listed_slice, census_bytes);
  }
  return ask;
}

void encode_deal(bool closed, std::span<const std::uint64_t> slices, std::span<const double> costs,
                 std::vector<std::uint64_t>& words) {
  words.assign({closed ? 1u : 0u, slices.size()});
  words.insert(words.end(), slices.begin(), slices.end());
  for (const double cost : costs) words.push_back(std::bit_cast<std::uint64_t>(cost));
}

double slice_deal::cost(std::size_t n) const { return std::bit_cast<double>(cost_bits[n]); }

slice_deal decode_deal(std::span<const std::uint64_t> words) {
  if (words.size() < deal_header_words) throw std::runtime_error("a deal too short for its header");
  const std::uint64_t dealt = words[1];
  // Without the first test, a count of 2^63 would double to 0 and a bare two-word header would
  // pass.
  if (dealt > words.size() || words.size() != deal_header_words + 2 * dealt) {
    throw std::runtime_error("a deal whose length does not match its header");
  }
  // With 3 slices dealt, words 2 to 4 are the slices and 5 to 7 their costs.
  return {words[0] != 0, words.subspan(deal_header_words, dealt), words.subspan(deal_header_words + dealt, dealt)};
}

}  // namespace collision_mpi
