// The control groups whose limits bind this process: its own and every one above it.
#pragma once

#include <string>
#include <vector>

namespace collision::detail {

// The paths of `group` ("/a/b", as /proc/self/cgroup names it after its last colon) and of the
// groups above it, this one first and "/" last: each of them may cap the process, so a limit is
// the least any of them sets.
std::vector<std::string> groups_up_to_root(const std::string& group);

// The file `file` of group `group` under `root` (/sys/fs/cgroup, or a controller's folder in v1).
std::string group_file(const std::string& root, const std::string& group, const std::string& file);

}  // namespace collision::detail
