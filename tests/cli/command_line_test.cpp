// Checks the command line's parser itself, without running a sweep: the ends of each format's
// range of bounds, both sides of each.
#include "command_line.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace collision_test {
namespace {

collision_app::command_line parse(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "collision_sweep");
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  return collision_app::parse_command_line(static_cast<int>(arguments.size()), argv.data(), "collision_sweep");
}

// The largest bound of each format as the README gives it: every i / j finite and every integer
// up to it exact in binary32 (2^24), and binary16's largest finite value.
struct format_range {
  std::string format;
  std::uint32_t largest;
};

TEST(CommandLineTakesEachFormatsBounds, FromOneToTheLargestAndNoFurther) {
  const format_range ranges[] = {{"binary32", 16777216}, {"bfloat16", 16777216}, {"binary16", 65504}};
  for (const format_range& r : ranges) {
    SCOPED_TRACE(r.format);
    for (const std::uint32_t bound : {std::uint32_t{1}, r.largest}) {
      EXPECT_EQ(parse({"--format", r.format, "--limit", std::to_string(bound)}).options.limit, bound);
    }
    for (const std::uint64_t bound : {std::uint64_t{0}, std::uint64_t{r.largest} + 1}) {
      EXPECT_THROW(parse({"--format", r.format, "--limit", std::to_string(bound)}), collision_app::usage_error)
          << bound;
    }
  }
}

}  // namespace
}  // namespace collision_test
