/*
 * Test helpers for fault-injection runs: they serve a corpus of files from a FaultServer with
 * optional per-route shaping, check a download folder against that corpus, snapshot a directory
 * tree, and run the CLI inside an isolated home. Served routes carry the corpus bytes, and the
 * folder checks compare what landed on disk with the same bytes. CliHome builds each child's
 * arguments and environment, and each run writes to its own numbered output files under the
 * scratch folder. LogLines decodes the CLI's UTF-16 log files into UTF-8 lines and reports whether
 * any of them were cut off.
 */
#include "faults/faults_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <json/writer.h>

#include "download/net/list_fetch.h"
#include "download/worker/download_thread.h"
#include "support/test_data.h"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace faults {

void ServeCorpus(FaultServer& server, const Corpus& corpus,
                 const std::function<void(FaultRoute&)>& shape) {
    // An empty shape function leaves every route as ServeFiles built it; otherwise the same
    // shaping is applied to each file's route.
    ServeFiles(server, corpus, "/", [&shape](const TestFile&, FaultRoute& route) {
        if (shape) {
            shape(route);
        }
    });
}

void ServeCorpusWithPieces(FaultServer& server, const Corpus& corpus, uint64_t pieceSize,
                           const std::function<void(FaultRoute&)>& shape) {
    // The file routes are registered first, so the URLs in the list built below point at routes
    // that already exist.
    ServeCorpus(server, corpus, shape);
    CFileList list = MakeList(server.BaseUrl(), corpus);
    FaultRoute map;
    map.body = AddPieceMap(list, corpus, pieceSize);
    server.SetRoute("/filelist.pieces", map);
    FaultRoute document;
    // ListDocument runs after AddPieceMap, so any change AddPieceMap makes to the list shows up in
    // /filelist.json.
    document.body = ListDocument(list);
    server.SetRoute("/filelist.json", document);
}

uint64_t FileSize(const fs::path& path) {
    std::error_code error;
    const uintmax_t size = fs::file_size(path, error);
    // A missing file and an empty file both report 0.
    return error ? 0 : size;
}

void WriteFile(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // On a failed write this assertion returns from WriteFile only, so callers continue unless
    // they check for fatal failures.
    ASSERT_TRUE(out) << "cannot write " << path;
}

std::map<std::string, std::string> Tree(const fs::path& root,
                                        const std::vector<std::string>& skip) {
    std::map<std::string, std::string> out;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        const fs::path relative = it->path().lexically_relative(root);
        // Skip entries match only the first path component, so skipping "cache" hides "cache" and
        // everything below it; recursion is cut off so the walk does not enter the skipped folder
        // at all.
        if (std::find(skip.begin(), skip.end(), relative.begin()->string()) != skip.end()) {
            if (it->is_directory() && !it->is_symlink()) {
                it.disable_recursion_pending();
            }
            continue;
        }
        std::string value;
        if (it->is_symlink()) {
            value = "-> " + fs::read_symlink(it->path()).string();
        } else if (it->is_directory()) {
            value = "folder";
        } else if (it->is_regular_file()) {
            const std::string bytes = ReadFileBytes(it->path());
            // A 5-byte file is recorded as "5 " followed by its MD5 hex, so trees compare by size
            // and content rather than by timestamps.
            value = std::to_string(bytes.size()) + " " + Md5Hex(bytes);
        } else {
            value = "special";
        }
        out[relative.string()] = value;
    }
    return out;
}

std::string CheckPrefixes(const fs::path& folder, const Corpus& corpus) {
    for (const CorpusFile& file : corpus) {
        const fs::path path = folder / file.name;
        std::error_code error;
        // symlink_status makes a dangling link count as present, while a file not yet created is
        // accepted as an empty prefix.
        if (!fs::exists(fs::symlink_status(path, error))) {
            continue;
        }
        const std::string bytes = ReadFileBytes(path);
        if (bytes.size() > file.bytes.size()) {
            return file.name + " holds " + std::to_string(bytes.size()) + " bytes, listed " +
                   std::to_string(file.bytes.size());
        }
        // For listed content "hello", a file holding "hel" passes and one holding "hex" fails; the
        // size check before this keeps compare within the listed bytes.
        if (file.bytes.compare(0, bytes.size(), bytes) != 0) {
            return file.name + " holds " + std::to_string(bytes.size()) +
                   " bytes that are not the start of its content";
        }
    }
    return {};
}

std::string CheckComplete(const fs::path& folder, const Corpus& corpus) {
    for (const CorpusFile& file : corpus) {
        const std::string bytes = ReadFileBytes(folder / file.name);
        if (bytes.size() != file.bytes.size() || Md5Hex(bytes) != Md5Hex(file.bytes)) {
            return file.name + " holds " + std::to_string(bytes.size()) + " bytes with MD5 " +
                   Md5Hex(bytes) + ", listed " + std::to_string(file.bytes.size()) + " " +
                   Md5Hex(file.bytes);
        }
    }
    return {};
}

std::vector<std::string> ReadUtf16Lines(const std::string& bytes, bool* torn) {
    *torn = bytes.size() % 2 != 0;
    std::u16string units;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        // Units are little-endian: the bytes 0x41 0x00 give 'A'.
        units.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                              (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    }
    std::vector<std::string> lines;
    std::string line;
    for (size_t i = 0; i < units.size(); ++i) {
        char32_t cp = units[i];
        if (cp >= 0xD800 && cp < 0xDC00) {
            // A high surrogate needs a low one right after it, or it is dropped and the text is
            // marked torn.
            if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] >= 0xE000) {
                *torn = true;
                continue;
            }
            // For D83D DE00: (0x3D << 10) + 0x200 + 0x10000 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (units[++i] - 0xDC00);
        } else if (cp >= 0xDC00 && cp < 0xE000) {
            *torn = true;
            continue;
        }
        // Only a CR LF pair ends a line; a lone CR or LF stays inside the line text.
        if (cp == u'\r' && i + 1 < units.size() && units[i + 1] == u'\n') {
            lines.push_back(line);
            line.clear();
            ++i;
            continue;
        }
        if (cp < 0x80) {
            line += static_cast<char>(cp);
        } else if (cp < 0x800) {
            // U+00E9 becomes the two bytes C3 A9.
            line += static_cast<char>(0xC0 | (cp >> 6));
            line += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            line += static_cast<char>(0xE0 | (cp >> 12));
            line += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            line += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            line += static_cast<char>(0xF0 | (cp >> 18));
            line += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            line += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            line += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    if (!line.empty()) {
        // Text after the last CR LF: a line that was cut off.
        *torn = true;
        lines.push_back(line);
    }
    return lines;
}

bool IsWholeLogLine(const std::string& line) {
    static const std::regex kDecorated(
        R"(\[[0-2][0-9]:[0-5][0-9]:[0-5][0-9],[0-9]{3}\] \[(INFO|WARNING|ERROR)\] [^\r\n]* )");
    // An empty line is accepted; any other line needs the time, the level, and a message ending in
    // a space, e.g. "[09:05:03,120] [INFO] started ".
    return line.empty() || std::regex_match(line, kDecorated);
}

CliHome::CliHome() {
    fs::create_directories(Root() / "home");
    fs::create_directories(Root() / "scratch");
}

int TestJobs() {
    const char* value = std::getenv("QB_TEST_JOBS");
    // Unset or empty means one job; "default" means the downloader's own default; anything else is
    // parsed as a number, and non-numbers give 0, which fails the expectation and is raised to 1.
    if (value == nullptr || *value == '\0') {
        return 1;
    }
    if (std::string(value) == "default") {
        return CDownloadThread::DEFAULT_JOBS;
    }
    const int jobs = std::atoi(value);
    EXPECT_GE(jobs, 1) << "QB_TEST_JOBS=" << value;
    return std::max(jobs, 1);
}

ChildOptions CliHome::Options(const std::vector<std::string>& args) const {
    ChildOptions options;
    options.args.push_back(QB_CLI_PATH);
    options.args.push_back("--jobs");
    options.args.push_back(std::to_string(TestJobs()));
    // Caller arguments come after --jobs.
    options.args.insert(options.args.end(), args.begin(), args.end());
    // HOME and XDG_STATE_HOME point into Root(), so the child's settings and state stay inside the
    // test folder.
    options.env = {{"HOME", (Root() / "home").string()},
                   {"XDG_STATE_HOME", (Root() / "state").string()}};
    // The serial increases on each call, so the first run writes out-1 and err-1, and later runs
    // never overwrite earlier output.
    const std::string serial = std::to_string(++m_serial);
    options.outFile = Root() / "scratch" / ("out-" + serial);
    options.errFile = Root() / "scratch" / ("err-" + serial);
    return options;
}

ChildResult CliHome::Run(const std::vector<std::string>& args) {
    ChildProcess child(Options(args));
    return child.Wait();
}

std::vector<std::string> CliHome::LogLines(bool* torn) const {
    *torn = false;
    std::vector<std::string> lines;
    std::error_code error;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(LogFolder(), error)) {
        // The daily logs, not the other state kept beside them.
        if (entry.path().filename().string().starts_with("Quellbridger_")) {
            files.push_back(entry.path());
        }
    }
    // Files are read in lexical name order, so the lines follow that order across files.
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
        bool fileTorn = false;
        for (std::string& line : ReadUtf16Lines(ReadFileBytes(file), &fileTorn)) {
            lines.push_back(std::move(line));
        }
        *torn = *torn || fileTorn;
    }
    return lines;
}

}  // namespace faults
