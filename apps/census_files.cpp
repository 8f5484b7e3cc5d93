// Writing the census files of collision_sweep, with every failure turned into one line of text.
#include "census_files.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace {

std::string cannot_write(const std::string& path, int error) {
  return "cannot write " + path + ": " + std::strerror(error != 0 ? error : EIO);
}

// The permissions a new file gets from fopen: 0666 less the umask.
mode_t new_file_mode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

}  // namespace

census_files::~census_files() {
  for (file* f : {&histogram_, &profile_}) {
    if (f->stream != nullptr) std::fclose(f->stream);
    if (!f->temporary.empty()) unlink(f->temporary.c_str());
  }
}

std::string census_files::open_one(file& f, const std::string& path) {
  f.path = path;
  f.target = path;
  struct stat status {};
  const bool exists = stat(path.c_str(), &status) == 0;
  errno = 0;
  if (exists && !S_ISREG(status.st_mode)) {
    f.stream = std::fopen(path.c_str(), "w");
    return f.stream != nullptr ? std::string() : cannot_write(path, errno);
  }
  if (exists) {
    std::error_code ignored;
    const std::filesystem::path resolved = std::filesystem::canonical(path, ignored);
    if (!resolved.empty()) f.target = resolved.string();
  }
  std::string temporary = f.target + ".partial-XXXXXX";
  const int descriptor = mkostemp(temporary.data(), O_CLOEXEC);
  if (descriptor < 0) return cannot_write(path, errno);
  f.temporary = temporary;
  // mkostemp makes it private (0600); it gets the permissions the file it replaces had.
  if (fchmod(descriptor, exists ? status.st_mode & 07777 : new_file_mode()) != 0 ||
      (f.stream = fdopen(descriptor, "w")) == nullptr) {
    const int error = errno;
    close(descriptor);
    return cannot_write(path, error);
  }
  return {};
}

std::string census_files::write_one(file& f, const std::string& text) {
  errno = 0;
  bool written = std::fwrite(text.data(), 1, text.size(), f.stream) == text.size() && std::fflush(f.stream) == 0;
  // Renamed over the old file later: its bytes must be on the disk first, or a crash could leave
  // neither the old file nor the new one.
  if (written && !f.temporary.empty()) written = fsync(fileno(f.stream)) == 0;
  int error = written ? 0 : (errno != 0 ? errno : EIO);
  // Closing reports what the last write-back could not store (a full disk on some file systems).
  errno = 0;
  if (std::fclose(f.stream) != 0 && error == 0) error = errno != 0 ? errno : EIO;
  f.stream = nullptr;
  return error == 0 ? std::string() : cannot_write(f.path, error);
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
  if (profile_.stream != nullptr) {
    if (std::string error = write_one(profile_, collision::profile_text(census, format, limit)); !error.empty()) {
      return error;
    }
  }
  for (file* f : {&histogram_, &profile_}) {
    if (f->temporary.empty()) continue;
    if (std::rename(f->temporary.c_str(), f->target.c_str()) != 0) return cannot_write(f->path, errno);
    f->temporary.clear();
  }
  return {};
}
