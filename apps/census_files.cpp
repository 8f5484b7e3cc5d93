// Writing the census files of collision_sweep, with every failure turned into one line of text.
#include "census_files.hpp"

#include <cerrno>
#include <cstring>

census_files::~census_files() {
  for (file* f : {&histogram_, &profile_}) {
    if (f->stream != nullptr) std::fclose(f->stream);
  }
}

std::string census_files::open_one(file& f, const std::string& path) {
  f.path = path;
  errno = 0;
  f.stream = std::fopen(path.c_str(), "w");
  if (f.stream != nullptr) return {};
  return "cannot write " + path + ": " + std::strerror(errno != 0 ? errno : EIO);
}

std::string census_files::write_one(file& f, const std::string& text) {
  errno = 0;
  const bool written = std::fwrite(text.data(), 1, text.size(), f.stream) == text.size() && std::fflush(f.stream) == 0;
  int error = written ? 0 : (errno != 0 ? errno : EIO);
  // Closing reports what the last write-back could not store (a full disk on some file systems).
  errno = 0;
  if (std::fclose(f.stream) != 0 && error == 0) error = errno != 0 ? errno : EIO;
  f.stream = nullptr;
  return error == 0 ? std::string() : "cannot write " + f.path + ": " + std::strerror(error);
}

std::string census_files::open(const std::string& histogram_path, const std::string& profile_path) {
  if (!histogram_path.empty()) {
    if (std::string error = open_one(histogram_, histogram_path); !error.empty()) return error;
  }
  if (!profile_path.empty()) return open_one(profile_, profile_path);
  return {};
}

std::string census_files::write(const collision::value_census& census, collision::number_format format,
                                std::uint32_t limit) {
  if (histogram_.stream != nullptr) {
    if (std::string error = write_one(histogram_, collision::histogram_text(census, format, limit)); !error.empty()) {
      return error;
    }
  }
  if (profile_.stream != nullptr) return write_one(profile_, collision::profile_text(census, format, limit));
  return {};
}
