// Test helpers: reading files whole, and record lines to and from their "count i j" text, with the one parser every suite uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collision/sweep.hpp"

namespace collision_test {

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::ostringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

struct parsed_record_lines {
  std::vector<collision::record_line> lines;  // the lines before the first bad one
  std::string error;                          // empty when the whole text is record lines
};

namespace detail {

// Reads a positive decimal int with no sign and no leading zero, as printf's "%d" writes one,
// advancing `pos` past its digits.
inline bool read_positive_int(std::string_view text, std::size_t& pos, std::uint64_t& value) {
  constexpr std::uint64_t int_max = 2147483647;
  const std::size_t start = pos;
  value = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    if (pos - start == 10) return false;  // longer than any int
    value = value * 10 + static_cast<std::uint64_t>(text[pos] - '0');
    ++pos;
  }
  return pos > start && text[start] != '0' && value <= int_max;
}

}  // namespace detail

// Parses `text` as the programs write it: lines "count numerator denominator\n", single spaces,
// nothing else. The first departure stops the parse and is described in `error`.
inline parsed_record_lines parse_record_text(std::string_view text) {
  parsed_record_lines parsed;
  std::size_t pos = 0;
  for (int line = 1; pos < text.size(); ++line) {
    const std::string where = "line " + std::to_string(line) + ": ";
    std::uint64_t field[3];
    for (int k = 0; k < 3; ++k) {
      if (!detail::read_positive_int(text, pos, field[k])) {
        parsed.error = where + "field " + std::to_string(k + 1) +
                       " is not a positive decimal integer without sign or leading zero";
        return parsed;
      }
      const char separator = k < 2 ? ' ' : '\n';
      if (pos >= text.size() || text[pos] != separator) {
        parsed.error = where + (k < 2 ? "fields must be separated by one space"
                                      : "must end right after the third field with a newline");
        return parsed;
      }
      ++pos;
    }
    parsed.lines.push_back(
        {field[0], static_cast<std::uint32_t>(field[1]), static_cast<std::uint32_t>(field[2])});
  }
  return parsed;
}

// Throws on anything but record lines, so that a damaged file cannot pass as a short one.
inline std::vector<collision::record_line> parse_record_lines(std::string_view text) {
  parsed_record_lines parsed = parse_record_text(text);
  if (!parsed.error.empty()) throw std::runtime_error("not record lines: " + parsed.error);
  return std::move(parsed.lines);
}

// Lines held in a vector, or read from a sweep's table (collision::record_lines).
template <class Lines>
std::string format_record_lines(const Lines& lines) {
  std::string text;
  for (const collision::record_line line : lines) {
    text += std::to_string(line.count) + ' ' + std::to_string(line.numerator) + ' ' +
            std::to_string(line.denominator) + '\n';
  }
  return text;
}

inline std::vector<collision::record_line> as_vector(const collision::record_lines& lines) {
  return {lines.begin(), lines.end()};
}

inline std::vector<collision::record_line> read_record_file(const std::string& path) {
  return parse_record_lines(read_file(path));
}

}  // namespace collision_test
