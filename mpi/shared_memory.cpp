// POSIX shared memory blocks (shm_open, mmap, their pages reserved) and futex sleeps and wakes.
#include "shared_memory.hpp"

#include <fcntl.h>
#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#endif
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>
#include <span>
#include <thread>

namespace collision_mpi {

std::string block_name(const std::string& suffix) {
  std::string name = "/collision_sweep_mpi." + std::to_string(::getpid()) + "." + suffix;
  return name.size() < block_name_bytes ? name : std::string();
}

std::shared_ptr<posix_block> posix_block::open(const std::string& name, std::size_t bytes, bool make) {
  auto block = std::make_shared<posix_block>();
  block->name_ = name;
  block->bytes_ = bytes;
  block->mapped_ = std::max<std::size_t>(bytes, 1);
  block->descriptor_ = ::shm_open(name.c_str(), make ? O_RDWR | O_CREAT | O_EXCL : O_RDWR, 0600);
  if (block->descriptor_ < 0) return nullptr;
  bool ready = !make || ::ftruncate(block->descriptor_, static_cast<off_t>(block->mapped_)) == 0;
  if (ready) {
    void* const address = ::mmap(nullptr, block->mapped_, PROT_READ | PROT_WRITE, MAP_SHARED, block->descriptor_, 0);
    ready = address != MAP_FAILED;
    if (ready) block->address_ = address;
  }
  if (ready) return block;
  if (make) block->unlink();
  return nullptr;
}

posix_block::~posix_block() {
  if (address_ != nullptr) ::munmap(address_, mapped_);
  if (descriptor_ >= 0) ::close(descriptor_);
}

void posix_block::unlink() const { ::shm_unlink(name_.c_str()); }

bool posix_block::reserve(std::size_t offset, std::size_t size) const {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t begin = offset / page * page;
  const std::size_t end = std::min(mapped_, offset + size);
  if (end <= begin) return true;
#ifdef MADV_POPULATE_WRITE
  for (;;) {
    if (::madvise(static_cast<char*>(address_) + begin, end - begin, MADV_POPULATE_WRITE) == 0) return true;
    if (errno == EINTR || errno == EAGAIN) continue;
    if (errno != EINVAL) return false;  // EFAULT: no page to be had; ENOMEM
    break;                              // a kernel without it
  }
#endif
  int failure = 0;
  do {
    failure = ::posix_fallocate(descriptor_, static_cast<off_t>(begin), static_cast<off_t>(end - begin));
  } while (failure == EINTR);
  return failure == 0;
}

collision::shared_block posix_block::shared(const std::shared_ptr<posix_block>& self) {
  return {std::span<std::byte>(self->data(), self->bytes_),
          [self](std::size_t offset, std::size_t size) { return self->reserve(offset, size); }, self};
}

void sleep_while(std::uint32_t* word, std::uint32_t value) {
#if defined(__linux__)
  const timespec longest{0, 100'000'000};
  // Not private to a process: the others wait on the same shared page. The kernel sleeps only
  // while the word still holds `value`, so a wake between the caller's read and the sleep is
  // not missed.
  ::syscall(SYS_futex, word, FUTEX_WAIT, value, &longest, nullptr, 0);
#else
  if (std::atomic_ref<std::uint32_t>(*word).load(std::memory_order_acquire) == value) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
#endif
}

void wake_all(std::uint32_t* word) {
#if defined(__linux__)
  ::syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
#else
  static_cast<void>(word);
#endif
}

}  // namespace collision_mpi
