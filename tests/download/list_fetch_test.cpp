// Fetching and reading the file list at session start, against the fault server.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "download/list/file_list_check.h"
#include "download/net/list_fetch.h"
#include "download/net/session_fetch.h"
#include "platform/log.h"
#include "support/closed_port.h"
#include "support/env_guard.h"
#include "support/fault_server.h"
#include "support/log_capture.h"
#include "support/sandbox.h"
#include "support/test_data.h"

namespace {

const HttpTimeouts kQuick{2000, 3};

// Exact match against whole log lines, for fixed texts such as the success line.
bool HasLine(const LogCapture& log, const std::string& text) {
    for (const std::string& line : log.Lines()) {
        if (line == text) {
            return true;
        }
    }
    return false;
}

// Only a line that starts with text and goes on past it counts, so a failure line must carry a
// reason after its prefix.
bool HasLinePrefix(const LogCapture& log, const std::string& text) {
    for (const std::string& line : log.Lines()) {
        if (line.starts_with(text) && line.size() > text.size()) {
            return true;
        }
    }
    return false;
}

// A valid document, padded with a comment to about size bytes.
std::string Document(size_t size) {
    std::string text =
        "{\"Version\": \"2023.08.14.01\", \"URL\": \"http://127.0.0.1:1/\", \"TotalCount\": 1,"
        " \"TotalSize\": 3, \"FileList\": [{\"Name\": \"abc.txt\", \"Size\": 3,"
        " \"CheckSum\": \"900150983CD24FB0D6963F7D28E17F72\"}]}\n";
    if (size > text.size() + 5) {
        text += "/*" + std::string(size - text.size() - 4, 'p') + "*/";
    }
    return text;
}

TEST(DownloadFileListText, ReadsTheWholeBodyOfAnyAcceptedLength) {
    struct Case {
        const char* label;
        size_t size;
        int status;
    };
    // The bound itself is accepted, so MAX_FILE_LIST_BYTES is the largest body taken, and a 206
    // answer counts as success like a 200.
    const Case cases[] = {
        {"small", 300, 200},
        {"over the old 8 KiB buffer", 100 * 1024, 200},
        {"at the bound", MAX_FILE_LIST_BYTES, 200},
        {"partial content with a length", 2000, 206},
    };
    Sandbox box;
    // The capture lives across all cases here, so the success line is checked once at the end.
    LogCapture log(box.Path());
    FaultServer server;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FaultRoute route;
        route.body = Document(c.size);
        route.status = c.status;
        server.SetRoute("/filelist.json", route);
        // Starting from other text checks that the body replaces what the string held rather than
        // being added to it.
        std::string text = "left over";
        EXPECT_EQ(DownloadFileListText(server.Url("filelist.json"), text, kQuick), 0u);
        EXPECT_EQ(text.size(), route.body.size());
        EXPECT_TRUE(text == route.body);
        CFileList list;
        EXPECT_TRUE(ReadFileListText(text, list));
        EXPECT_EQ(list.FileList.size(), 1u);
    }
    // Every request made across the cases must carry this User-Agent and ask for the whole body,
    // with no Range.
    for (const FaultRequest& request : server.Requests()) {
        EXPECT_EQ(request.Header("User-Agent"), "HttpClient/1.0");
        EXPECT_FALSE(request.HasHeader("Range"));
    }
    EXPECT_TRUE(HasLine(log, "file list download success"));
}

TEST(DownloadFileListText, FailsWithTheStatusOrTheTransferError) {
    const std::string body = Document(5000);
    struct Case {
        const char* label;
        FaultRoute route;
        uint32_t code;
    };
    FaultRoute missing;
    missing.status = 404;
    missing.body = "<html>404 Not Found</html>";
    FaultRoute cut;
    cut.body = body;
    cut.cutAfter = 1000;
    FaultRoute reset;
    reset.body = body;
    reset.resetAfter = 1000;
    FaultRoute huge;
    huge.endless = true;
    // Declaring one byte over the bound is enough to be refused; with an endless body the refusal
    // cannot come from the body ending.
    huge.declaredLength = MAX_FILE_LIST_BYTES + 1;
    FaultRoute serverError;
    serverError.status = 500;
    // The code returned is the HTTP status for an error answer and the libcurl code for a failed
    // transfer.
    const Case cases[] = {
        {"not found", missing, 404},
        {"server error", serverError, 500},
        {"cut short", cut, CURLE_PARTIAL_FILE},
        {"reset", reset, CURLE_RECV_ERROR},
        {"over the bound", huge, CURLE_FILESIZE_EXCEEDED},
    };
    FaultServer server;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A new sandbox and capture per case, so the single-line check below counts this case's
        // lines only.
        Sandbox box;
        LogCapture log(box.Path());
        server.SetRoute("/filelist.json", c.route);
        std::string text = "left over";
        EXPECT_EQ(DownloadFileListText(server.Url("filelist.json"), text, kQuick), c.code);
        // On failure the text is emptied, not left as it was or holding part of the body.
        EXPECT_EQ(text, "");
        // One line says it all, also for a body cut short.
        ASSERT_EQ(log.Lines().size(), 1u);
        EXPECT_TRUE(HasLinePrefix(
            log, "file list download is failed - (" + std::to_string(c.code) + "): "));
    }

    Sandbox box;
    LogCapture log(box.Path());
    ClosedPort closed;
    std::string text;
    // Nothing listens on the closed port, so the fetch fails to connect and logs no success.
    EXPECT_EQ(DownloadFileListText(closed.BaseUrl() + "filelist.json", text, kQuick),
              static_cast<uint32_t>(CURLE_COULDNT_CONNECT));
    EXPECT_FALSE(HasLine(log, "file list download success"));
}

// A stop while the list's body is held up ends the fetch at once; the one line that says so
// is the list's own, with no read error beside it.
TEST(DownloadFileListText, AStopInTheBodyLogsOnlyTheListLine) {
    FaultRoute stalled;
    stalled.body = Document(200000);
    // The server sends 1000 bytes and then holds back for 30 seconds, far beyond the 300 ms after
    // which the stopper clears the flag.
    stalled.stallAfterBytes = 1000;
    stalled.stallMs = 30000;
    FaultServer server;
    server.SetRoute("/filelist.json", stalled);
    Sandbox box;
    LogCapture log(box.Path());
    std::atomic<bool> running{true};
    // The stopper thread clears the flag that the fetch reads while it runs.
    std::thread stopper([&] {
        // Waiting for the request first puts the stop inside the body's stall rather than before
        // the request is sent.
        server.WaitForRequests(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        running = false;
    });
    std::string text;
    // Passing the flag lets the fetch end early; it returns CURLE_ABORTED_BY_CALLBACK, whose
    // number 42 the log line carries.
    EXPECT_EQ(DownloadFileListText(server.Url("filelist.json"), text, kQuick, &running),
              static_cast<uint32_t>(CURLE_ABORTED_BY_CALLBACK));
    stopper.join();
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_TRUE(HasLinePrefix(log, "file list download is failed - (42)"));
}

// Lists that a server generates come without a Content-Length (chunked, or over HTTP/2):
// read to their end within the same bound, and a cut-short one is still refused.
TEST(DownloadFileListText, ReadsAListWithoutContentLengthWithinTheBound) {
    const std::string body = Document(200 * 1024);
    struct Case {
        const char* label;
        FaultRoute::Length length;
        bool endless;
        std::optional<uint64_t> cutAfter;
        bool broken;
        uint32_t code;
    };
    // An endless chunked body must stop at the same bound as a declared one, a chunked body cut at
    // 100000 bytes counts as partial, and a malformed chunk as a receive error.
    const Case cases[] = {
        {"chunked", FaultRoute::Length::Chunked, false, std::nullopt, false, 0},
        {"until the connection closes", FaultRoute::Length::None, false, std::nullopt, false, 0},
        {"chunked without end", FaultRoute::Length::Chunked, true, std::nullopt, false,
         CURLE_FILESIZE_EXCEEDED},
        {"chunked cut short", FaultRoute::Length::Chunked, false, 100000, false,
         CURLE_PARTIAL_FILE},
        {"broken chunk", FaultRoute::Length::Chunked, false, std::nullopt, true, CURLE_RECV_ERROR},
    };
    Sandbox box;
    LogCapture log(box.Path());
    FaultServer server;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FaultRoute route;
        route.body = body;
        route.length = c.length;
        // 16384-byte chunks split the 204800-byte body into 13 chunks, the last one 8192 bytes, so
        // the reader joins many pieces.
        route.chunkSize = 16384;
        route.endless = c.endless;
        route.cutAfter = c.cutAfter;
        route.brokenChunked = c.broken;
        server.SetRoute("/filelist.json", route);
        std::string text;
        EXPECT_EQ(DownloadFileListText(server.Url("filelist.json"), text, kQuick), c.code);
        if (c.code == 0) {
            EXPECT_TRUE(text == body);
            CFileList list;
            EXPECT_TRUE(ReadFileListText(text, list));
        } else {
            // A failed fetch leaves nothing, even after some chunks had arrived.
            EXPECT_TRUE(text.empty());
        }
    }
}

TEST(ReadFileListText, AcceptsOnlyAParsableValidList) {
    struct Case {
        const char* label;
        std::string text;
        bool ok;
        const char* logLine;
    };
    // Each case logs exactly one line: the deserialize line, or for a parsed but invalid list the
    // reason naming the member or entry.
    const Case cases[] = {
        {"valid", Document(0), true, "file list deserialize success"},
        {"not JSON", "<html>oops</html>", false, "file list deserialize is failed"},
        {"empty", "", false, "file list deserialize is failed"},
        {"wrong member type", "{\"Version\": \"2023.08.14.01\", \"TotalCount\": \"many\"}", false,
         "file list deserialize is failed"},
        {"unsafe name",
         "{\"Version\": \"2023.08.14.01\", \"URL\": \"http://h/\", \"TotalCount\": 1, "
         "\"TotalSize\": 3, \"FileList\": [{\"Name\": \"../abc.txt\","
         " \"Size\": 3, \"CheckSum\": \"900150983CD24FB0D6963F7D28E17F72\"}]}",
         false, "invalid file list - entry 0 \"../abc.txt\": unsafe name"},
        {"lower-case checksum",
         "{\"Version\": \"2023.08.14.01\", \"URL\": \"http://h/\", \"TotalCount\": 1, "
         "\"TotalSize\": 3, \"FileList\": [{\"Name\": \"abc.txt\","
         " \"Size\": 3, \"CheckSum\": \"900150983cd24fb0d6963f7d28e17f72\"}]}",
         false,
         "invalid file list - entry 0 \"abc.txt\": checksum is not 32 upper-case hex digits"},
        {"count above entries", "{\"Version\": \"2023.08.14.01\", \"TotalCount\": 1}", false,
         "invalid file list - TotalCount 1 for 0 entries"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Sandbox box;
        LogCapture log(box.Path());
        CFileList list;
        EXPECT_EQ(ReadFileListText(c.text, list), c.ok);
        EXPECT_EQ(log.Lines(), std::vector<std::string>{c.logLine});
    }
}

// One entry "a.txt" of one byte with its members as given, in a list of this version.
std::string OneEntry(const std::string& entry, const std::string& head = "") {
    return head +
           "{\"Version\": \"2023.08.14.01\", \"URL\": \"http://h/\", \"TotalCount\": 1,"
           " \"TotalSize\": 1, \"FileList\": [{\"Name\": \"a.txt\", " +
           entry + "}]}";
}

const std::string kSumA = "\"CheckSum\": \"0CC175B9C0F1B6A831C399E269772661\"";

// What the reader refuses by naming the entry, and what it takes as the lenient rules
// always have, a byte-order mark included.
TEST(ReadFileListText, RefusesUnusableSizesAndTakesHarmlessForms) {
    struct Case {
        const char* label;
        std::string text;
        bool ok;
        std::string logLine;
        // The size a taken list must hold; every taken case here expects 1, the real 1.75
        // included.
        uint64_t size = 1;
    };
    const std::string bad = "invalid file list - entry 0 \"a.txt\": ";
    // Refusals of a present member name the entry and the fault, while a Size given as a string
    // fails to convert and gets only the generic line; of two Size members the last is read, so -1
    // then 1 is taken; 1100 levels of brackets are refused as undeserializable.
    const Case cases[] = {
        {"size given", OneEntry("\"Size\": 1, " + kSumA), true, "file list deserialize success"},
        {"byte-order mark", OneEntry("\"Size\": 1, " + kSumA, "\xEF\xBB\xBF"), true,
         "file list deserialize success"},
        {"size missing", OneEntry(kSumA), false, bad + "Size is missing"},
        {"size null", OneEntry("\"Size\": null, " + kSumA), false, bad + "Size is null"},
        {"size boolean", OneEntry("\"Size\": true, " + kSumA), false, bad + "Size is a boolean"},
        {"size negative", OneEntry("\"Size\": -1, " + kSumA), false, bad + "Size is negative"},
        {"size negative real", OneEntry("\"Size\": -0.5, " + kSumA), false,
         bad + "Size is negative"},
        {"size a real number, truncated", OneEntry("\"Size\": 1.75, " + kSumA), true,
         "file list deserialize success"},
        {"size as a string", OneEntry("\"Size\": \"1\", " + kSumA), false,
         "file list deserialize is failed"},
        {"the last of two members counts", OneEntry("\"Size\": -1, \"Size\": 1, " + kSumA), true,
         "file list deserialize success"},
        {"leading zero, read leniently", OneEntry("\"Size\": 01, " + kSumA), true,
         "file list deserialize success"},
        {"raw tab in a string, read leniently",
         OneEntry("\"Size\": 1, \"Note\": \"a\tb\", " + kSumA), true,
         "file list deserialize success"},
        {"nested too deep",
         OneEntry("\"Size\": 1, \"Deep\": " + std::string(1100, '[') + std::string(1100, ']') +
                  ", " + kSumA),
         false, "file list deserialize is failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Sandbox box;
        LogCapture log(box.Path());
        CFileList list;
        EXPECT_EQ(ReadFileListText(c.text, list), c.ok);
        EXPECT_EQ(log.Lines(), std::vector<std::string>{c.logLine});
        if (c.ok) {
            ASSERT_EQ(list.FileList.size(), 1u);
            // 1.75 lands here as 1, showing a real Size is truncated rather than rounded.
            EXPECT_EQ(list.FileList[0].Size, c.size);
        }
    }
}

// A list for a newer installer is reported as such whatever its entries hold: this version
// may not be able to read them.
TEST(ReadFileListText, ChecksTheVersionBeforeTheEntries) {
    // Every entry and several root members here have the wrong type or value, yet the read
    // succeeds and only the version line follows: once the version differs, nothing else is
    // converted or checked.
    const std::string newer =
        "{\"Version\": \"2031.01.01.01\", \"URL\": 5, \"Mirrors\": {}, \"TotalCount\": \"all\","
        " \"FileList\":"
        " [{\"Name\": \"a.txt\", \"Size\": -1, \"CheckSum\": \"sha256:9f86d0\"}, {\"Size\": []}]}";
    Sandbox box;
    LogCapture log(box.Path());
    CFileList list;
    // Reading succeeds and keeps the version text; IsInstallerVersion is what turns the list down.
    EXPECT_TRUE(ReadFileListText(newer, list));
    EXPECT_EQ(list.Version, "2031.01.01.01");
    EXPECT_FALSE(IsInstallerVersion(list));
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                               "file list deserialize success",
                               "version is not same so you need re-download on homepage"}));
}

// Both readers take the same Mirrors and refuse the same ones: the session's frugal reader with
// its reason, the tree reader (and the check every list passes) as the worker reads the list.
TEST(ReadFileListText, ReadsMirrorsAsTheTreeReaderDoes) {
    struct Case {
        const char* label;
        std::string member;  // Mirrors and what else the root holds, before FileList
        std::vector<std::string> mirrors;
        std::string refusal;  // the log line's reason; empty when the list is taken
    };
    std::string many;
    std::vector<std::string> manyRead;
    // Builds exactly MAX_LIST_MIRRORS addresses, joined with commas but none before the first; the
    // refusal text below names 64 as the most.
    for (size_t i = 0; i < MAX_LIST_MIRRORS; ++i) {
        manyRead.push_back("http://m" + std::to_string(i) + "/");
        many += (i ? ", \"" : "\"") + manyRead.back() + "\"";
    }
    // Duplicates, the list's own URL and an upper-case scheme are kept as written; a refused
    // Mirrors refuses the whole list with its reason.
    const Case cases[] = {
        {"none", "", {}, ""},
        {"null", "\"Mirrors\": null,", {}, ""},
        {"empty", "\"Mirrors\": [],", {}, ""},
        {"as written, duplicates and the URL itself kept",
         "\"Mirrors\": [\"https://b.example:8443/c/\", \"http://h/\", \"HTTP://a/\","
         " \"https://b.example:8443/c/\"],",
         {"https://b.example:8443/c/", "http://h/", "HTTP://a/", "https://b.example:8443/c/"},
         ""},
        {"the last of two members counts",
         "\"Mirrors\": 5, \"Mirrors\": [\"http://a/\"],",
         {"http://a/"},
         ""},
        {"after a member only the tree reader takes",
         "\"Pad\": 01, \"Mirrors\": [\"http://a/\"],",
         {"http://a/"},
         ""},
        {"the most a list may name", "\"Mirrors\": [" + many + "],", manyRead, ""},
        {"one more",
         "\"Mirrors\": [" + many + ", \"http://z/\"],",
         {},
         "Mirrors names more than 64 addresses"},
        {"one more, the extra one not even a string",
         "\"Mirrors\": [" + many + ", 1],",
         {},
         "Mirrors names more than 64 addresses"},
        {"a string", "\"Mirrors\": \"http://a/\",", {}, "Mirrors is not an array of addresses"},
        {"an object",
         "\"Mirrors\": {\"a\": \"http://a/\"},",
         {},
         "Mirrors is not an array of addresses"},
        {"a number", "\"Mirrors\": [\"http://a/\", 8080],", {}, "Mirrors[1] is not a string"},
        {"a null", "\"Mirrors\": [null],", {}, "Mirrors[0] is not a string"},
        {"a nested array", "\"Mirrors\": [[\"http://a/\"]],", {}, "Mirrors[0] is not a string"},
        {"another scheme",
         "\"Mirrors\": [\"http://a/\", \"ftp://b/\"],",
         {},
         "Mirrors[1] \"ftp://b/\": not an absolute http or https address"},
        {"no host",
         "\"Mirrors\": [\"https:///c/\"],",
         {},
         "Mirrors[0] \"https:///c/\": not an absolute http or https address"},
        {"a space",
         "\"Mirrors\": [\"http://a/b c/\"],",
         {},
         "Mirrors[0] \"http://a/b c/\": not an absolute http or https address"},
        {"relative",
         "\"Mirrors\": [\"/client/\"],",
         {},
         "Mirrors[0] \"/client/\": not an absolute http or https address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string text = "{\"Version\": \"2023.08.14.01\", \"URL\": \"http://h/\", " +
                                 c.member +
                                 " \"TotalCount\": 1, \"TotalSize\": 1, \"FileList\": [{\"Name\":"
                                 " \"a.txt\", \"Size\": 1, " +
                                 kSumA + "}]}";
        Sandbox box;
        LogCapture log(box.Path());
        CFileList session;
        // The session reader takes the list exactly when no refusal is expected, and then logs
        // only the success line.
        EXPECT_EQ(ReadFileListText(text, session), c.refusal.empty());
        EXPECT_EQ(log.Lines(),
                  std::vector<std::string>{c.refusal.empty() ? "file list deserialize success"
                                                             : "invalid file list - " + c.refusal});
        if (c.refusal.empty()) {
            EXPECT_EQ(session.Mirrors, c.mirrors);
        }

        CFileList tree;
        std::string problem;
        // The tree reader loads and then validates; when the load itself fails, validation never
        // runs and problem stays empty, so its text is compared only when validation gave one.
        const bool taken =
            LoadFromJsonText(&tree, text.c_str()) && ValidateFileList(tree, &problem);
        // problem is streamed on failure so the validator's reason shows in the test output.
        EXPECT_EQ(taken, c.refusal.empty()) << problem;
        if (taken) {
            EXPECT_EQ(tree.Mirrors, c.mirrors);
        } else if (!problem.empty()) {
            EXPECT_EQ(problem, c.refusal);
        }
    }
}

// Entries past TotalCount are never processed and not kept, however many there are; a member
// that cannot be converted among them still refuses the list, as it always has.
TEST(ReadFileListText, KeepsOnlyTheProcessedEntries) {
    std::string text = OneEntry("\"Size\": 1, " + kSumA);
    // Inserting before the closing "]}" adds three entries after the one TotalCount names: an
    // empty object, one with a number as its Name, and a bare number; none of them stops the list.
    text.insert(text.size() - 2, std::string(", {}").append(", {\"Name\": 1}").append(", 3"));
    CFileList list;
    EXPECT_TRUE(ReadFileListText(text, list));
    EXPECT_EQ(list.FileList.size(), 1u);

    std::string unconvertible = text;
    // A fourth extra entry with a negative Size turns the same list into a refusal.
    unconvertible.insert(unconvertible.size() - 2, ", {\"Size\": -1}");
    EXPECT_FALSE(ReadFileListText(unconvertible, list));
}

// A TotalSize other than the sum of the sizes is taken, with a warning, and the sum is what
// the labels and the total bar go by.
TEST(ReadFileListText, WarnsOfATotalSizeOtherThanTheSum) {
    const struct {
        const char* total;
        const char* line;
    } cases[] = {
        {"90", "file list TotalSize 90 is more than its files need (1): going by 1"},
        {"0", "file list TotalSize 0 is less than its files need (1): going by 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.total);
        std::string text = OneEntry("\"Size\": 1, " + kSumA);
        // 14 is the length of "TotalSize": 1 with its quotes, so the whole member is swapped for
        // the case's value.
        text.replace(text.find("\"TotalSize\": 1"), 14, std::string("\"TotalSize\": ") + c.total);
        Sandbox box;
        LogCapture log(box.Path());
        CFileList list;
        EXPECT_TRUE(ReadFileListText(text, list));
        EXPECT_EQ(EffectiveTotalSize(list), 1u);
        // The warning comes before the success line, and EffectiveTotalSize gives the sum 1
        // whether the stated total was above or below it.
        EXPECT_EQ(log.Lines(), (std::vector<std::string>{c.line, "file list deserialize success"}));
    }
}

TEST(IsInstallerVersion, AcceptsOnlyTheExactVersionText) {
    struct Case {
        const char* version;
        bool ok;
    };
    // The comparison is on the text: the same numbers without leading zeros, a trailing space or a
    // missing last part all fail.
    const Case cases[] = {
        {"2023.08.14.01", true},   {"2023.8.14.1", false},   {"", false},
        {"2023.08.14.01 ", false}, {"2023.08.14.02", false}, {"2023.08.14", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        Sandbox box;
        LogCapture log(box.Path());
        CFileList list;
        list.Version = c.version;
        EXPECT_EQ(IsInstallerVersion(list), c.ok);
        // A refused version logs one line; the accepted one logs nothing.
        EXPECT_EQ(log.Lines(),
                  c.ok ? std::vector<std::string>{}
                       : std::vector<std::string>{
                             "version is not same so you need re-download on homepage"});
    }
}

TEST(GetFileListUrl, TakesTheEnvironmentOverTheBuiltInAddress) {
    EnvGuard env;
    env.Unset("QUELLBRIDGER_FILE_LIST_URL");
    // With the variable unset the built-in address comes back, which must not be empty.
    const std::string builtIn = GetFileListUrl();
    EXPECT_NE(builtIn, "");
    env.Set("QUELLBRIDGER_FILE_LIST_URL", "http://mirror.example/list/filelist.json");
    EXPECT_EQ(GetFileListUrl(), "http://mirror.example/list/filelist.json");
    // An empty value counts as unset, not as an address.
    env.Set("QUELLBRIDGER_FILE_LIST_URL", "");
    EXPECT_EQ(GetFileListUrl(), builtIn);
}

// The session's list, signature and piece map share one connection while the server keeps it;
// one it closes, or an answer that failed, does not keep the next request from its bytes. A
// failed answer's connection is kept only when its body was in before the request ended.
TEST(CSessionFetch, TakesTheSessionsRequestsOverOneKeptConnection) {
    struct Case {
        const char* label;
        bool closeAfter;
        int signatureStatus;
        FaultRoute::Length mapLength;
        uint64_t fewest;  // connections, the refused request's own included
        uint64_t most;
    };
    // fewest and most bound the connections for four requests, list, signature, map and the
    // over-bound map: kept cases need one, closing after each answer needs four, and a 404
    // signature may cost one more.
    const Case cases[] = {
        {"kept", false, 200, FaultRoute::Length::Exact, 1, 1},
        {"kept, the map chunked", false, 200, FaultRoute::Length::Chunked, 1, 1},
        {"after a missing signature", false, 404, FaultRoute::Length::Exact, 1, 2},
        {"closed after each answer", true, 200, FaultRoute::Length::Exact, 4, 4},
    };
    Sandbox box;
    LogCapture log(box.Path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FaultServer server;
        FaultRoute list;
        list.body = Document(3000);
        list.closeAfter = c.closeAfter;
        server.SetRoute("/filelist.json", list);
        FaultRoute signature;
        // The 404 answer carries a body; by the rule above its connection may be kept or dropped,
        // hence the range of 1 to 2.
        signature.body = c.signatureStatus == 200 ? "untrusted comment: x\nsig\n" : "gone";
        signature.status = c.signatureStatus;
        signature.closeAfter = c.closeAfter;
        server.SetRoute("/filelist.json.minisig", signature);
        FaultRoute map;
        map.body = std::string(40000, 'm');
        map.length = c.mapLength;
        map.closeAfter = c.closeAfter;
        server.SetRoute("/filelist.pieces", map);

        CSessionFetch fetch;
        std::string text;
        EXPECT_EQ(fetch.FileList(server.Url("filelist.json"), text, kQuick, nullptr, nullptr), 0u);
        EXPECT_TRUE(text == list.body);
        const uint32_t signatureCode =
            fetch.Signature(server.Url("filelist.json.minisig"), text, kQuick, nullptr, nullptr);
        if (c.signatureStatus == 200) {
            EXPECT_EQ(signatureCode, 0u);
            EXPECT_TRUE(text == signature.body);
        } else {
            EXPECT_EQ(signatureCode, static_cast<uint32_t>(c.signatureStatus));
            EXPECT_TRUE(text.empty());
        }
        // Starting from other text checks that a successful map leaves detail empty.
        std::string detail = "left over";
        EXPECT_EQ(fetch.PieceMap(server.Url("filelist.pieces"), map.body.size(), text, kQuick,
                                 nullptr, &detail),
                  0u);
        EXPECT_TRUE(text == map.body);
        EXPECT_TRUE(detail.empty());
        // Bound as the list gives it: a map one byte over is refused.
        EXPECT_EQ(fetch.PieceMap(server.Url("filelist.pieces"), map.body.size() - 1, text, kQuick,
                                 nullptr, nullptr),
                  static_cast<uint32_t>(CURLE_FILESIZE_EXCEEDED));
        EXPECT_GE(server.ConnectionCount(), c.fewest);
        EXPECT_LE(server.ConnectionCount(), c.most);
    }
    // One log is kept across cases, so this checks that at least one map fetch logged success.
    EXPECT_TRUE(HasLine(log, "piece map download success"));
}

// How long the list took to begin its answer tells how far its server is: at least the
// server's pause before its headers, whatever the body's own time; nothing once a list failed.
TEST(CSessionFetch, TellsHowLongTheListTookToBeginItsAnswer) {
    FaultServer server;
    FaultRoute list;
    list.body = Document(3000);
    // The server waits 40 ms before its headers, so the measured time must be at least that.
    list.stallBeforeHeadersMs = 40;
    server.SetRoute("/filelist.json", list);
    FaultRoute missing;
    missing.status = 404;
    missing.body = "gone";
    server.SetRoute("/missing.json", missing);
    CSessionFetch fetch;
    EXPECT_EQ(fetch.ListAnswerMs(), 0u);
    std::string text;
    ASSERT_EQ(fetch.FileList(server.Url("filelist.json"), text, kQuick, nullptr, nullptr), 0u);
    EXPECT_GE(fetch.ListAnswerMs(), 40u);
    // A failed list returns its status and puts the time back to 0, as it also is before any
    // fetch.
    EXPECT_EQ(fetch.FileList(server.Url("missing.json"), text, kQuick, nullptr, nullptr), 404u);
    EXPECT_EQ(fetch.ListAnswerMs(), 0u);
}

}  // namespace
