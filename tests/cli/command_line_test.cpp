// Checks the command line's parser itself, without running a sweep: the ends of each format's
// range of bounds, both sides of each, options taken as file names, one file named twice in two
// spellings, --help before any mistake, and repeated flags.
#include "command_line.hpp"
#include "scratch_directory.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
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

// The line a refused command line gets, or "accepted".
std::string refusal_of(const std::vector<std::string>& arguments) {
  try {
    parse(arguments);
    return "accepted";
  } catch (const collision_app::usage_error& error) {
    return error.what();
  }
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

// A file option followed by another option would take that option as its file name.
TEST(CommandLineRefusesOptionsAsFileNames, WithTheWayToNameSuchAFile) {
  struct refused_case {
    std::vector<std::string> arguments;
    std::string line;
  };
  const refused_case cases[] = {
      {{"--output", "--summary"},
       "--output takes a file name, and --summary is an option; for a file named --summary, write ./--summary"},
      {{"--checkpoint", "--limit"},
       "--checkpoint takes a file name, and --limit is an option; for a file named --limit, write ./--limit"},
      {{"--histogram", "--profile=p.txt"},
       "--histogram takes a file name, and --profile is an option; for a file named --profile=p.txt, write "
       "./--profile=p.txt"},
      {{"--profile", "-h"}, "--profile takes a file name, and -h is an option; for a file named -h, write ./-h"},
  };
  for (const refused_case& c : cases) {
    SCOPED_TRACE(c.arguments[0] + " " + c.arguments[1]);
    EXPECT_EQ(refusal_of(c.arguments), c.line);
  }
  // Spelt as a path, or not an option at all, the same names are files.
  EXPECT_EQ(parse({"--output", "./--summary"}).output_path, "./--summary");
  EXPECT_EQ(parse({"--checkpoint", "--no-such-option"}).options.checkpoint_file, "--no-such-option");
}

// --help and --version answer whatever else is on the line; a flag given twice is refused as any
// repeated option is.
TEST(CommandLineAnswersHelpFirst, AndRefusesRepeatedFlags) {
  for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
           {"--help", "--limit", "0"}, {"--limit", "0", "--help"}, {"-h", "--threads", "x"}}) {
    const collision_app::command_line parsed = parse(arguments);
    ASSERT_TRUE(parsed.information.has_value()) << arguments[0];
    EXPECT_NE(parsed.information->find("--limit"), std::string::npos);
  }
  const collision_app::command_line version = parse({"--limit", "0", "--version"});
  ASSERT_TRUE(version.information.has_value());
  EXPECT_EQ(*version.information, *parse({"--version"}).information);
  for (const std::string flag : {"--summary", "--progress", "--every-pair"}) {
    EXPECT_EQ(refusal_of({flag, "--limit", "100", flag}), flag + " is given 2 times: give it once");
  }
}

// Two file options naming one file that does not exist yet, spelt two ways, would have one run's
// file replace the other's: compared by folder and name, not by spelling. The checkpoint's lock and
// the temporary files of each file count as its own.
TEST(CommandLineRefusesOneFileTwice, HoweverItsNameIsSpelt) {
  const scratch_directory scratch;
  const std::string folder = scratch.path().string();
  std::filesystem::create_directory(scratch.path() / "sub");
  struct spelling_case {
    std::vector<std::string> arguments;
    std::string line;
  };
  const spelling_case cases[] = {
      {{"--checkpoint", folder + "/./F", "--output", folder + "/F"},
       "--checkpoint and --output name the same file: they take two files"},
      {{"--output", folder + "/new.txt", "--histogram", folder + "/sub/../new.txt"},
       "--histogram and --output name the same file: they take two files"},
      {{"--output", folder + "/sub/../cp.lock", "--checkpoint", folder + "/cp"},
       "--output names " + folder + "/cp.lock, the lock file of --checkpoint: it takes another file"},
      {{"--checkpoint", folder + "/F", "--profile", folder + "/./F.partial-Ab12cD"},
       "--profile " + folder + "/./F.partial-Ab12cD has the name of a temporary file of --checkpoint (" + folder +
           "/F.partial-XXXXXX): it takes another file"},
      {{"--output", folder + "/out.txt", "--histogram", folder + "/out.txt.partial-x1Y2z3"},
       "--histogram " + folder + "/out.txt.partial-x1Y2z3 has the name of a temporary file of --output (" + folder +
           "/out.txt.partial-XXXXXX): it takes another file"},
  };
  for (const spelling_case& c : cases) {
    SCOPED_TRACE(c.arguments[1] + " " + c.arguments[3]);
    EXPECT_EQ(refusal_of(c.arguments), c.line);
  }
  // Other names in the same folder, and the same name in another, are two files.
  EXPECT_NO_THROW(parse({"--checkpoint", folder + "/F", "--output", folder + "/F.partial"}));
  EXPECT_NO_THROW(parse({"--output", folder + "/new.txt", "--histogram", folder + "/sub/new.txt"}));
}

}  // namespace
}  // namespace collision_test
