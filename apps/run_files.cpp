// The checkpoint's lock, and telling whether two file names are one file.
#include "run_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace collision_app {

bool same_file(const std::string& a, const std::string& b) {
  struct stat a_status {};
  struct stat b_status {};
  const bool a_exists = stat(a.c_str(), &a_status) == 0;
  const bool b_exists = stat(b.c_str(), &b_status) == 0;
  if (a_exists && b_exists) {
    return a_status.st_dev == b_status.st_dev && a_status.st_ino == b_status.st_ino && S_ISREG(a_status.st_mode);
  }
  if (a_exists || b_exists) return false;
  // Neither exists yet: one file when their folders are one folder (however spelt: ./F and F,
  // $PWD/F, sub/../F) and their names the same.
  const std::filesystem::path a_path(a);
  const std::filesystem::path b_path(b);
  struct stat a_folder {};
  struct stat b_folder {};
  const auto folder_of = [](const std::filesystem::path& path) {
    return path.has_parent_path() ? path.parent_path().string() : std::string(".");
  };
  if (stat(folder_of(a_path).c_str(), &a_folder) == 0 && stat(folder_of(b_path).c_str(), &b_folder) == 0) {
    return a_folder.st_dev == b_folder.st_dev && a_folder.st_ino == b_folder.st_ino &&
           a_path.filename() == b_path.filename();
  }
  std::error_code ignored;
  const std::filesystem::path a_resolved = std::filesystem::weakly_canonical(a, ignored);
  const std::filesystem::path b_resolved = std::filesystem::weakly_canonical(b, ignored);
  return a_resolved.empty() ? a == b : a_resolved == b_resolved;
}

bool names_a_temporary_of(const std::string& path, const std::string& file) {
  const std::filesystem::path named(file);
  const std::string prefix = named.filename().string() + ".partial-";
  const std::string name = std::filesystem::path(path).filename().string();
  if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) return false;
  const std::filesystem::path folder = named.has_parent_path() ? named.parent_path() : std::filesystem::path(".");
  return same_file((folder / name).string(), path);
}

void checkpoint_lock::release() {
  if (descriptor_ < 0) return;
  // Removed while still held: a run that opened it meanwhile finds, once it holds it, that the
  // name now leads elsewhere (or nowhere), and takes the lock afresh (see take).
  unlink(path_.c_str());
  close(descriptor_);
  descriptor_ = -1;
}

checkpoint_lock::outcome checkpoint_lock::take(const std::string& checkpoint, std::string& line) {
  // A checkpoint that is a device or a folder is refused when read; no lock file goes beside it.
  struct stat status {};
  if (stat(checkpoint.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) return outcome::held;
  path_ = path_for(checkpoint);
  for (;;) {
    // Never through a link someone planted (it would create or lock a file elsewhere), and never
    // blocking on a FIFO put there.
    const int descriptor = open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (descriptor < 0) {
      const int error = errno;
      line = "cannot write the checkpoint " + checkpoint + ": cannot create " + path_ + ": " +
             (error == ELOOP ? std::string("it is a symbolic link; remove it if no run uses ") + checkpoint
                             : std::string(std::strerror(error)));
      return outcome::failed;
    }
    struct stat opened {};
    if (fstat(descriptor, &opened) != 0 || !S_ISREG(opened.st_mode)) {
      close(descriptor);
      line = "cannot write the checkpoint " + checkpoint + ": " + path_ +
             " is not a regular file; remove it if no run uses " + checkpoint;
      return outcome::failed;
    }
    if (flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      close(descriptor);
      if (error == EWOULDBLOCK) {
        line = checkpoint + " is in use by another run (it holds " + path_ +
               "); wait for that run to end, or give another --checkpoint";
        return outcome::in_use;
      }
      line = "cannot write the checkpoint " + checkpoint + ": cannot lock " + path_ + ": " + std::strerror(error);
      return outcome::failed;
    }
    // The run that held it may have removed the name before letting go (see the destructor).
    struct stat held {};
    struct stat named {};
    if (fstat(descriptor, &held) == 0 && stat(path_.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      descriptor_ = descriptor;
      // The saves take no lock on their temporary files: the checkpoint's lock, held, is what
      // proves that the ones left are abandoned.
      remove_abandoned_temporaries(checkpoint);
      return outcome::held;
    }
    close(descriptor);
  }
}

int prepare_run_files(std::string_view program, const command_line& parsed, held_run_files& held) {
  const std::string name(program);
  if (!parsed.options.checkpoint_file.empty()) {
    std::string line;
    const checkpoint_lock::outcome taken = held.lock.take(parsed.options.checkpoint_file, line);
    if (taken != checkpoint_lock::outcome::held) {
      std::fprintf(stderr, "%s: %s\n", name.c_str(), line.c_str());
      return taken == checkpoint_lock::outcome::in_use ? exit_usage : exit_failed;
    }
  }
  std::string error = parsed.output_path.empty() ? std::string() : held.lines.open(parsed.output_path);
  if (error.empty()) error = held.census.open(parsed.histogram_path, parsed.profile_path);
  if (!error.empty()) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), error.c_str());
    return exit_failed;
  }
  return 0;
}

}  // namespace collision_app
