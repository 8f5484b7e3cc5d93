// libFuzzer target: any bytes as a checkpoint file are read as a state or refused with a line.
//
// The run the reader is asked for is the one the bytes' header names, kept small (bounds up to
// 3000, up to 4096 slices), so that inputs reach past the identity checks into the state itself;
// a header naming another run is refused early, as any foreign file would be.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "checkpoint/checkpoint.hpp"
#include "checkpoint/checkpoint_header.hpp"
#include "collision/sweep_errors.hpp"
#include "formats/run_shape.hpp"
#include "tables/record_table.hpp"

namespace {

std::uint64_t word_at(const std::uint8_t* data, std::size_t size, std::size_t index) {
  std::uint64_t word = 0;
  for (std::size_t b = 8; b-- > 0;) {
    const std::size_t at = index * 8 + b;
    word = (word << 8) | (at < size ? data[at] : 0);
  }
  return word;
}

// The bytes as a file that read_checkpoint opens by name: a memory file, rewritten per input.
const std::string& file_with(const std::uint8_t* data, std::size_t size) {
  static const int descriptor = memfd_create("checkpoint", 0);
  static const std::string path = "/proc/self/fd/" + std::to_string(descriptor);
  if (descriptor < 0 || ftruncate(descriptor, 0) != 0 ||
      pwrite(descriptor, data, size, 0) != static_cast<ssize_t>(size)) {
    std::abort();
  }
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace collision;
  using namespace collision::detail;
  checkpoint_header::word_array words{};
  for (std::size_t w = 0; w < words.size(); ++w) words[w] = word_at(data, size, w);
  const checkpoint_header header = checkpoint_header::from_words(words);
  char name[9] = {};
  for (int b = 0; b < 8; ++b) name[b] = static_cast<char>((header.format_name >> (8 * b)) & 0xFF);
  const number_format format = parse_format(name).value_or(number_format::binary16);
  const std::uint32_t limit =
      header.limit >= 1 && header.limit <= 3000 ? static_cast<std::uint32_t>(header.limit) : 100;
  const std::uint64_t rounding = header.rounding() <= 3 ? header.rounding() : 0;
  const bool every_pair = header.every_pair() == 1;
  const checkpoint_identity expected{
      .shape = make_run_shape(format, limit, !every_pair, static_cast<rounding_direction>(rounding)),
      .census = every_pair && header.census_bytes != 0,
      .plan_hash = header.plan_hash,
      .slices = header.slices <= 4096 ? header.slices : 1};
  record_table records(limit);
  try {
    // The file exists, so a state is read or the file refused: nullopt would be a fault.
    if (!read_checkpoint(file_with(data, size), expected, records)) std::abort();
  } catch (const checkpoint_refused& refused) {
    if (std::strlen(refused.what()) == 0) std::abort();
  }
  return 0;
}
