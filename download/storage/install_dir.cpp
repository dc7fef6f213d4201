/*
 * Holds a descriptor of the install folder and opens, creates, removes and stats names relative to
 * it, refusing links and any way out of it. OpenBeneath uses openat2 with RESOLVE_BENEATH and
 * RESOLVE_NO_SYMLINKS and falls back to WalkOpen, which opens one level at a time with O_NOFOLLOW.
 * s_bForceWalk forces the walk, and g_noOpenat2 remembers a kernel without openat2 for the rest of
 * the process. Open must succeed before any other call. Most calls return an errno value or 0,
 * while OpenBeneath and WalkOpen return -1 and set errno.
 */
#include "download/storage/install_dir.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

std::atomic<bool> CInstallDir::s_bForceWalk{false};

namespace {

// Set once the kernel has said it has no openat2.
std::atomic<bool> g_noOpenat2{false};

// O_PATH only names the folder for the walk. With O_DIRECTORY, a link at that level fails with
// ENOTDIR instead of being opened.
constexpr int kWalkFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool IsPlainPart(const std::string& part) {
    // Refusing empty parts, "." and ".." keeps "a//b" and "../x" from resolving anywhere.
    return !part.empty() && part != "." && part != "..";
}

// Opens one folder level below dir without following a link; -1 with errno (ELOOP for a link,
// ENOTDIR for anything else that is not a folder).
int OpenLevel(int dir, const std::string& part) {
    const int fd = ::openat(dir, part.c_str(), kWalkFlags);
    // A link and a plain file both give ENOTDIR here, so fstatat tells them apart.
    if (fd < 0 && errno == ENOTDIR) {
        struct stat st {};
        if (::fstatat(dir, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
            errno = ELOOP;
        } else {
            errno = ENOTDIR;
        }
    }
    return fd;
}

}  // namespace

CInstallDir::~CInstallDir() {
    Close();
}

int CInstallDir::Open(const std::string& folder) {
    Close();
    // The descriptor is the base of every later call and the object of Lock; it returns errno or
    // 0.
    m_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return m_fd < 0 ? errno : 0;
}

void CInstallDir::Close() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

int CInstallDir::Lock() {
    // With LOCK_NB, a lock held elsewhere returns at once with an error instead of waiting, and
    // EINTR is retried.
    while (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

int CInstallDir::MakeFolders(const std::string& name) const {
    // Only the levels before the last '/' are made: "a/b/c" makes "a" and "a/b". A name without
    // '/' needs none.
    const size_t last = name.rfind('/');
    if (last == std::string::npos) {
        return 0;
    }
    int dir = m_fd;
    int error = 0;
    size_t start = 0;
    while (start < last) {
        const size_t end = name.find('/', start);
        const std::string part = name.substr(start, end - start);
        start = end + 1;
        if (!IsPlainPart(part)) {
            error = EINVAL;
            break;
        }
        // An existing entry is accepted, and OpenLevel then refuses it if it is a link or not a
        // folder.
        if (::mkdirat(dir, part.c_str(), 0755) != 0 && errno != EEXIST) {
            error = errno;
            break;
        }
        const int next = OpenLevel(dir, part);
        if (next < 0) {
            error = errno;
            break;
        }
        // Each intermediate descriptor is closed once the next one is open, and m_fd is never
        // closed.
        if (dir != m_fd) {
            ::close(dir);
        }
        dir = next;
    }
    if (dir != m_fd) {
        ::close(dir);
    }
    return error;
}

int CInstallDir::OpenBeneath(const std::string& name, int flags, mode_t mode) const {
    if (!s_bForceWalk.load() && !g_noOpenat2.load()) {
        open_how how{};
        // O_NOFOLLOW also refuses a link at the last level, which RESOLVE_NO_SYMLINKS covers only
        // on the way.
        how.flags = static_cast<uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
        // openat2 refuses a nonzero mode without O_CREAT, so mode is passed only with it.
        how.mode = (flags & O_CREAT) != 0 ? mode : 0;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
        for (;;) {
            const long fd = ::syscall(SYS_openat2, m_fd, name.c_str(), &how, sizeof(how));
            if (fd >= 0) {
                return static_cast<int>(fd);
            }
            // EAGAIN: a rename elsewhere raced the lookup; EINTR: a signal did.
            if (errno == EAGAIN || errno == EINTR) {
                continue;
            }
            // ENOSYS: an older kernel; EPERM: a sandbox's system-call filter that does not
            // know openat2. The walk below is as strict, so a genuine EPERM only repeats.
            if (errno == ENOSYS) {
                // ENOSYS is remembered for every later call, while EPERM falls back to the walk
                // for this call only.
                g_noOpenat2.store(true);
            } else if (errno != EPERM) {
                // Any other failure, such as a link or a missing name, returns -1 with errno as
                // openat2 set it.
                return -1;
            }
            break;
        }
    }
    return WalkOpen(name, flags, mode);
}

int CInstallDir::RemoveBeneath(const std::string& name) const {
    const size_t last = name.rfind('/');
    // The last part must be plain, so "x/.." and a trailing '/' are refused with EINVAL.
    const std::string base = last == std::string::npos ? name : name.substr(last + 1);
    if (!IsPlainPart(base)) {
        return EINVAL;
    }
    int dir = m_fd;
    if (last != std::string::npos) {
        dir = OpenBeneath(name.substr(0, last), O_PATH | O_DIRECTORY);
        if (dir < 0) {
            return errno;
        }
    }
    // Flags 0 remove a file, not a folder.
    const int error = ::unlinkat(dir, base.c_str(), 0) != 0 ? errno : 0;
    if (dir != m_fd) {
        ::close(dir);
    }
    return error;
}

int CInstallDir::WalkOpen(const std::string& name, int flags, mode_t mode) const {
    // A leading '/' or an empty name is refused with EXDEV, the same error openat2 gives for a
    // name that escapes the folder.
    if (name.empty() || name.front() == '/') {
        errno = EXDEV;
        return -1;
    }
    int dir = m_fd;
    size_t start = 0;
    for (;;) {
        const size_t end = name.find('/', start);
        // The last part runs to the end of the name.
        const std::string part = name.substr(start, end == std::string::npos ? end : end - start);
        if (!IsPlainPart(part)) {
            if (dir != m_fd) {
                ::close(dir);
            }
            errno = EXDEV;
            return -1;
        }
        int fd = -1;
        if (end == std::string::npos) {
            do {
                // The final level takes the caller's flags plus O_NOFOLLOW, and a signal is
                // retried.
                fd = ::openat(dir, part.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
            } while (fd < 0 && errno == EINTR);
        } else {
            fd = OpenLevel(dir, part);
        }
        // errno is saved because the close just below may change it.
        const int saved = errno;
        if (dir != m_fd) {
            ::close(dir);
        }
        if (fd < 0 || end == std::string::npos) {
            errno = saved;
            return fd;
        }
        dir = fd;
        start = end + 1;
    }
}

int CInstallDir::StatBeneath(const std::string& name, struct stat& st) const {
    // O_PATH with O_NOFOLLOW gives the link itself at the last level, so it can be seen.
    const int fd = OpenBeneath(name, O_PATH | O_NOFOLLOW);
    if (fd < 0) {
        return errno;
    }
    // fstat works on an O_PATH descriptor, so the mode and size come without opening the file for
    // reading.
    const int error = ::fstat(fd, &st) != 0 ? errno : 0;
    ::close(fd);
    return error;
}
