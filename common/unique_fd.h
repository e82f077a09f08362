// Move-only owners of OS resources. They hold no logic: construction takes
// ownership, destruction releases, release() hands ownership back.
#pragma once

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <utility>

namespace nb {

// Owns one file descriptor; any negative value means none, and the destructor closes a held one.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  // The source is left at -1, so only the new owner closes the descriptor.
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    // The self-check keeps a self-move from closing the descriptor it would then keep.
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor before taking `fd`; reset() with no argument leaves the owner
  // empty.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Owns a memory-mapped region; the size is kept because munmap needs it to release the region.
class Mapping {
 public:
  Mapping() = default;
  Mapping(void* addr, size_t size) : addr_(addr), size_(size) {}
  Mapping(Mapping&& o) noexcept : addr_(std::exchange(o.addr_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  Mapping& operator=(Mapping&& o) noexcept {
    if (this != &o) {
      reset();
      addr_ = std::exchange(o.addr_, nullptr);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() { reset(); }

  void* get() const { return addr_; }
  size_t size() const { return size_; }
  explicit operator bool() const { return addr_ != nullptr; }
  // Clears the size as well, so a released owner holds neither address nor size.
  void* release() {
    size_ = 0;
    return std::exchange(addr_, nullptr);
  }
  void reset() {
    if (addr_ != nullptr) ::munmap(addr_, size_);
    addr_ = nullptr;
    size_ = 0;
  }

 private:
  void* addr_ = nullptr;
  size_t size_ = 0;
};

// Owns a handle from the dynamic loader and closes it with dlclose.
class DlHandle {
 public:
  DlHandle() = default;
  explicit DlHandle(void* h) : h_(h) {}
  DlHandle(DlHandle&& o) noexcept : h_(o.release()) {}
  DlHandle& operator=(DlHandle&& o) noexcept {
    if (this != &o) {
      // The held handle is closed before the other's is taken over.
      reset();
      h_ = o.release();
    }
    return *this;
  }
  DlHandle(const DlHandle&) = delete;
  DlHandle& operator=(const DlHandle&) = delete;
  ~DlHandle() { reset(); }

  void* get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void* release() { return std::exchange(h_, nullptr); }
  void reset() {
    if (h_ != nullptr) ::dlclose(h_);
    h_ = nullptr;
  }

 private:
  void* h_ = nullptr;
};

}  // namespace nb
