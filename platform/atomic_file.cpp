/*
 * Replaces a file's contents through a uniquely named temporary file in the same folder. The
 * temporary file is written, given its mode, optionally fsynced, closed and renamed over the
 * target. On any failure it is unlinked, and the errno of the first failing step is returned.
 */
#include "platform/atomic_file.h"
#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace {

// Makes the rename itself durable; file systems that cannot sync a folder are not an error.
void SyncFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

int WriteFileAtomically(const std::string& path, std::string_view data, mode_t mode, bool durable) {
    // An empty path or a trailing slash names no file, so EINVAL is returned before anything is
    // created.
    if (path.empty() || path.back() == '/') {
        return EINVAL;
    }
    const size_t slash = path.rfind('/');
    // The folder keeps its slash: "/a/b.txt" gives folder "/a/", name "b.txt" and pattern
    // "/a/.b.txt.XXXXXX". A bare "b.txt" uses the working folder ".".
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);

    std::string pattern = (slash == std::string::npos ? "" : folder) + "." + name + ".XXXXXX";
    std::vector<char> temp(pattern.begin(), pattern.end());
    temp.push_back('\0');
    // mkostemp fills in the XXXXXX and creates the file exclusively with mode 0600; fchmod sets
    // the requested mode afterwards.
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }

    int err = WriteAll(fd, data.data(), data.size());
    if (err == 0 && ::fchmod(fd, mode) != 0) {
        err = errno;
    }
    if (err == 0 && durable && ::fsync(fd) != 0) {
        err = errno;
    }
    // close reports delayed write errors on some file systems (NFS).
    if (::close(fd) != 0 && err == 0) {
        err = errno;
    }
    if (err == 0 && ::rename(temp.data(), path.c_str()) != 0) {
        err = errno;
    }
    // The rename did not happen, so the target is unchanged; only the temporary file is removed.
    if (err != 0) {
        ::unlink(temp.data());
        return err;
    }
    if (durable) {
        // The folder sync comes after the rename, and its result does not change the return value.
        SyncFolder(folder);
    }
    return 0;
}
