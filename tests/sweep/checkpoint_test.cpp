// Checks the checkpoint reader itself: a file it wrote reads back whole, and a change to any one
// word of it, even one that leaves every field plausible, is refused.
#include "checkpoint/checkpoint.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "collision/sweep_errors.hpp"
#include "formats/run_shape.hpp"
#include "scratch_directory.hpp"
#include "tables/record_table.hpp"

namespace collision_test {
namespace {

using namespace collision::detail;

constexpr std::uint32_t limit = 100;
const checkpoint_identity identity{make_run_shape(collision::number_format::binary32, limit, true), false,
                                   0x1234567890ABCDEFu, 5};

std::uint64_t pair_of(std::uint32_t i, std::uint32_t j) { return (std::uint64_t{i} << 32) | j; }
const std::vector<std::uint64_t> table = {pair_of(1, 1), pair_of(3, 2), pair_of(7, 5), pair_of(11, 7)};

std::string bytes_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string written_file(const scratch_directory& scratch) {
  checkpoint_progress progress;
  progress.finished = {1, 0, 1, 0, 0};
  progress.work = {7, 0, 9, 0, 0};
  progress.seconds = 2.5;
  record_table records(limit);
  for (std::size_t count = 1; count <= table.size(); ++count) records.restore(count, table[count - 1]);
  const std::string path = scratch.file("state");
  write_checkpoint(path, identity, progress, records);
  return path;
}

TEST(CheckpointReaderReadsBack, WhatItsWriterWrote) {
  const scratch_directory scratch;
  const std::string path = written_file(scratch);
  record_table records(limit);
  const std::optional<checkpoint_progress> read = read_checkpoint(path, identity, records);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->finished, (std::vector<std::uint8_t>{1, 0, 1, 0, 0}));
  EXPECT_EQ(read->work, (std::vector<std::uint64_t>{7, 0, 9, 0, 0}));
  EXPECT_EQ(read->seconds, 2.5);
  ASSERT_EQ(records.highest(), table.size());
  for (std::size_t count = 1; count <= table.size(); ++count) EXPECT_EQ(records.pair_code(count), table[count - 1]);
}

// The seconds, the work of a slice and every entry of the table hold values that any run could
// have written: changed by one, only the checksum tells. Every other word is refused too, for
// whatever reason comes first; the last word is the checksum itself.
TEST(CheckpointReaderRefusesAChangedWord, EvenAPlausibleOne) {
  const scratch_directory scratch;
  const std::string path = written_file(scratch);
  const std::string intact = bytes_of(path);
  ASSERT_EQ(intact.size() % 8, 0u);
  const std::size_t words = intact.size() / 8;
  // header (15 words), the slices' marks (1), their work (5), the table (4), the checksum (1)
  ASSERT_EQ(words, 15u + 1 + 5 + table.size() + 1);
  const std::size_t seconds_word = 8;
  const std::vector<std::size_t> plausible = {seconds_word, 16, 18, 21, 22, 23, 24, words - 1};
  for (std::size_t word = 0; word < words; ++word) {
    SCOPED_TRACE("word " + std::to_string(word));
    std::string changed = intact;
    changed[8 * word] = static_cast<char>(changed[8 * word] ^ 1);
    write_bytes(path, changed);
    record_table records(limit);
    try {
      read_checkpoint(path, identity, records);
      ADD_FAILURE() << "read as a valid state";
    } catch (const collision::checkpoint_refused& refused) {
      if (std::find(plausible.begin(), plausible.end(), word) != plausible.end()) {
        EXPECT_EQ(std::string(refused.what()),
                  "cannot resume from " + path + ": it is corrupt (its checksum does not match); restore an intact copy, or remove " +
                      path + " to start anew, or give another --checkpoint");
      }
    }
  }
}

}  // namespace
}  // namespace collision_test
