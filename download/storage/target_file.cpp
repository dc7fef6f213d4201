/*
 * Opens a regular file for writing below the held install folder and owns its descriptor, closing
 * any earlier one first and again on destruction.
 */
#include "download/storage/target_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "download/storage/install_dir.h"

CTargetFile::~CTargetFile() {
    Close();
}

int CTargetFile::Open(const CInstallDir& folder, const std::string& name, bool append) {
    return OpenWith(folder, name, O_WRONLY | O_CREAT | O_NONBLOCK | (append ? O_APPEND : O_TRUNC));
}

int CTargetFile::OpenInPlace(const CInstallDir& folder, const std::string& name) {
    return OpenWith(folder, name, O_WRONLY | O_NONBLOCK);
}

int CTargetFile::OpenWith(const CInstallDir& folder, const std::string& name, int flags) {
    Close();
    const int fd = folder.OpenBeneath(name, flags, 0644);
    if (fd < 0) {
        const int error = errno;
        m_errorText = std::strerror(error);
        return error;
    }
    struct stat st {};
    // The check is made on the opened descriptor itself, so what is judged is what gets written;
    // anything that is not a regular file is closed and refused.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        m_errorText = "not a regular file";
        return EINVAL;
    }
    m_fd = fd;
    return 0;
}

void CTargetFile::Close() {
    if (m_fd >= 0) {
        ::close(m_fd);
        // Resetting the descriptor lets Close and the destructor run any number of times.
        m_fd = -1;
    }
}
