#pragma once

#include <unistd.h>

#include <utility>

namespace clocksync::platform {

// A file descriptor, closed when the object goes away (or earlier, by close()).
class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { close(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor(Descriptor&& moved) noexcept : fd_(std::exchange(moved.fd_, -1)) {}
    int get() const { return fd_; }
    void close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

  private:
    int fd_;
};

}  // namespace clocksync::platform
