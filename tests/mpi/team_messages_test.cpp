// Checks the words of asks and deals against literal messages, and that malformed ones are refused.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "team_messages.hpp"

namespace collision_mpi {
namespace {

// 1.5 and 2000.0 and 0.5 as IEEE 754 binary64 bits.
constexpr std::uint64_t bits_of_1_5 = 0x3FF8000000000000;
constexpr std::uint64_t bits_of_2000 = 0x409F400000000000;
constexpr std::uint64_t bits_of_0_5 = 0x3FE0000000000000;

TEST(AskWordsFollowTheLayout, LiteralAsk) {
  if constexpr (std::endian::native != std::endian::little) GTEST_SKIP() << "the literal packs census bytes little-endian";
  const collision::finished_slice slice{8, 100, 200, 50, 40};
  const std::vector<std::uint8_t> census = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  const std::vector<std::uint64_t> literal = {bits_of_1_5, 2, 7, 4, 1, 9, 8, 100, 200, 50, 40, 0x0807060504030201, 0x09};
  std::vector<std::uint64_t> words;
  encode_ask({1.5, 2, 7}, 4, std::span(&slice, 1), census, words);
  EXPECT_EQ(words, literal);

  const slice_ask ask = decode_ask(literal);
  EXPECT_EQ(ask.wanted.cost, 1.5);
  EXPECT_EQ(ask.wanted.least, 2u);
  EXPECT_EQ(ask.wanted.most, 7u);
  EXPECT_EQ(ask.stamp, 4u);
  ASSERT_EQ(ask.finished.size(), 1u);
  EXPECT_EQ(ask.finished[0].slice, 8u);
  EXPECT_EQ(ask.finished[0].work, 100u);
  EXPECT_EQ(ask.finished[0].pairs_visited, 200u);
  EXPECT_EQ(ask.finished[0].reduced_fractions, 50u);
  EXPECT_EQ(ask.finished[0].distinct_quotients, 40u);
  EXPECT_EQ(ask.census, census);
}

TEST(AskWordsFollowTheLayout, MalformedAsksAreRefused) {
  const std::vector<std::vector<std::uint64_t>> malformed = {
      {0, 0, 0, 0, 0},                       // a header cut short
      {0, 0, 0, 0, 1, 0},                    // a slice listed, none there
      {0, 0, 0, 0, 0, 0, 7},                 // a word more than the header says
      {0, 0, 0, 0, 0, 9, 1},                 // 9 census bytes in one word
      {0, 0, 0, 0, 0, UINT64_MAX},           // census bytes whose words would wrap
      {0, 0, 0, 0, UINT64_MAX, 0, 1, 2, 3},  // slices whose words would wrap
  };
  for (const auto& words : malformed) {
    EXPECT_THROW(decode_ask(words), std::runtime_error) << words.size() << " words";
  }
}

TEST(DealWordsFollowTheLayout, LiteralDeal) {
  const std::vector<std::uint64_t> literal = {1, 2, 5, 6, bits_of_2000, bits_of_0_5};
  std::vector<std::uint64_t> words;
  const std::uint64_t slices[] = {5, 6};
  const double costs[] = {2000, 0.5};
  encode_deal(true, slices, costs, words);
  EXPECT_EQ(words, literal);

  const slice_deal deal = decode_deal(literal);
  EXPECT_TRUE(deal.closed);
  EXPECT_EQ(std::vector<std::uint64_t>(deal.slices.begin(), deal.slices.end()), (std::vector<std::uint64_t>{5, 6}));
  EXPECT_EQ(deal.cost(0), 2000);
  EXPECT_EQ(deal.cost(1), 0.5);
  EXPECT_FALSE(decode_deal(std::vector<std::uint64_t>{0, 0}).closed);
}

TEST(DealWordsFollowTheLayout, MalformedDealsAreRefused) {
  const std::vector<std::vector<std::uint64_t>> malformed = {
      {0},                     // a header cut short
      {0, 2, 5, 6, 0},         // a cost missing
      {0, 1, 5, 0, 0},         // a word more
      {0, UINT64_MAX, 5, 0},   // a count beyond the words
  };
  for (const auto& words : malformed) {
    EXPECT_THROW(decode_deal(words), std::runtime_error) << words.size() << " words";
  }
}

}  // namespace
}  // namespace collision_mpi
