#pragma once

namespace vireon {

// A file descriptor that closes when the last holder lets go of it.
class OwnedFd {
public:
    explicit OwnedFd(int fd) : m_fd(fd) {}
    ~OwnedFd();
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

}  // namespace vireon
