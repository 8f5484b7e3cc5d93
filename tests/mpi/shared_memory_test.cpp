// Checks the POSIX blocks as a machine's ranks use them: made, mapped again, reserved, unlinked.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "shared_memory.hpp"

namespace collision_mpi {
namespace {

TEST(SharedBlocksAreOneMemory, MadeMappedAndUnlinked) {
  const std::string name = block_name("test");
  ASSERT_FALSE(name.empty());
  constexpr std::size_t bytes = 3 * 4096 + 5;
  const auto made = posix_block::open(name, bytes, true);
  ASSERT_NE(made, nullptr);
  // However the test ends, the name goes (unlinking twice is harmless).
  const struct unlinked_at_end {
    const posix_block& block;
    ~unlinked_at_end() { block.unlink(); }
  } guard{*made};
  // A name is made once.
  EXPECT_EQ(posix_block::open(name, bytes, true), nullptr);
  const auto mapped = posix_block::open(name, bytes, false);
  ASSERT_NE(mapped, nullptr);
  EXPECT_NE(mapped->data(), made->data());
  ASSERT_TRUE(made->reserve(0, bytes));
  // Zeroed when made; a write through one mapping is seen through the other.
  EXPECT_EQ(mapped->data()[bytes - 1], std::byte{0});
  made->data()[bytes - 1] = std::byte{0x5a};
  EXPECT_EQ(mapped->data()[bytes - 1], std::byte{0x5a});
  // The library's view covers the bytes asked for and reserves through the block.
  const collision::shared_block shared = posix_block::shared(mapped);
  EXPECT_EQ(shared.bytes.size(), bytes);
  EXPECT_TRUE(shared.reserve(4096, 10));
  made->unlink();
  EXPECT_EQ(posix_block::open(name, bytes, false), nullptr);
  EXPECT_EQ(mapped->data()[bytes - 1], std::byte{0x5a});
}

TEST(SharedBlocksAreOneMemory, NamesThatWouldNotFitAreRefused) {
  EXPECT_TRUE(block_name(std::string(block_name_bytes, 'x')).empty());
  const std::string name = block_name("0");
  EXPECT_LT(name.size(), block_name_bytes);
  EXPECT_EQ(name.front(), '/');
}

}  // namespace
}  // namespace collision_mpi
