// POSIX shared memory for the ranks of one machine, and the futex words they sleep on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "collision/sweep_team.hpp"

namespace collision_mpi {

// The longest name of a block: what a block's description in the control block holds, its
// terminating zero included.
inline constexpr std::size_t block_name_bytes = 64;

// The name of this process's block `suffix` in POSIX shared memory, or empty where it would not
// fit block_name_bytes.
std::string block_name(const std::string& suffix);

// A block of POSIX shared memory mapped here, with its descriptor for reserving its pages.
// Unmapped and closed when the last copy goes; its name is unlinked only by unlink().
class posix_block {
 public:
  // Maps the block `name`: made here (`make`, failing where it exists already) or by another
  // rank; null when it cannot be had. A block made here is unlinked when it fails.
  static std::shared_ptr<posix_block> open(const std::string& name, std::size_t bytes, bool make);

  posix_block() = default;
  posix_block(const posix_block&) = delete;
  posix_block& operator=(const posix_block&) = delete;
  ~posix_block();

  const std::string& name() const noexcept { return name_; }
  std::size_t bytes() const noexcept { return bytes_; }
  std::byte* data() const noexcept { return static_cast<std::byte*>(address_); }
  // Removes the name: ranks that have mapped the block keep it, no other can map it any more.
  void unlink() const;

  // Gives bytes [offset, offset + size) pages: mapped into this process at once where the kernel
  // can (one call, which threads may make side by side on other ranges, and which fails where a
  // write would end in SIGBUS), else allocated in the file. False when the machine has none.
  bool reserve(std::size_t offset, std::size_t size) const;

  // The block as the library takes it, keeping `self` (this block) mapped while a copy lives.
  static collision::shared_block shared(const std::shared_ptr<posix_block>& self);

 private:
  std::string name_;
  int descriptor_ = -1;
  void* address_ = nullptr;  // null until mapped
  std::size_t bytes_ = 0;    // as asked
  std::size_t mapped_ = 0;   // at least a byte: mmap maps no empty range
};

// Sleeps while the word (in shared memory) holds `value`: until another process wakes it, a tenth
// of a second at most, or where the system has no futex, 100 us.
void sleep_while(std::uint32_t* word, std::uint32_t value);

// Wakes every process sleeping on the word.
void wake_all(std::uint32_t* word);

}  // namespace collision_mpi
