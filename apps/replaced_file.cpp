// Writing a file beside its name and renaming it over the name, with every failure one line.
#include "replaced_file.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace collision_app {
namespace {

// The permissions a new file gets from fopen: 0666 less the umask.
mode_t new_file_mode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

bool same_inode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// mkostemp's own temporary name for `path`, locked (flock) so that remove_abandoned_temporaries
// leaves it be, into `temporary`; the descriptor, or -1 with errno set.
int make_locked_temporary(const std::string& path, std::string& temporary) {
  for (;;) {
    temporary = path + ".partial-XXXXXX";
    const int descriptor = mkostemp(temporary.data(), O_CLOEXEC);
    if (descriptor < 0) return -1;
    // A file system without flock keeps no lock, so no cleaner can take one there either.
    if (flock(descriptor, LOCK_EX) != 0) return descriptor;
    // A cleaner may have locked and removed it between its making and the lock: make another.
    struct stat made {};
    struct stat named {};
    if (fstat(descriptor, &made) == 0 && lstat(temporary.c_str(), &named) == 0 && same_inode(made, named)) {
      return descriptor;
    }
    ::close(descriptor);
  }
}

}  // namespace

void remove_abandoned_temporaries(const std::string& file) {
  const std::filesystem::path named(file);
  const std::filesystem::path folder = named.has_parent_path() ? named.parent_path() : std::filesystem::path(".");
  const std::string prefix = named.filename().string() + ".partial-";
  constexpr std::size_t random_characters = 6;  // mkostemp's XXXXXX
  std::error_code ignored;
  for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(folder, ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.size() != prefix.size() + random_characters || name.compare(0, prefix.size(), prefix) != 0 ||
        name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", prefix.size()) !=
            std::string::npos) {
      continue;
    }
    const int descriptor = ::open(entry.path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0) continue;
    struct stat opened {};
    struct stat still_named {};
    if (fstat(descriptor, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_uid == geteuid() &&
        flock(descriptor, LOCK_EX | LOCK_NB) == 0 && lstat(entry.path().c_str(), &still_named) == 0 &&
        same_inode(opened, still_named)) {
      unlink(entry.path().c_str());
    }
    ::close(descriptor);
  }
}

void replaced_file::discard() {
  if (stream_ != nullptr) std::fclose(stream_);
  stream_ = nullptr;
  if (!temporary_.empty()) unlink(temporary_.c_str());
  temporary_.clear();
  if (lock_descriptor_ >= 0) ::close(lock_descriptor_);
  lock_descriptor_ = -1;
}

std::string replaced_file::cannot_write(int error) const {
  return "cannot write " + path_ + ": " + std::strerror(error != 0 ? error : EIO);
}

std::string replaced_file::open(const std::string& path, other_kinds others) {
  path_ = path;
  target_ = path;
  struct stat status {};
  const bool exists = stat(path.c_str(), &status) == 0;
  errno = 0;
  if (exists && !S_ISREG(status.st_mode) && others == other_kinds::only_devices_and_read_pipes) {
    if (S_ISDIR(status.st_mode)) return "cannot write " + path_ + ": it is a folder";
    if (!S_ISCHR(status.st_mode) && !S_ISFIFO(status.st_mode)) return "cannot write " + path_ + ": it is not a file";
    // A FIFO that no process reads refuses a writer that does not wait (ENXIO) instead of
    // blocking it; one that is read is then written as any pipe, waiting as it fills.
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) {
      const int error = errno;
      return error == ENXIO ? "cannot write " + path_ + ": it is a FIFO that no process reads" : cannot_write(error);
    }
    const int flags = fcntl(descriptor, F_GETFL);
    if (flags < 0 || fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
        (stream_ = fdopen(descriptor, "w")) == nullptr) {
      const int error = errno;
      ::close(descriptor);
      return cannot_write(error);
    }
    return {};
  }
  if (exists && !S_ISREG(status.st_mode)) {
    stream_ = std::fopen(path.c_str(), "w");
    return stream_ != nullptr ? std::string() : cannot_write(errno);
  }
  if (exists) {
    std::error_code ignored;
    const std::filesystem::path resolved = std::filesystem::canonical(path, ignored);
    if (!resolved.empty()) target_ = resolved.string();
  }
  remove_abandoned_temporaries(target_);
  std::string temporary;
  const int descriptor = make_locked_temporary(target_, temporary);
  if (descriptor < 0) {
    // A file that exists but cannot be replaced (/proc/version): the error is the folder's, and
    // on its own would read as if the file were missing.
    const int error = errno;
    if (!exists) return cannot_write(error);
    return "cannot write " + path_ + ": no file can be made beside it to replace it (" + std::strerror(error) + ")";
  }
  temporary_ = temporary;
  // The lock lasts until the file is put in place, past the stream's close (the descriptors share it).
  lock_descriptor_ = fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
  // mkostemp makes it private (0600); it gets the permissions the file it replaces had.
  if (fchmod(descriptor, exists ? status.st_mode & 07777 : new_file_mode()) != 0 ||
      (stream_ = fdopen(descriptor, "w")) == nullptr) {
    const int error = errno;
    ::close(descriptor);
    return cannot_write(error);
  }
  return {};
}

std::string replaced_file::close() {
  errno = 0;
  bool written = std::fflush(stream_) == 0;
  // Renamed over the old file later: its bytes must be on the disk first, or a crash could leave
  // neither the old file nor the new one.
  if (written && !temporary_.empty()) written = fsync(fileno(stream_)) == 0;
  int error = written ? 0 : errno;
  // Closing reports what the last write-back could not store (a full disk on some file systems).
  errno = 0;
  if (std::fclose(stream_) != 0 && error == 0) error = errno != 0 ? errno : EIO;
  stream_ = nullptr;
  return written && error == 0 ? std::string() : cannot_write(error);
}

std::string replaced_file::put_in_place() {
  if (temporary_.empty()) return {};
  if (std::rename(temporary_.c_str(), target_.c_str()) != 0) return cannot_write(errno);
  temporary_.clear();
  discard();
  return {};
}

}  // namespace collision_app
