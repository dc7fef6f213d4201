#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

// Each call writes at most this much. A large write lets the page cache take large blocks of
// free memory at once, and on virtual machines that hand free blocks back to their host those
// fault on the host: 256 MiB in 2 MiB writes took ten times the system time of the same bytes
// in smaller ones there, and in 512 KiB or 1 MiB writes about half the runs took four to eight
// times as long. From 256 KiB down every run took the same.
constexpr size_t kMaxWriteCall = 256 * 1024;

// offset null: write() where the descriptor stands; else pwrite() from there on.
int WriteLoop(int fd, const char* p, size_t size, const uint64_t* offset) {
    uint64_t at = offset != nullptr ? *offset : 0;
    while (size > 0) {
        const size_t part = std::min(size, kMaxWriteCall);
        const ssize_t n = offset != nullptr ? ::pwrite(fd, p, part, static_cast<off_t>(at))
                                            : ::write(fd, p, part);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        p += n;
        at += static_cast<uint64_t>(n);
        size -= static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace

int WriteAll(int fd, const void* data, size_t size) {
    return WriteLoop(fd, static_cast<const char*>(data), size, nullptr);
}

int WriteAllAt(int fd, const void* data, size_t size, uint64_t offset) {
    return WriteLoop(fd, static_cast<const char*>(data), size, &offset);
}

int ReadSmallFile(const std::string& path, size_t maxBytes, std::string& text) {
    text.clear();
    // Non-blocking, so a pipe planted at the path cannot hold the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return errno;
    }
    int error = 0;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = errno;
    } else if (!S_ISREG(st.st_mode)) {
        error = EINVAL;
    }
    char buffer[4096];
    while (error == 0) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno != EINTR) {
                error = errno;
            }
            continue;
        }
        if (n == 0) {
            break;
        }
        if (text.size() + static_cast<size_t>(n) > maxBytes) {
            error = EFBIG;
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    if (error != 0) {
        text.clear();
    }
    return error;
}
