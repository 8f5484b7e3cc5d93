// Checks scripts/draw_pictures.sh: on small bounds it writes whole PNG pictures of the size asked for, and gnuplot says nothing.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "record_lines.hpp"
#include "run_process.hpp"
#include "scratch_directory.hpp"

namespace collision_test {
namespace {

const std::string script = COLLISION_DRAW_PICTURES_PATH;
const std::string build_dir = COLLISION_BUILD_DIR;
const std::string sweep = COLLISION_SWEEP_PATH;
const char* const pictures[] = {"record_curve", "histogram", "profile"};

// Runs the script with the build folder of these tests, as CI would from the top of the tree.
process_result draw(const std::vector<std::string>& arguments) {
  std::vector<std::string> env_arguments = {"COLLISION_BUILD_DIR=" + build_dir, script};
  env_arguments.insert(env_arguments.end(), arguments.begin(), arguments.end());
  return run_process("/usr/bin/env", env_arguments);
}

std::uint32_t big_endian(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t n = 0; n < 4; ++n) value = (value << 8) | static_cast<unsigned char>(bytes[at + n]);
  return value;
}

// A PNG file: the signature, the IHDR chunk first with the size, and the IEND chunk last (so the
// file was written to its end).
testing::AssertionResult is_png_of_size(const std::string& path, std::uint32_t width, std::uint32_t height) {
  std::string bytes;
  try {
    bytes = read_file(path);
  } catch (const std::exception& error) {
    return testing::AssertionFailure() << error.what();
  }
  const std::string signature = "\x89PNG\r\n\x1a\n";
  const std::string end = std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12);
  if (bytes.size() < 33 + end.size() || bytes.compare(0, 8, signature) != 0) {
    return testing::AssertionFailure() << path << " is not a PNG file";
  }
  if (big_endian(bytes, 8) != 13 || bytes.compare(12, 4, "IHDR") != 0) {
    return testing::AssertionFailure() << path << " does not start with its IHDR chunk";
  }
  if (bytes.compare(bytes.size() - end.size(), end.size(), end) != 0) {
    return testing::AssertionFailure() << path << " does not end with an IEND chunk";
  }
  const std::uint32_t actual_width = big_endian(bytes, 16);
  const std::uint32_t actual_height = big_endian(bytes, 20);
  if (actual_width != width || actual_height != height) {
    return testing::AssertionFailure() << path << " is " << actual_width << "x" << actual_height << ", not " << width
                                       << "x" << height;
  }
  return testing::AssertionSuccess();
}

// A clean run names what it wrote, in one line, and nothing else.
void expect_clean(const process_result& result, const std::string& out, bool svg = false) {
  EXPECT_EQ(describe_status(result), "exit status 0");
  EXPECT_EQ(result.err, "") << "gnuplot or the script complained";
  std::string wrote = "draw_pictures.sh: wrote";
  for (const char* name : pictures) {
    wrote += " " + out + "/" + name + ".png";
    if (svg) wrote += " " + out + "/" + name + ".svg";
  }
  EXPECT_EQ(result.out, wrote + "\n");
}

TEST(DrawPictures, FromARunAtTheSizeAskedForWithSvg) {
  scratch_directory folder;
  const process_result result = draw({"--out", folder.path().string(), "--svg", "--size", "900x600", "--", "--limit", "5000"});
  expect_clean(result, folder.path().string(), true);
  for (const char* name : pictures) {
    EXPECT_TRUE(is_png_of_size(folder.file(name + std::string(".png")), 900, 600));
    const std::string svg = read_file(folder.file(name + std::string(".svg")));
    EXPECT_NE(svg.find("<svg"), std::string::npos) << name;
    EXPECT_NE(svg.find("</svg>"), std::string::npos) << name;
  }
}

// The files of a bfloat16 run, whose rows write several record lines, drawn at the default size.
TEST(DrawPictures, FromTheFilesOfANarrowFormatRun) {
  scratch_directory folder;
  const std::string histogram = folder.file("histogram.txt");
  const std::string profile = folder.file("profile.txt");
  const process_result run =
      run_process(sweep, {"--format", "bfloat16", "--limit", "200", "--histogram", histogram, "--profile", profile});
  ASSERT_EQ(describe_status(run), "exit status 0") << run.err;
  const std::string lines = folder.file("lines.txt");
  std::ofstream(lines) << run.out;
  const std::string out = folder.file("pictures");
  expect_clean(draw({"--out", out, "--lines", lines, "--histogram", histogram, "--profile", profile}), out);
  for (const char* name : pictures) EXPECT_TRUE(is_png_of_size(out + "/" + name + ".png", 1200, 800));
}

// Below 4163 no value holds three fractions: no record line, yet three pictures; at bound 1 the
// histogram has one count and the profile one stretch.
TEST(DrawPictures, BoundsWithoutRecordLines) {
  for (const char* limit : {"1", "300"}) {
    SCOPED_TRACE(std::string("limit ") + limit);
    scratch_directory folder;
    expect_clean(draw({"--out", folder.path().string(), "--", "--limit", limit}), folder.path().string());
    for (const char* name : pictures) EXPECT_TRUE(is_png_of_size(folder.file(name + std::string(".png")), 1200, 800));
  }
}

TEST(DrawPictures, BadArgumentsFailWithOneLine) {
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--size", "big"}, std::vector<std::string>{"--frobnicate"},
        std::vector<std::string>{"--histogram", "/no/such/file"}}) {
    SCOPED_TRACE(arguments.front());
    const process_result result = draw(arguments);
    EXPECT_EQ(describe_status(result), "exit status 1");
    EXPECT_EQ(result.err.rfind("draw_pictures.sh: ", 0), 0u) << result.err;
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
  }
}

// Record lines carry no bound: alone they are refused, and so are lines that cannot be those of
// the bound given (a pair above it, or a last line whose value holds another count there), and
// census files whose header says another run than the options or the other file, so that no
// picture is titled with the wrong N. With their own bound they draw.
TEST(DrawPictures, RecordLinesNeedTheirOwnBound) {
  scratch_directory folder;
  const process_result run = run_process(sweep, {"--limit", "20000"});
  ASSERT_EQ(describe_status(run), "exit status 0") << run.err;
  const std::string lines = folder.file("lines.txt");
  std::ofstream(lines) << run.out;
  const std::string out = folder.file("pictures");
  // The census files of the same run, and a profile of another bound.
  const std::string histogram = folder.file("histogram.txt");
  const std::string profile = folder.file("profile.txt");
  const std::string other_profile = folder.file("other profile.txt");
  ASSERT_EQ(describe_status(run_process(sweep, {"--limit", "20000", "--no-lines", "--histogram", histogram,
                                                "--profile", profile})),
            "exit status 0");
  ASSERT_EQ(describe_status(run_process(sweep, {"--limit", "10000", "--no-lines", "--profile", other_profile})),
            "exit status 0");
  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{"--out", out, "--lines", lines}, "does not say its bound"},
      {{"--out", out, "--lines", lines, "--", "--limit", "10000"}, "above N = 10000"},
      // Below the largest bound: its last line's value holds more fractions there than it says.
      {{"--out", out, "--lines", lines, "--", "--limit", "16777216"}, "the lines are those of another run"},
      {{"--out", out, "--lines", lines, "--", "--format", "bfloat16", "--limit", "20000"},
       "the lines are those of another run"},
      {{"--out", out, "--histogram", histogram, "--", "--limit", "16777216"},
       "holds a run with --limit 20000, not --limit 16777216"},
      {{"--out", out, "--lines", lines, "--profile", profile, "--", "--rounding", "upward"},
       "holds a run with --rounding nearest-even, not --rounding upward"},
      {{"--out", out, "--histogram", histogram, "--profile", other_profile}, "they come from two runs"},
  };
  for (const auto& [arguments, words] : refused) {
    SCOPED_TRACE(arguments.back());
    const process_result result = draw(arguments);
    EXPECT_EQ(describe_status(result), "exit status 1");
    EXPECT_EQ(result.err.rfind("draw_pictures.sh: ", 0), 0u) << result.err;
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
    EXPECT_NE(result.err.find(words), std::string::npos) << result.err;
  }
  const process_result drawn = draw({"--out", out, "--lines", lines, "--", "--limit=20000"});
  EXPECT_EQ(describe_status(drawn), "exit status 0") << drawn.err;
  EXPECT_EQ(drawn.out, "draw_pictures.sh: wrote " + out + "/record_curve.png\n");
  EXPECT_TRUE(is_png_of_size(out + "/record_curve.png", 1200, 800));
  // Options that agree with the files are taken.
  const process_result agreed =
      draw({"--out", out, "--lines", lines, "--histogram", histogram, "--", "--limit", "20000", "--format", "binary32"});
  EXPECT_EQ(describe_status(agreed), "exit status 0") << agreed.err;
}

}  // namespace
}  // namespace collision_test
