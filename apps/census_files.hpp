// The histogram and profile files of collision_sweep: opened before the sweep, written after it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "collision/number_format.hpp"
#include "collision/value_census.hpp"

// The files named by --histogram and --profile (either may be absent). Every method returns an
// empty string on success, or the line that explains the failure.
//
// A file is written to a temporary file beside it and renamed over it only once both are
// written, so a run that is refused, fails or is stopped leaves what was there before. A name
// that is not a regular file (/dev/null, a pipe) is written in place.
class census_files {
 public:
  census_files() = default;
  census_files(const census_files&) = delete;
  census_files& operator=(const census_files&) = delete;
  // Removes the temporary files of a run that did not write them.
  ~census_files();

  // Creates the temporary files, so that a path that cannot be written fails before the sweep.
  std::string open(const std::string& histogram_path, const std::string& profile_path);

  // Writes the census into the files, then puts them in place.
  std::string write(const collision::value_census& census, collision::number_format format, std::uint32_t limit);

 private:
  struct file {
    std::string path;       // as the user named it
    std::string target;     // what is replaced: the path, or where its symbolic link leads
    std::string temporary;  // empty when written in place
    std::FILE* stream = nullptr;
  };
  static std::string open_one(file& f, const std::string& path);
  static std::string write_one(file& f, const std::string& text);
  file histogram_;
  file profile_;
};
