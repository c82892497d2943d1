#pragma once

#include <unistd.h>

#include <utility>

namespace tavixsdk::utils {

/// Owns one POSIX file descriptor; -1 means empty. Move-only.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }

  /// Closes without reporting: for paths where the descriptor is abandoned.
  void reset() noexcept {
    // Not retried on EINTR: Linux has released the descriptor either way.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  /// Closes now and returns close()'s result, for writers that must learn of
  /// a late write error.
  int close() noexcept {
    const int rc = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

}  // namespace tavixsdk::utils
