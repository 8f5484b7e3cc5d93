// Tests of picture_points' readers fed bytes no run writes: refused with a line, or read, and
// always promptly; the inputs are those its fuzz target found.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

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
  // Stretches [1, 1.4), [1.4, 1.6), [1.6, 3) and a last one at 3 .. 3.5: the simplest rationals
  // are 1, 3/2 (no whole number lies in 1.4 .. 1.6), 2 and 3. The peak of a stretch is the highest
  // count of it and its two neighbours; 1, 3/2 and 2 see the 50 of the second stretch, which
  // stands above the ones beyond; 3 sees only 1 and 1, below the 50 beyond.
  const outcome result = zoomed_peaks("1 1.39 1 1 1\n1.4 1.59 1 1 50\n1.6 2.99 1 1 1\n3 3.5 1 1 1\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "1 50 1\n2 50 2\n1.5 50 3/2\n");
}

}  // namespace
