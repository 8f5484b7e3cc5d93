// Tests of picture_points' readers fed bytes no run writes: refused with a line, or read, and
// always promptly; the inputs are those its fuzz target found.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "picture_points_reading.hpp"

namespace {

struct outcome {
  int status;
  std::string out;
};

template <class Mode>
outcome run_on(const std::string& input, Mode mode) {
  std::string bytes = input;
  std::FILE* in = fmemopen(bytes.data(), bytes.size(), "r");
  char* written = nullptr;
  std::size_t written_size = 0;
  std::FILE* out = open_memstream(&written, &written_size);
  EXPECT_TRUE(in != nullptr && out != nullptr);
  const int status = mode(in, out);
  std::fclose(in);
  std::fclose(out);
  outcome result{status, std::string(written, written_size)};
  std::free(written);
  return result;
}

// Record lines are thinned with x from column 2, as scripts/draw_pictures.sh asks.
outcome thin_lines(const std::string& input) {
  return run_on(input, [](std::FILE* in, std::FILE* out) { return picture_points::thin(in, out, 2, 1, 400); });
}

outcome zoomed_peaks(const std::string& input) {
  return run_on(input,
                [](std::FILE* in, std::FILE* out) { return picture_points::peaks(in, out, 0.5, 4, 1600, 12, 0, 14); });
}

TEST(PicturePointsRefusesWhatNoRunWrites, NumbersOutsideTheLogAxis) {
  // An infinite x has no column on a log axis (its column was an infinite integer).
  for (const char* line : {"1 inf 1\n", "1 -inf 1\n", "1 nan 1\n", "1 0 1\n", "1 -3 1\n", "1 1e999 1\n"}) {
    const outcome result = thin_lines(std::string("4 5 6\n") + line);
    EXPECT_EQ(result.status, 1) << line;
  }
  EXPECT_EQ(thin_lines("4 5 6\n7 1e300 2\n7 1e-300 2\n").status, 0);
}

TEST(PicturePointsRefusesWhatNoRunWrites, ProfilesFarBeyondTheBoundEndPromptly) {
  // Values far above any bound: finding a simple rational among them once stepped through every
  // whole number below them.
  const outcome huge = zoomed_peaks("1e17 1e17 1 1 5\n2e17 2e17 1 1 1\n1e300 1e300 1 1 9\n");
  EXPECT_EQ(huge.status, 0);
  EXPECT_EQ(huge.out, "");
  // Unordered, negative and infinite ends label nothing and read to the end.
  const outcome odd = zoomed_peaks("3 1 1 1 5\n-2 -1 1 1 5\ninf inf 1 1 5\n-inf 1 1 1 5\n");
  EXPECT_EQ(odd.status, 0);
  EXPECT_EQ(odd.out, "");
}

TEST(PicturePointsLabelsPeaks, TheSimplestRationalOfEachStandingStretch) {
  // Stretches [1, 1.4), [1.4, 1.6), [1.6, 3) and a last one at 3 .. 3.5: only the second stands
  // above its neighbours, and 3/2 is the simplest rational in it (no whole number lies in 1.4 ..
  // 1.6). 1 and 2 lie beside it in stretches of count 1: no peaks, however high their neighbour.
  const outcome result = zoomed_peaks("1 1.39 1 1 1\n1.4 1.59 1 1 50\n1.6 2.99 1 1 1\n3 3.5 1 1 1\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "1.5 50 3/2\n");
}

// A peak is no lower than its two neighbours and at least 1.1 times every other stretch within
// four (picture_points.cpp). The profiles are cut from the one of binary32 at N = 20000 (first
// value, last value and highest count; the middle columns play no part), where the crowds of 1
// stand out and 27/8, 43/12 and 39/10 sit in a trend that only wavers by one.
TEST(PicturePointsLabelsPeaks, OnlyStretchesThatStandAboveTheirSurroundings) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, int>> stretches;  // "first last", highest count
    std::string labels;
  } cases[] = {
      // 48 against 24 and 40 beside it, and at most 42 beyond (1.1 * 42 = 46.2).
      {"1 stands out",
       {{"0.984375 0.9882812", 22}, {"0.98828125 0.99218744", 22}, {"0.9921875 0.9960937", 20},
        {"0.99609375 0.99999994", 24}, {"1 1.0078124", 48}, {"1.0078125 1.0156249", 40},
        {"1.015625 1.0234374", 41}, {"1.0234375 1.0312499", 42}, {"1.03125 1.0390624", 42}},
       "1 48 1\n"},
      // 27/8 = 3.375 holds 8 beside a 9; that 9 has 9s two stretches away.
      {"27/8 beside a wavering trend",
       {{"3.296875 3.3124998", 9}, {"3.3125 3.3281248", 9}, {"3.328125 3.3437498", 9}, {"3.34375 3.3593748", 8},
        {"3.359375 3.3749998", 9}, {"3.375 3.3906248", 8}, {"3.390625 3.4062498", 8}, {"3.40625 3.4218748", 8},
        {"3.421875 3.4374998", 8}, {"3.4375 3.4531248", 8}},
       ""},
      // 43/12 = 3.5833 holds 8 above two 7s, but 8s lie two stretches away on both sides.
      {"43/12 among equals",
       {{"3.53125 3.5468748", 8}, {"3.546875 3.5624998", 7}, {"3.5625 3.5781248", 8}, {"3.578125 3.5937498", 7},
        {"3.59375 3.6093748", 8}, {"3.609375 3.6249998", 7}, {"3.625 3.6406248", 7}},
       ""},
      // 39/10 = 3.9 holds 7 on a plateau of 7s.
      {"39/10 on a plateau",
       {{"3.84375 3.8593748", 7}, {"3.859375 3.8749998", 6}, {"3.875 3.8906248", 7}, {"3.890625 3.9062498", 7},
        {"3.90625 3.9218748", 6}, {"3.921875 3.9374998", 6}, {"3.9375 3.9531248", 6}},
       ""},
      // A crowd split by the cut at 3/2, as where a stretch is one value wide: both halves are
      // peaks, and the one below, which holds no rational of denominator 12 or less, takes its
      // neighbour's; 3/2 is labelled once.
      {"a crowd over a cut",
       {{"1.46 1.4699", 10}, {"1.47 1.4799", 10}, {"1.48 1.4899", 10}, {"1.49 1.4999", 30}, {"1.5 1.5099", 30},
        {"1.51 1.5199", 10}, {"1.52 1.5299", 10}, {"1.53 1.5399", 10}},
       "1.5 30 3/2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string profile = "# a profile's header line\n";
    for (const auto& [values, highest] : c.stretches) profile += values + " 1 1 " + std::to_string(highest) + "\n";
    const outcome result = zoomed_peaks(profile);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, c.labels);
  }
}

}  // namespace
