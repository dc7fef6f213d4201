/*
 * Implements the fakes declared in core_fakes.h. FakeView keeps every text, enable flag, bar
 * position and message the core sends, and answers Yes/No questions from its answers queue.
 * FakeSystem::Services wraps each plain field of FakeSystem in an InstallerServices callback that
 * captures this, reading the field or appending to a record vector on each call. Tests set fields
 * before calling the core and inspect the records afterwards, so the FakeSystem must outlive every
 * InstallerServices it returns.
 */
#include "core_fakes.h"

#include <gtest/gtest.h>

#include <ostream>

#include "core/user_prompt.h"
#include "download/list/file_list.h"
#include "platform/string_table.h"

// Lets gtest print a mismatching ShownMessage as id, quoted text and type, instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const ShownMessage& message) {
    return out << "{" << message.id << ", \"" << message.text << "\", " << message.type << "}";
}

// Loads the string-table format for id with no arguments, so it can only match messages that the
// core shows without inserting values.
ShownMessage Message(int id, unsigned type) {
    return {id, LoadFormatString(id), type};
}

// A control never written reads as an empty string, so a label the core never set compares equal
// to "".
std::string FakeView::GetItemText(int control) const {
    const auto it = texts.find(control);
    return it == texts.end() ? std::string() : it->second;
}

bool FakeView::IsEnabled(int control) const {
    const auto it = enabled.find(control);
    return it == enabled.end() || it->second;
}

// Every message is recorded before the button set is examined, so tests see questions as well as
// plain notices in the order they were shown.
int FakeView::ShowMessage(int messageId, const std::string& text, unsigned type) {
    messages.push_back({messageId, text, type});
    // Only the low four bits, which hold the button set, are compared. MB_YESNO | MB_DEFBUTTON2
    // therefore still counts as a question, while any other box returns IDOK without using an
    // answer.
    if ((type & 0xF) != MB_YESNO) {
        return IDOK;
    }
    // The hook is moved out and cleared before it runs, so it fires once per setting. A question
    // raised from inside the hook does not run it again.
    if (whileAsked) {
        const std::function<void()> run = std::move(whileAsked);
        whileAsked = nullptr;
        run();
    }
    // An unscripted question fails the test but still returns IDNO, so the code under test goes on
    // as if the user declined.
    if (answers.empty()) {
        ADD_FAILURE() << "unexpected question: " << text;
        return IDNO;
    }
    // Answers are used in the order they were queued, one per question.
    const int answer = answers.front();
    answers.pop_front();
    return answer;
}

// The caller's path is written only on Chosen; Cancelled and NoFileSystemPath leave it as it was.
BrowseResult FakeView::BrowseForFolder(const std::string&, const std::string&, std::string& path) {
    if (browseResult == BrowseResult::Chosen) {
        path = browseChoice;
    }
    return browseResult;
}

InstallerServices FakeSystem::Services() {
    InstallerServices s;
    s.now = [this] { return now; };
    s.autoRetry = [this] { return autoRetry; };
    s.transferJobs = [this] { return transferJobs; };
    s.extraMirrors = [this] { return extraMirrors; };
    // Any folder missing from freeBytes reports 0 free bytes, so a test that expects room must
    // list the folder.
    s.freeSpace = [this](const std::string& path) {
        const auto it = freeBytes.find(path);
        return it == freeBytes.end() ? uint64_t{0} : it->second;
    };
    // Sums the list's sizes and subtracts presentBytes, clamped at zero, and ignores the folder.
    // For example, sizes 3000 and 1000 with presentBytes 3000 give 1000; presentBytes 5000 gives
    // 0.
    s.missingBytes = [this](const CFileList& list, const std::string&) {
        uint64_t sum = 0;
        for (const FileEntry& entry : list.FileList) {
            sum += entry.Size;
        }
        return sum > presentBytes ? sum - presentBytes : 0;
    };
    // The URL is recorded even when the fetch fails. The body is written only for code 0, so a
    // failed fetch leaves text untouched.
    s.fetchList = [this](const std::string& url, std::string& text, const HttpTimeouts&,
                         std::string&) {
        fetchedUrls.push_back(url);
        if (fetchCode == 0) {
            text = listText;
        }
        return fetchCode;
    };
    s.listAnswerMs = [this] { return listAnswerMs; };
    s.trustedKeyFile = [this] { return trustedKeyFile; };
    s.fetchSignature = [this](const std::string& url, std::string& text, const HttpTimeouts&,
                              std::string&) {
        fetchedUrls.push_back(url);
        if (signatureCode == 0) {
            text = signatureText;
        }
        return signatureCode;
    };
    // An entry in pieceMapAt for this URL overrides both the code and the body. Any other URL
    // falls back to pieceMapCode, which defaults to 404.
    s.fetchPieceMap = [this](const std::string& url, uint64_t, std::string& text,
                             const HttpTimeouts&, std::string&) {
        fetchedUrls.push_back(url);
        const auto at = pieceMapAt.find(url);
        const uint32_t code = at != pieceMapAt.end() ? at->second.first : pieceMapCode;
        if (code == 0) {
            text = at != pieceMapAt.end() ? at->second.second : pieceMapText;
        }
        return code;
    };
    s.wallClock = [this] { return wallClock; };
    // Looks up "KEYID URL", the same key format the tests use when they fill acceptedTimes.
    s.acceptedListTime = [this](const std::string& url,
                                const std::string& keyId) -> std::optional<int64_t> {
        const auto it = acceptedTimes.find(keyId + " " + url);
        return it == acceptedTimes.end() ? std::nullopt : std::optional<int64_t>(it->second);
    };
    // Only appends "KEYID TIMESTAMP URL" to recordedTimes and always reports success.
    // acceptedTimes is not updated, so a later lookup in the same test does not see this record.
    s.recordListTime = [this](const std::string& url, const std::string& keyId, int64_t timestamp) {
        recordedTimes.push_back(keyId + " " + std::to_string(timestamp) + " " + url);
        return 0;
    };
    // A folder missing from the map counts as having 0 entries. Tests use -1 to stand for a folder
    // that cannot be listed.
    s.countFolderEntries = [this](const std::string& path) {
        const auto it = folderEntries.find(path);
        return it == folderEntries.end() ? 0L : it->second;
    };
    s.fileExists = [this](const std::string& path) { return files.count(path) != 0; };
    // Leaves path unchanged when nothing is saved; the return value alone tells the caller which
    // case it got.
    s.loadSavedFolder = [this](std::string& path) {
        if (savedFolder) {
            path = *savedFolder;
        }
        return savedFolder.has_value();
    };
    // Sets the current value and also keeps a history, so tests can check both the last save and
    // how many saves happened.
    s.saveFolder = [this](const std::string& path) {
        savedFolder = path;
        savedFolders.push_back(path);
    };
    s.forgetFolder = [this] {
        savedFolder.reset();
        ++forgotten;
    };
    // Ignores the prompt and always proposes proposedFolder.
    s.proposeFolder = [this](IUserPrompt&) { return proposedFolder; };
    s.vcRuntimeInstalled = [this] { return vcRuntime; };
    s.directXRuntimeInstalled = [this] { return directX; };
    // Shortcuts are recorded in call order with a "menu " or "desktop " prefix; each returns its
    // configured success flag.
    s.createStartMenuShortcut = [this](const std::string& launcher) {
        shortcuts.push_back("menu " + launcher);
        return startMenuShortcut;
    };
    s.createDesktopShortcut = [this](const std::string& launcher) {
        shortcuts.push_back("desktop " + launcher);
        return desktopShortcut;
    };
    // Records "launcher in folder". The pid is set to 4242 only when launcherError is 0, so on
    // failure the caller's pid is left as it was.
    s.startLauncher = [this](const std::string& launcher, const std::string& folder, pid_t& pid) {
        launched.push_back(launcher + " in " + folder);
        if (launcherError == 0) {
            pid = 4242;
        }
        return launcherError;
    };
    // Scripted states are used one per call. Once the queue is empty every call returns Busy, so a
    // test must script the state that ends the wait.
    s.launcherState = [this](pid_t) {
        if (launcherStates.empty()) {
            return ProcessRunState::Busy;
        }
        const ProcessRunState state = launcherStates.front();
        launcherStates.pop_front();
        return state;
    };
    return s;
}
