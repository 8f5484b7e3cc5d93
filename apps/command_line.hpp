// The command line that collision_sweep and collision_sweep_mpi share: their options, parsed and
// checked, with one worded line for each mistake.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "collision/sweep.hpp"

namespace collision_app {

// Exit statuses: 1 when the run cannot complete (standard output or a file cannot be written,
// memory runs out), 2 for bad command-line input.
constexpr int exit_failed = 1;
constexpr int exit_usage = 2;

// A mistake on the command line; what() is the line to print after the program's name.
struct usage_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct command_line {
  collision::sweep_options options;
  bool summary = false;
  bool progress = false;
  bool no_lines = false;       // --no-lines: the census alone
  std::string value_text;      // --value X as given
  std::optional<std::uint32_t> value_key;  // --value: the key of X, the one thing to answer
  bool list_formats = false;
  // --help, --version or --list-formats: this text is all there is to print
  std::optional<std::string> information;
  std::string output_path;     // where the record lines go; empty (or "-" given): standard output
  std::string histogram_path;  // empty: no such file
  std::string profile_path;
};

// Parses argv for `program` (the name its help and its error lines give); throws usage_error.
command_line parse_command_line(int argc, char** argv, std::string_view program);

}  // namespace collision_app
