// libFuzzer target: any argument vector is parsed into a run or refused with a usage line, as
// exit 0 (or a run) and exit 2 say; nothing else may escape the parser.
//
// The bytes are the arguments, separated by zero bytes (at most 64 of them).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "command_line.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> arguments{"collision_sweep"};
  std::string current;
  for (std::size_t at = 0; at < size && arguments.size() <= 64; ++at) {
    if (data[at] == 0) {
      arguments.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[at]));
    }
  }
  if (!current.empty() && arguments.size() <= 64) arguments.push_back(current);
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  try {
    const collision_app::command_line parsed =
        collision_app::parse_command_line(static_cast<int>(arguments.size()), argv.data(), "collision_sweep");
    if (parsed.information && parsed.information->empty()) std::abort();
  } catch (const collision_app::usage_error& error) {
    if (std::strlen(error.what()) == 0) std::abort();
  }
  return 0;
}
