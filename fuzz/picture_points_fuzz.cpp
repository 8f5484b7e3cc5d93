// libFuzzer target: any bytes on picture_points' standard input are read or refused with a line,
// never a crash, a hang or undefined behaviour.
//
// The first byte picks the mode and its arguments, as scripts/draw_pictures.sh calls them: thin 2 1
// (record lines), thin 1 2 (histograms), and the peaks of a profile over the whole range and over
// a zoom; the rest is the input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "picture_points_reading.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0] % 4;
  std::FILE* in = fmemopen(const_cast<std::uint8_t*>(data + 1), size - 1, "r");
  if (size == 1) in = std::fopen("/dev/null", "r");
  static std::FILE* const out = std::fopen("/dev/null", "w");
  if (in == nullptr || out == nullptr) std::abort();
  int status = 0;
  switch (mode) {
    case 0:
      status = picture_points::thin(in, out, 2, 1, 400);
      break;
    case 1:
      status = picture_points::thin(in, out, 1, 2, 400);
      break;
    case 2:
      status = picture_points::peaks(in, out, 1.0 / 20000, 40000, 1600, 1, 0.5, 36);
      break;
    default:
      status = picture_points::peaks(in, out, 0.5, 4, 1600, 12, 0, 14);
      break;
  }
  std::fclose(in);
  if (status != 0 && status != 1) std::abort();
  return 0;
}
