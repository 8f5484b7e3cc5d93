// The histogram and profile files of collision_sweep: opened before the sweep, written after it.
#pragma once

#include <cstdint>
#include <string>

#include "collision/number_format.hpp"
#include "collision/value_census.hpp"
#include "replaced_file.hpp"

// The files named by --histogram and --profile (either may be absent). Every method returns an
// empty string on success, or the line that explains the failure.
//
// Each is a replaced_file, renamed over its name only once both are written.
class census_files {
 public:
  // Creates the temporary files, so that a path that cannot be written fails before the sweep.
  std::string open(const std::string& histogram_path, const std::string& profile_path);

  // Writes the census into the files, then puts them in place.
  std::string write(const collision::value_census& census);

  // Removes the temporary files not put in place (as the destructor does).
  void discard() {
    histogram_.discard();
    profile_.discard();
  }

 private:
  static std::string write_one(collision_app::replaced_file& f, const std::string& text);
  collision_app::replaced_file histogram_;
  collision_app::replaced_file profile_;
};
