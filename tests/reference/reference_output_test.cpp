// Checks the reference walk's bound-10000 output, written by the reference.walk_10000 fixture.
#include "record_line_properties.hpp"

#include <gtest/gtest.h>

#include <string>

#include "record_lines.hpp"

namespace {

// Compares the walk's output with a stored listing as raw bytes, then runs the shape checker on
// that output. Both tests only read files, so the output must exist beforehand.
TEST(ReferenceWalk, Bound10000OutputMatchesIndependentWalkByteForByte) {
  const std::string expected = collision_test::read_file(COLLISION_TEST_DATA_DIR "/binary32-10000.txt");
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(collision_test::read_file(COLLISION_REFERENCE_OUTPUT_10000), expected);
}

TEST(ReferenceWalk, Bound10000OutputHasRecordLineProperties) {
  const std::string output = collision_test::read_file(COLLISION_REFERENCE_OUTPUT_10000);
  // Zero lines break no rule, so empty output would pass the check below.
  ASSERT_FALSE(output.empty());
  EXPECT_EQ(collision_test::first_record_line_violation(output, collision_test::Numerators::increasing), "");
}

}  // namespace
