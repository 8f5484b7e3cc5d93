// picture_points: the points that scripts/draw_pictures.sh hands to gnuplot, thinned to what a
// picture can show, and the simple rationals that label the peaks of a profile.
//
//   picture_points thin X Y [PER_DECADE]
//     Reads lines of whitespace-separated numbers (lines starting with '#' are skipped) and writes
//     "x y" from columns X and Y (1-based), keeping in every column of a log x axis (PER_DECADE
//     columns per factor of ten, default 400, finer than the pixels of any picture drawn here)
//     the points of lowest and highest y, plus the first and last point read: the extremes
//     survive, and a line through the points draws the same envelope as all of them. Output is
//     in x order; x must be positive.
//
//   picture_points peaks X_LOW X_HIGH PIXELS [MAX_DENOMINATOR [MIN_SHARE [GAP]]]
//     Reads a profile file (first value, last value, fractions, values, highest count) and writes
//     "x y label" for each peak within X_LOW .. X_HIGH. Stretch t, of highest count h(t) > 0, is a
//     peak when h(t) >= h(t - 1) and h(t) >= h(t + 1) (a crowd may fill two stretches alike where
//     a cut falls through it), and h(t) >= 1.1 h(u) for every other stretch u with 2 <= |u - t|
//     <= 4 (stretches past either end are left out), and h(t) >= MIN_SHARE (default 0) times the
//     highest count of all. Its label is the simplest rational p/q with q <= MAX_DENOMINATOR
//     (default 12) among the stretch's values; when it holds none, the simpler of those of its two
//     neighbours (the lower on a tie), since the crowd of p/q sits just beside p/q, and may lie
//     over the cut. x = p/q, y = h(t), label "p/q"; a peak with no such rational is not labelled.
//     The definition reads counts alone: whichever the rounding direction, a crowd sits within
//     the stretch of its rational or the one beside it, on the side the rounding sends it.
//     Labels are taken simplest first, then highest, and dropped when closer than GAP (default
//     14) of PIXELS to one already taken on a log axis from X_LOW to X_HIGH.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "picture_points_reading.hpp"

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  std::vector<double> numbers;
  for (int a = 2; a < argc; ++a) {
    double value = 0;
    if (!picture_points::parse_number(argv[a], value))
      return picture_points::fail(std::string("'") + argv[a] + "' is not a number");
    numbers.push_back(value);
  }
  // Columns and denominators are small whole numbers; larger ones would not fit the integers they become.
  const auto from_one_to = [](double x, double most) { return x >= 1 && x <= most; };
  if (mode == "thin" && (numbers.size() == 2 || numbers.size() == 3) && from_one_to(numbers[0], 1e6) &&
      from_one_to(numbers[1], 1e6)) {
    return picture_points::thin(stdin, stdout, static_cast<std::size_t>(numbers[0]),
                                static_cast<std::size_t>(numbers[1]), numbers.size() == 3 ? numbers[2] : 400);
  }
  if (mode == "peaks" && numbers.size() >= 3 && numbers.size() <= 6 && numbers[0] > 0 && numbers[1] > numbers[0] &&
      (numbers.size() < 4 || from_one_to(numbers[3], 1e6))) {
    return picture_points::peaks(stdin, stdout, numbers[0], numbers[1], numbers[2],
                                 numbers.size() >= 4 ? static_cast<std::int64_t>(numbers[3]) : 12,
                                 numbers.size() >= 5 ? numbers[4] : 0, numbers.size() == 6 ? numbers[5] : 14);
  }
  return picture_points::fail(
      "usage: picture_points thin X Y [PER_DECADE] | "
      "picture_points peaks X_LOW X_HIGH PIXELS [MAX_DENOMINATOR [MIN_SHARE [GAP]]]");
}
