// The files a run keeps besides standard output: the lock that gives one run at a time its
// checkpoint file, the files made before the sweep, and the test of whether two names are one file.
#pragma once

#include <string>
#include <string_view>

#include "census_files.hpp"
#include "command_line.hpp"
#include "replaced_file.hpp"

namespace collision_app {

// Whether `a` and `b` name one file that writing both would spoil: the same device and inode
// where both exist; where neither does, the same name in the same folder (compared by device and
// inode, so spellings such as F, ./F and $PWD/F agree), else the same resolved path. Devices,
// pipes and sockets never count (writing twice to /dev/null loses nothing).
bool same_file(const std::string& a, const std::string& b);

// Whether `path` has the name of one of the temporary files that writing `file` makes beside it
// (FILE.partial-XXXXXX, mkostemp's six characters), in its folder.
bool names_a_temporary_of(const std::string& path, const std::string& file);

// An advisory lock (flock) on FILE.lock beside a checkpoint FILE, held from before the file is
// read until the run ends. The checkpoint itself cannot carry the lock: it is replaced by a rename
// at every write, and a lock on the old file would not be seen by a run that opens the new one.
class checkpoint_lock {
 public:
  enum class outcome { held, in_use, failed };
  checkpoint_lock() = default;
  checkpoint_lock(const checkpoint_lock&) = delete;
  checkpoint_lock& operator=(const checkpoint_lock&) = delete;
  ~checkpoint_lock() { release(); }

  // Takes the lock of `checkpoint` without waiting; on in_use or failed, `line` says why. The
  // lock file is never opened through a symbolic link, and must be a regular file. Once held, the
  // temporary files of saves that a killed run left beside the checkpoint are removed.
  outcome take(const std::string& checkpoint, std::string& line);
  // Removes the lock file and lets the lock go, if held.
  void release();
  // The lock file of `checkpoint`, which the run removes as it ends.
  static std::string path_for(const std::string& checkpoint) { return checkpoint + ".lock"; }

 private:
  std::string path_;
  int descriptor_ = -1;
};

// What a run holds on the disk from before its sweep to its end: the checkpoint's lock, and the
// temporary files of --output and of the census files. Their destructors let them go; let_go()
// does it at once, where no destructor would run in time (collision_sweep_mpi, before MPI ends).
struct held_run_files {
  checkpoint_lock lock;
  replaced_file lines;
  census_files census;
  void let_go() {
    lines.discard();
    census.discard();
    lock.release();
  }
};

// Before the sweep: locks the checkpoint, then creates the temporary files of --output and of the
// census files, into `held`. Returns 0, or the exit status after one line on standard error saying
// why the run cannot start.
int prepare_run_files(std::string_view program, const command_line& parsed, held_run_files& held);

}  // namespace collision_app
