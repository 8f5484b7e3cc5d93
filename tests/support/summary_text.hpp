// Test helper: a program's standard error cut into lines, and its summary without the figures
// that differ from run to run.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace collision_test {

// The lines of `text`, without their newlines; a last line without one counts too.
inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// `text` without the summary's wall time, the one line that differs between runs of one sweep;
// every line ends in a newline.
inline std::string without_wall_time(const std::string& text) {
  std::string kept;
  for (const std::string& line : split_lines(text)) {
    if (line.rfind("wall time:", 0) != 0) kept += line + "\n";
  }
  return kept;
}

// The summary's figures that do not depend on how the work was shared out: without the wall
// time, and with the pairs the pruned sweep visited as "some" (the walk's N^2 beside them stays).
inline std::string figures_of(const std::string& text) {
  std::string kept;
  for (const std::string& line : split_lines(without_wall_time(text))) {
    const std::size_t walk_pairs = line.find(" of ");
    kept += line.rfind("pairs visited: ", 0) == 0 && walk_pairs != std::string::npos
                ? "pairs visited: some" + line.substr(walk_pairs) + "\n"
                : line + "\n";
  }
  return kept;
}

}  // namespace collision_test
