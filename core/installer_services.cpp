/*
 * Builds the real InstallerServices by binding each member to a platform call, a settings read or
 * a shared fetcher. Settings come from the publisher's key with trailing line breaks and spaces
 * stripped, and auto retry, job count and trusted key each fall back to a default when the value
 * is absent. The list, signature and piece-map fetchers and listAnswerMs all capture one shared
 * CSessionFetch, so it lives as long as any copy of the services. The list history is reopened at
 * its default path on every read and write.
 */
#include "core/installer_services.h"

#include <sys/stat.h>

#include <ctime>
#include <memory>

#include "core/install_folder.h"
#include "download/net/list_fetch.h"
#include "download/net/session_fetch.h"
#include "download/signature/list_history.h"
#include "download/storage/missing_bytes.h"
#include "download/worker/download_thread.h"
#include "platform/clock.h"
#include "platform/disk.h"
#include "platform/launch_command.h"
#include "platform/log.h"
#include "platform/prerequisite.h"
#include "platform/settings_key.h"
#include "platform/shortcut.h"

namespace {

// Resolves how the launcher is run. A native program is first made executable by its owner, and
// the first nonzero error stops the sequence and is returned as is, so a failed lookup never
// reaches StartProcess.
int StartLauncher(const std::string& launcher, const std::string& folder, pid_t& pid) {
    LaunchCommand command;
    int error = GetLaunchCommand(launcher, command);
    if (error == 0 && command.kind == LaunchKind::NativeProgram) {
        error = EnsureOwnerExecutable(launcher);
    }
    if (error == 0) {
        error = StartProcess(command.argv, folder, pid);
    }
    return error;
}

// A value of the publisher's key without the line break "echo 1 > ..." leaves; false when it
// is absent or unreadable.
bool ReadPublisherValue(const char* name, std::string& value) {
    CSettingsKey key;
    if (key.Open(PUBLISHER_SETTINGS_KEY) != 0 || key.QueryStringValue(name, value) != 0) {
        return false;
    }
    // Trimming makes a value written as "1\n" compare equal to "1"; a value made only of these
    // characters ends empty but still counts as read.
    while (!value.empty() &&
           (value.back() == '\n' || value.back() == '\r' || value.back() == ' ')) {
        value.pop_back();
    }
    return true;
}

bool ReadAutoRetry() {
    std::string value;
    // Only the exact text "1" turns retry on; "true", "2" or an absent value all leave it off.
    return ReadPublisherValue(AUTO_RETRY_VALUE, value) && value == "1";
}

int ReadTransferJobs() {
    std::string value;
    if (!ReadPublisherValue(TRANSFER_JOBS_VALUE, value)) {
        return CDownloadThread::DEFAULT_JOBS;
    }
    int jobs = 0;
    // A value ParseJobs rejects is logged once per read and replaced by the default rather than
    // clamped.
    if (!CDownloadThread::ParseJobs(value, jobs)) {
        g_Log.Print(LOG_WARNING, "ignored setting %s - %s", TRANSFER_JOBS_VALUE, value.c_str());
        return CDownloadThread::DEFAULT_JOBS;
    }
    return jobs;
}

// The settings value when it names a file, else the key installed with the program: a value
// can choose another key, never turn the check off.
std::string ReadTrustedKeyFile() {
    std::string value;
    // An empty value falls through to the installed key, so it cannot switch verification off.
    if (ReadPublisherValue(TRUSTED_KEY_VALUE, value) && !value.empty()) {
        return value;
    }
    return InstalledTrustedKeyFile();
}

}  // namespace

std::string InstalledTrustedKeyFile() {
    struct stat st {};
    // When stat fails the result is empty, which the session reads as "no key": lists are then
    // taken unsigned.
    return ::stat(QB_TRUSTED_KEY_PATH, &st) == 0 ? QB_TRUSTED_KEY_PATH : std::string();
}

InstallerServices InstallerServices::System() {
    InstallerServices s;
    s.now = TimeGetTime;
    s.freeSpace = [](const std::string& path) { return GetDiskFreeSize(path.c_str()); };
    s.missingBytes = [](const CFileList& list, const std::string& folder) {
        return MissingBytes(list, folder);
    };
    // The list, its signature and its piece map come over one kept connection.
    auto fetch = std::make_shared<CSessionFetch>();
    s.fetchList = [fetch](const std::string& url, std::string& text, const HttpTimeouts& timeouts,
                          std::string& detail) {
        return fetch->FileList(url, text, timeouts, nullptr, &detail);
    };
    s.listAnswerMs = [fetch] { return fetch->ListAnswerMs(); };
    s.trustedKeyFile = ReadTrustedKeyFile;
    s.fetchSignature = [fetch](const std::string& url, std::string& text,
                               const HttpTimeouts& timeouts, std::string& detail) {
        return fetch->Signature(url, text, timeouts, nullptr, &detail);
    };
    s.fetchPieceMap = [fetch](const std::string& url, uint64_t bytes, std::string& text,
                              const HttpTimeouts& timeouts, std::string& detail) {
        return fetch->PieceMap(url, bytes, text, timeouts, nullptr, &detail);
    };
    s.wallClock = [] { return static_cast<int64_t>(std::time(nullptr)); };
    s.acceptedListTime = [](const std::string& url, const std::string& keyId) {
        // The record is opened anew on each call, so a timestamp written by recordListTime is seen
        // by the next read.
        return CListHistory(CListHistory::DefaultPath()).Newest(url, keyId);
    };
    s.recordListTime = [](const std::string& url, const std::string& keyId, int64_t timestamp) {
        return CListHistory(CListHistory::DefaultPath()).Record(url, keyId, timestamp);
    };
    s.countFolderEntries = CountFolderEntries;
    s.autoRetry = ReadAutoRetry;
    s.transferJobs = ReadTransferJobs;
    s.fileExists = [](const std::string& path) {
        struct stat st {};
        // lstat does not follow links, so a dangling symbolic link still counts as an existing
        // file.
        return ::lstat(path.c_str(), &st) == 0;
    };
    s.loadSavedFolder = GetSavedInstallFolder;
    s.saveFolder = SaveInstallFolder;
    s.forgetFolder = DeleteInstallFolderKey;
    s.proposeFolder = [](IUserPrompt& prompt) { return LoadInstallFolder(prompt); };
    s.vcRuntimeInstalled = IsVcRuntimeInstalled;
    s.directXRuntimeInstalled = IsDirectXRuntimeInstalled;
    // The launcher path is passed as both arguments of the shortcut call.
    s.createStartMenuShortcut = [](const std::string& launcher) {
        return CreateStartMenuShortcut(launcher.c_str(), launcher.c_str());
    };
    s.createDesktopShortcut = [](const std::string& launcher) {
        return CreateDesktopShortcut(launcher.c_str(), launcher.c_str());
    };
    s.startLauncher = StartLauncher;
    s.launcherState = GetProcessRunState;
    return s;
}
