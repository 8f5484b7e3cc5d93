// Writing the census files of collision_sweep, with every failure turned into one line of text.
#include "census_files.hpp"

#include <cerrno>
#include <cstdio>

// Handles up to two census files in two steps around the sweep. open creates the ones whose path
// is not empty; write fills and closes those, then renames them, and both stop at the first error
// line.
std::string census_files::write_one(collision_app::replaced_file& f, const std::string& text) {
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), f.stream()) != text.size()) {
    // Saved before close, which resets errno. A 0 here, from a short write that set none, reads as
    // EIO in cannot_write.
    const int error = errno;
    f.close();
    return f.cannot_write(error);
  }
  return f.close();
}

std::string census_files::open(const std::string& histogram_path, const std::string& profile_path) {
  // A census file is never a FIFO that nobody reads: the run would wait for it before its sweep.
  constexpr auto others = collision_app::replaced_file::other_kinds::only_devices_and_read_pipes;
  if (!histogram_path.empty()) {
    if (std::string error = histogram_.open(histogram_path, others); !error.empty()) return error;
  }
  if (!profile_path.empty()) return profile_.open(profile_path, others);
  return {};
}

std::string census_files::write(const collision::value_census& census) {
  if (histogram_.is_open()) {
    if (std::string error = write_one(histogram_, collision::histogram_text(census)); !error.empty()) {
      return error;
    }
  }
  if (profile_.is_open()) {
    if (std::string error = write_one(profile_, collision::profile_text(census)); !error.empty()) {
      return error;
    }
  }
  for (collision_app::replaced_file* f : {&histogram_, &profile_}) {
    if (std::string error = f->put_in_place(); !error.empty()) return error;
  }
  return {};
}
