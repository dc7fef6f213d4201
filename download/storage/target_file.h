// The file a download writes to, opened beneath the held install folder and owned by the
// file's task, not by the connection that brings its bytes.
// Thread: the thread running the file's steps.
#pragma once

#include <string>

class CInstallDir;

class CTargetFile {
public:
    CTargetFile() = default;
    ~CTargetFile();
    CTargetFile(const CTargetFile&) = delete;
    CTargetFile& operator=(const CTargetFile&) = delete;

    // Opens name below folder for writing: appended to when append is set, else truncated.
    // A link at any level is refused (ELOOP), and so is anything but a regular file (EINVAL);
    // O_NONBLOCK, so a FIFO in the file's place fails at once instead of blocking. 0 or errno.
    int Open(const CInstallDir& folder, const std::string& name, bool append);
    // The same for a file that is mended where it stands: neither truncated nor appended to,
    // written at the offsets given (pwrite).
    int OpenInPlace(const CInstallDir& folder, const std::string& name);
    // The last failed Open in words.
    const std::string& ErrorText() const { return m_errorText; }
    void Close();
    bool IsOpen() const { return m_fd >= 0; }
    // The descriptor, or -1.
    int Fd() const { return m_fd; }

private:
    int OpenWith(const CInstallDir& folder, const std::string& name, int flags);

    int m_fd = -1;
    std::string m_errorText;
};
