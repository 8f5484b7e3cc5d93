// A file the programs write as a whole: made beside its name and renamed over it once complete.
#pragma once

#include <cstdio>
#include <string>

namespace collision_app {

// Removes the temporary files `file`.partial-XXXXXX (mkostemp's six characters) that runs killed
// while writing `file` left in its folder: only regular files of this user, opened without
// following a link, and only those no live process holds a lock on (flock), each unlinked while
// locked and still named so. A replaced_file holds such a lock on its temporary file from its
// making until it is put in place or discarded; a temporary file whose writer takes no lock (the
// checkpoint's) is safe to clean only where a lock of the writer's own proves it abandoned.
void remove_abandoned_temporaries(const std::string& file);

// One output file (a census file, the --output file). It is written to a temporary file beside
// its name and renamed over it only once whole, so a run that is refused, fails or is stopped
// leaves what was there before, and no temporary file behind; the temporary files of runs killed
// while writing the same name are removed when one is opened. A name that is not a regular file
// (/dev/null, a pipe) is written in place. Every method returns an empty string on success, or
// the line that explains the failure.
class replaced_file {
 public:
  replaced_file() = default;
  replaced_file(const replaced_file&) = delete;
  replaced_file& operator=(const replaced_file&) = delete;
  // Removes the temporary file of a run that did not put it in place (see discard).
  ~replaced_file() { discard(); }

  // How a name that is not a regular file is taken: written in place, waiting for a reader if it
  // is a FIFO (the --output file, which a reader may open later), or refused unless it is a
  // character device (/dev/null) or a FIFO or pipe that a process reads already (a census file).
  enum class other_kinds { written_in_place, only_devices_and_read_pipes };

  // Creates the temporary file, so that a name that cannot be written fails before the sweep.
  std::string open(const std::string& path, other_kinds others = other_kinds::written_in_place);
  bool is_open() const { return stream_ != nullptr; }
  std::FILE* stream() const { return stream_; }

  // Flushes and closes the file; one to be renamed has its bytes on the disk first.
  std::string close();
  // Renames the closed temporary file over the name.
  std::string put_in_place();

  // Closes the file and removes its temporary file, unless it was put in place; the file is then
  // as if never opened.
  void discard();

  // The line for a failed write of this file, from `error` (an errno; 0 reads as EIO).
  std::string cannot_write(int error) const;

 private:
  std::string path_;       // as the user named it
  std::string target_;     // what is replaced: the path, or where its symbolic link leads
  std::string temporary_;  // empty when written in place
  int lock_descriptor_ = -1;  // holds the temporary file's lock while stream_ is closed
  std::FILE* stream_ = nullptr;
};

}  // namespace collision_app
