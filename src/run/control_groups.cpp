// The control groups whose limits bind this process.
#include "run/control_groups.hpp"

#include <string_view>

namespace collision::detail {

// Walks a control group's path up to the root, dropping one name a step, and builds the path of a
// file in a given group.
std::vector<std::string> groups_up_to_root(const std::string& group) {
  std::vector<std::string> groups;
  std::string_view here = group.empty() ? std::string_view("/") : std::string_view(group);
  for (;;) {
    groups.emplace_back(here);
    if (here == "/") return groups;
    const std::size_t slash = here.find_last_of('/');
    // "/a/b" has its last slash at 2, giving "/a", whose slash at 0 gives "/".
    here = slash == 0 || slash == std::string_view::npos ? std::string_view("/") : here.substr(0, slash);
  }
}

std::string group_file(const std::string& root, const std::string& group, const std::string& file) {
  std::string path = root;
  if (group != "/") path += group;
  path += '/';
  path += file;
  return path;
}

}  // namespace collision::detail
