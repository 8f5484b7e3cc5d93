// Test helpers: reading files whole, and record lines to and from their "count i j" text form.
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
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

// Throws on anything but lines of three decimal fields, so that a damaged file cannot pass as a
// short one.
inline std::vector<collision::record_line> parse_record_lines(const std::string& text) {
  std::vector<collision::record_line> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::uint64_t count = 0;
    std::uint32_t numerator = 0;
    std::uint32_t denominator = 0;
    std::string rest;
    if (!(fields >> count >> numerator >> denominator) || (fields >> rest)) {
      throw std::runtime_error("not a record line: '" + line + "'");
    }
    lines.push_back({count, numerator, denominator});
  }
  return lines;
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
