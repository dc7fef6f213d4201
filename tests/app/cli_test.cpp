// quellbridger-cli end to end: the built program run as a child process against nginx and the
// fault server, with its home and log folders inside a sandbox.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "download/list/file_list_check.h"
#include "download/list/file_list_text.h"
#include "download/list/piece_map.h"
#include "download/net/list_fetch.h"
#include "platform/string_table.h"
#include "support/child_process.h"
#include "support/closed_port.h"
#include "support/fault_server.h"
#include "support/nginx_server.h"
#include "support/sandbox.h"
#include "support/test_data.h"
#include "support/test_list.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A run of a tool with its output in numbered files of folder (stdout in stdoutFile if given).
ChildOptions RunIn(std::vector<std::string> args, std::map<std::string, std::string> env,
                   const fs::path& folder, const fs::path& stdoutFile = {}) {
    // serial is shared by every call in the process and bumped once per file name. Without
    // stdoutFile the first call gets out-1 and err-2 and the next gets out-3 and err-4. With
    // stdoutFile only the err name takes a number. Names therefore never repeat within one run of
    // the test binary, so a later run in the same folder never writes over an earlier run's
    // output.
    static int serial = 0;
    ChildOptions options;
    options.args = std::move(args);
    options.env = std::move(env);
    options.outFile =
        stdoutFile.empty() ? folder / ("out-" + std::to_string(++serial)) : stdoutFile;
    options.errFile = folder / ("err-" + std::to_string(++serial));
    return options;
}

// A home, a state folder and a scratch folder for one test's runs of the program.
struct CliHome {
    // env is built from box's path, so box must be declared before env: members are initialised in
    // declaration order.
    Sandbox box;
    // Only HOME and XDG_STATE_HOME are set here. The state folder is not made, so a log folder
    // found under it was made by the program.
    std::map<std::string, std::string> env{
        {"HOME", (box.Path() / "home").string()},
        {"XDG_STATE_HOME", (box.Path() / "state").string()},
    };

    CliHome() {
        // scratch must exist before Run, since RunIn puts each run's numbered output files there.
        fs::create_directories(box.Path() / "home");
        fs::create_directories(box.Path() / "scratch");
    }

    ChildResult Run(std::vector<std::string> args,
                    const std::map<std::string, std::string>& extra = {}) {
        // The program path goes first, so callers pass only the options, as they would follow the
        // program's name on a command line.
        args.insert(args.begin(), QB_CLI_PATH);
        std::map<std::string, std::string> all = env;
        // std::map::insert keeps keys that are already present. extra can add variables such as
        // QUELLBRIDGER_FILE_LIST_URL, but it cannot replace HOME or XDG_STATE_HOME.
        all.insert(extra.begin(), extra.end());
        ChildProcess child(RunIn(args, all, box.Path() / "scratch"));
        // EXPECT does not stop the test, so a child that failed to start still reaches Wait and
        // the test goes on with what Wait returns.
        EXPECT_TRUE(child.Started());
        return child.Wait();
    }

    // The folder below XDG_STATE_HOME where the first test looks for the program's daily log.
    fs::path LogFolder() const { return box.Path() / "state/Quellbridger"; }
};

// The list document for the files below docs, served at url, as the publisher makes it.
std::string MakeListDocument(const fs::path& docs, const std::string& url, const fs::path& folder) {
    // The maker's standard output goes to filelist.json in folder, and what it printed is returned
    // for the caller to serve or compare.
    ChildProcess child(
        RunIn({QB_MKLIST_PATH, docs.string(), url}, {}, folder, folder / "filelist.json"));
    EXPECT_TRUE(child.Started());
    const ChildResult result = child.Wait();
    // err goes with the failure, so a maker that refuses shows its own message.
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return result.out;
}

// bytes as gzip makes them, as a server that compresses whatever is asked sends them.
std::string Gzipped(Sandbox& box, const std::string& bytes) {
    const fs::path plain = box.Write("gzip-input", bytes);
    // -k keeps the input file. -n leaves the name and time stamp out of the header, so the output
    // depends only on the bytes. -f replaces a .gz left by an earlier call.
    ChildProcess gzip(RunIn({"/bin/gzip", "-k", "-n", "-f", plain.string()}, {}, box.Path()));
    EXPECT_EQ(gzip.Wait().exitCode, 0);
    // gzip writes its output beside the input, with .gz appended to the name.
    return ReadFileBytes(plain.string() + ".gz");
}

// Lower-case hex, high nibble first: a digest whose first byte is 0xA7 starts "a7". This is the
// form the piece test compares with Sha256Text.
std::string ToHex(const PieceDigest& digest) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char byte : digest) {
        text += kHex[byte >> 4];
        text += kHex[byte & 0x0F];
    }
    return text;
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A missing or unreadable file reads as 0, the same as an empty one, so polling loops can wait for
// the first bytes without checking that the file exists.
uint64_t FileSize(const fs::path& path) {
    std::error_code error;
    const uintmax_t size = fs::file_size(path, error);
    return error ? 0 : size;
}

TEST(QuellbridgerCli, DownloadsVerifiesAndSkipsOnTheNextRun) {
    Sandbox docs;
    const std::map<std::string, std::string> corpus{
        {"QXLauncher.exe", MakeBytes(2000, 1)},
        {"data/a.pak", MakeBytes(300000, 2)},
        {"data/maps/m1.map", MakeBytes(50000, 3)},
        {"empty.txt", ""},
    };
    // The corpus holds nested folders and a zero-byte file, so the run must create directories and
    // must write an empty file as well as full ones.
    for (const auto& [name, bytes] : corpus) {
        docs.Write(name, bytes);
    }
    // nginx serves docs as a static folder, and its request log lets the test count and inspect
    // what each run asked for.
    NginxServer nginx(docs.Path());
    ASSERT_TRUE(nginx.Start()) << nginx.ErrorLog();
    CliHome home;
    const std::string document =
        MakeListDocument(docs.Path(), nginx.BaseUrl(), home.box.Path() / "scratch");
    // The list is made before filelist.json exists in docs and is then served beside the files it
    // names.
    docs.Write("filelist.json", document);
    const std::string listUrl = nginx.BaseUrl() + "filelist.json";

    // Today is taken both before and after the run, so the log check still holds when a run
    // crosses midnight.
    const std::string dayBefore = Today();
    // No --dir: the default folder below the (sandboxed) home.
    const ChildResult first = home.Run({"--list", listUrl});
    // Where the program installs when no --dir is given: below the sandboxed HOME.
    const fs::path install = home.box.Path() / "home/Games/HOLLOWMERE WORKS/Talvermoor";
    ASSERT_EQ(first.exitCode, 0) << first.err;
    EXPECT_EQ(first.err, "");
    for (const auto& [name, bytes] : corpus) {
        EXPECT_EQ(Md5Hex(ReadFileBytes(install / name)), Md5Hex(bytes)) << name;
        EXPECT_EQ(FileSize(install / name), bytes.size()) << name;
        // Each progress line starts with a bracketed counter such as [1/4], hence the match from
        // "] ".
        EXPECT_TRUE(Contains(first.out, "] " + name + " downloaded")) << first.out;
    }
    // empty.txt is one of the four files counted.
    EXPECT_TRUE(Contains(first.out, "All 4 files are in place in " + install.string()))
        << first.out;

    // The same daily log as the installer, in the state folder.
    const std::string day = Today();
    EXPECT_TRUE(fs::exists(home.LogFolder() / ("Quellbridger_" + day + ".txt")) ||
                fs::exists(home.LogFolder() / ("Quellbridger_" + dayBefore + ".txt")));

    // Everything is in place: the next run only checks, and --quiet prints nothing.
    const size_t requestsBefore = nginx.WaitForRequests(5).size();
    // --dir names the folder the default gave, so this run finds the first run's files.
    const ChildResult second = home.Run({"--quiet", "--list", listUrl, "--dir", install.string()});
    EXPECT_EQ(second.exitCode, 0) << second.err;
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, "");
    // Exactly one more request, and it is for the list. The files already in place are checked on
    // disk and not fetched.
    const std::vector<NginxRequest> requests = nginx.WaitForRequests(requestsBefore + 1);
    ASSERT_EQ(requests.size(), requestsBefore + 1);
    EXPECT_EQ(requests.back().uri, "/filelist.json");
    EXPECT_EQ(requests.back().userAgent, "HttpClient/1.0");

    // Without --quiet the same check is reported file by file.
    const ChildResult third = home.Run({"--list", listUrl, "--dir", install.string()});
    EXPECT_EQ(third.exitCode, 0) << third.err;
    EXPECT_TRUE(Contains(third.out, "] data/a.pak already complete")) << third.out;
}

// The list's own server is down and a mirror named with --mirror serves the files: every
// file comes from the mirror and the run exits 0; the log names the mirror.
TEST(QuellbridgerCli, FilesComeFromAMirrorWhenTheListsServerIsDown) {
    Sandbox docs;
    const std::map<std::string, std::string> corpus{{"a.bin", MakeBytes(40000, 31)},
                                                    {"data/b.bin", MakeBytes(70000, 32)}};
    for (const auto& [name, bytes] : corpus) {
        docs.Write(name, bytes);
    }
    NginxServer mirror(docs.Path());
    ASSERT_TRUE(mirror.Start()) << mirror.ErrorLog();
    // Nothing listens on down's port. The list names that address for its files, so they can only
    // come through --mirror.
    ClosedPort down;
    CliHome home;
    docs.Write("filelist.json",
               MakeListDocument(docs.Path(), down.BaseUrl(), home.box.Path() / "scratch"));
    const fs::path install = home.box.Path() / "game";
    // One job and four jobs. The install folder is removed before each run, so every file is
    // fetched again.
    for (const char* jobs : {"1", "4"}) {
        SCOPED_TRACE(std::string("jobs ") + jobs);
        fs::remove_all(install);
        const ChildResult run =
            home.Run({"--list", mirror.BaseUrl() + "filelist.json", "--dir", install.string(),
                      "--mirror", mirror.BaseUrl(), "--jobs", jobs});
        ASSERT_EQ(run.exitCode, 0) << run.err << run.out;
        for (const auto& [name, bytes] : corpus) {
            EXPECT_EQ(Md5Hex(ReadFileBytes(install / name)), Md5Hex(bytes)) << name;
        }
    }

    // The list's server is up but serves wrong bytes: the mismatch is told, the server is
    // left for the mirror, and the run still ends with every file right.
    Sandbox wrongDocs;
    for (const auto& [name, bytes] : corpus) {
        // wrongDocs serves every name with Corrupted bytes, so the list's own server answers each
        // request but its files fail the checksum.
        wrongDocs.Write(name, Corrupted(bytes));
    }
    NginxServer wrong(wrongDocs.Path());
    ASSERT_TRUE(wrong.Start()) << wrong.ErrorLog();
    // The list is rebuilt to name wrong as its address. It is still fetched from mirror, which is
    // also given as --mirror.
    docs.Write("filelist.json",
               MakeListDocument(docs.Path(), wrong.BaseUrl(), home.box.Path() / "scratch"));
    fs::remove_all(install);
    const ChildResult run =
        home.Run({"--list", mirror.BaseUrl() + "filelist.json", "--dir", install.string(),
                  "--mirror", mirror.BaseUrl(), "--jobs", "1"});
    ASSERT_EQ(run.exitCode, 0) << run.err << run.out;
    // The expected line ends at "again" with no wait in seconds, unlike the mismatch test below,
    // where the same server is tried again.
    EXPECT_TRUE(Contains(run.out, "] a.bin checksum mismatch (try 1 of 5), fetching it again\n"))
        << run.out;
    for (const auto& [name, bytes] : corpus) {
        EXPECT_EQ(Md5Hex(ReadFileBytes(install / name)), Md5Hex(bytes)) << name;
        EXPECT_TRUE(Contains(run.out, "] " + name + " downloaded")) << run.out;
    }
}

// With --pieces the list maker writes the piece map beside the list and names it there with its
// SHA-256; without, neither the map nor the members appear.
TEST(QuellbridgerMklist, WritesAPieceMapThatTheListNamesAndCovers) {
    Sandbox docs;
    const std::vector<std::pair<std::string, std::string>> files = {
        {"big.pak", MakeBytes(3 * 65536 + 100, 31)}, {"empty", ""}, {"sub/one", MakeBytes(1, 32)}};
    for (const auto& [name, bytes] : files) {
        docs.Write(name, bytes);
    }
    CliHome home;
    const fs::path scratch = home.box.Path() / "scratch";
    ChildProcess child(RunIn(
        {QB_MKLIST_PATH, "--pieces", "64K", docs.Path().string(), "http://h/g"}, {}, scratch));
    const ChildResult run = child.Wait();
    ASSERT_EQ(run.exitCode, 0) << run.err;

    CFileList list;
    std::string problem;
    // problem carries the reader's reason for a refusal into the failure message.
    ASSERT_TRUE(ReadFileListDocument(run.out, list, nullptr, &problem)) << problem;
    ASSERT_TRUE(ValidateFileList(list, &problem)) << problem;
    EXPECT_EQ(list.PieceSize, 65536u);
    EXPECT_EQ(list.PieceMap, "filelist.pieces");
    ASSERT_EQ(list.FileList.size(), files.size());  // the map is not listed
    CPieceMap map;
    // The map is read from the file the maker left in docs, not from its output, and it is checked
    // against list.
    ASSERT_TRUE(map.Read(docs.Read("filelist.pieces"), list, problem)) << problem;
    EXPECT_EQ(map.Pieces(0), 4u);
    EXPECT_EQ(map.Pieces(1), 0u);
    EXPECT_EQ(map.Pieces(2), 1u);
    // Piece 3 of file 0 is big.pak's tail, bytes 196608 to the end: 100 bytes.
    EXPECT_EQ(ToHex(map.Digest(0, 3)), Sha256Text(files[0].second.substr(3 * 65536)));

    // Run again: the map of the last run is not listed, and is replaced; nor is what a run
    // killed while it wrote the map left behind.
    docs.Write(".filelist.pieces.Xk3p9Q", "half a map");
    ChildProcess again(RunIn(
        {QB_MKLIST_PATH, "--pieces", "64K", docs.Path().string(), "http://h/g"}, {}, scratch));
    // Equal output means that neither the leftover nor the first run's filelist.pieces appeared
    // among the listed files.
    EXPECT_EQ(again.Wait().out, run.out);

    // Without --pieces the document has no PieceSize or PieceMap member, which the absence of
    // "Piece" shows.
    ChildProcess plain(RunIn({QB_MKLIST_PATH, docs.Path().string(), "http://h/g"}, {}, scratch));
    const ChildResult without = plain.Wait();
    EXPECT_EQ(without.exitCode, 0);
    EXPECT_FALSE(Contains(without.out, "Piece")) << without.out;

    ChildProcess wrong(RunIn(
        {QB_MKLIST_PATH, "--pieces", "1000", docs.Path().string(), "http://h/g"}, {}, scratch));
    const ChildResult refused = wrong.Wait();
    // Exit 2, as for the CLI's usage errors, with a message about --pieces.
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_TRUE(Contains(refused.err, "--pieces takes")) << refused.err;
}

// A publisher's list with pieces: a block damaged in an installed file costs the run the list,
// its piece map and that one piece, and the file is right again.
TEST(QuellbridgerCli, RepairsADamagedFileByFetchingOnlyItsPiece) {
    Sandbox docs;
    // pak is 8 × 65536 + 5 = 524293 bytes: eight full 64K pieces and a five-byte ninth. 524293 /
    // 1024 is shown as 512.00 KB.
    const std::string pak = MakeBytes(8 * 65536 + 5, 33);
    docs.Write("data/client.pak", pak);
    docs.Write("QXLauncher.exe", MakeBytes(3000, 34));
    NginxServer nginx(docs.Path());
    ASSERT_TRUE(nginx.Start()) << nginx.ErrorLog();
    CliHome home;
    ChildProcess maker(
        RunIn({QB_MKLIST_PATH, "--pieces", "64K", docs.Path().string(), nginx.BaseUrl()}, {},
              home.box.Path() / "scratch"));
    const ChildResult made = maker.Wait();
    ASSERT_EQ(made.exitCode, 0) << made.err;
    docs.Write("filelist.json", made.out);
    const std::string listUrl = nginx.BaseUrl() + "filelist.json";
    const fs::path install = home.box.Path() / "install";
    ASSERT_EQ(home.Run({"--quiet", "--list", listUrl, "--dir", install.string()}).exitCode, 0);

    std::string damaged = pak;
    // Offset 6 × 65536 + 300 = 393516 lies in piece 6, which covers bytes 393216 to 458751.
    // Flipping one byte spoils only that piece and leaves the size unchanged.
    damaged[6 * 65536 + 300] ^= 0x5A;
    home.box.Write("install/data/client.pak", damaged);
    // The install run made four requests: the list, the piece map and two files.
    const size_t before = nginx.WaitForRequests(4).size();
    const ChildResult run = home.Run({"--list", listUrl, "--dir", install.string()});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(Md5Hex(ReadFileBytes(install / "data/client.pak")), Md5Hex(pak));
    std::vector<std::string> asked;
    // Three more are expected: the list, the map and one range. Each entry is the uri, a space and
    // the Range header. The header is empty for whole requests, which leaves a trailing space.
    for (const NginxRequest& request : nginx.WaitForRequests(before + 3)) {
        asked.push_back(request.uri + " " + request.range);
    }
    // Drops the install run's requests, leaving only the repair run's.
    asked.erase(asked.begin(), asked.begin() + static_cast<std::ptrdiff_t>(before));
    // 458751 − 393216 + 1 = 65536 bytes, the 64.00 KB in the message.
    EXPECT_EQ(asked, (std::vector<std::string>{"/filelist.json ", "/filelist.pieces ",
                                               "/data/client.pak bytes=393216-458751"}));
    // Shown as what it fetched, not as a download of the whole file.
    EXPECT_NE(run.out.find("data/client.pak repaired (64.00 KB of 512.00 KB fetched)"),
              std::string::npos)
        << run.out;
}

// Names as a publisher's folder holds them, listed by quellbridger-mklist, fetched from nginx:
// each byte that is not plain in a URL path travels percent-encoded, the base URL as it is.
// A file whose bytes never match its checksum: each try is told once, as a mismatch of that
// file; the files after it that did arrive are counted; the run ends with the message and
// what failed.
TEST(QuellbridgerCli, TellsEachChecksumMismatchAndHowManyFilesAreInPlace) {
    const std::vector<std::pair<std::string, std::string>> files = {{"a.bin", MakeBytes(3000, 21)},
                                                                    {"b.bin", MakeBytes(4000, 22)},
                                                                    {"c.bin", MakeBytes(5000, 23)},
                                                                    {"d.bin", MakeBytes(6000, 24)}};
    Sandbox docs;
    for (const auto& [name, bytes] : files) {
        docs.Write(name, bytes);
    }
    CliHome home;
    FaultServer server;
    const std::string document =
        MakeListDocument(docs.Path(), server.BaseUrl(), home.box.Path() / "scratch");
    for (const auto& [name, bytes] : files) {
        FaultRoute route;
        // b.bin is served as 4000 other bytes: its size matches the list and only its checksum
        // does not. Every other route serves the file's own bytes.
        route.body = name == "b.bin" ? MakeBytes(4000, 99) : bytes;
        server.SetRoute("/" + name, route);
    }
    FaultRoute list;
    list.body = document;
    server.SetRoute("/filelist.json", list);
    const fs::path install = home.box.Path() / "install";

    {
        // Four at once: c and d arrive while b is tried again.
        const ChildResult run = home.Run(
            {"--list", server.Url("filelist.json"), "--dir", install.string(), "--jobs", "4"});
        // Exit 1: the list was read, but a file failed.
        EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
        std::vector<std::string> bLines;
        // Splits out at each '\n'. end is declared in the init so the condition can both set it
        // and test it. A last line without '\n' is not examined.
        for (size_t at = 0, end; (end = run.out.find('\n', at)) != std::string::npos;
             at = end + 1) {
            const std::string line = run.out.substr(at, end - at);
            if (Contains(line, "b.bin")) {
                bLines.push_back(line);
            }
        }
        // The wait doubles from 1 s, giving 1 + 2 + 4 + 8 = 15 s in all. The fifth try is the last
        // and names no wait. Each line keeps b.bin's place, [2/4], while other files finish.
        EXPECT_EQ(bLines,
                  (std::vector<std::string>{
                      "[2/4] b.bin checksum mismatch (try 1 of 5), fetching it again in 1 s",
                      "[2/4] b.bin checksum mismatch (try 2 of 5), fetching it again in 2 s",
                      "[2/4] b.bin checksum mismatch (try 3 of 5), fetching it again in 4 s",
                      "[2/4] b.bin checksum mismatch (try 4 of 5), fetching it again in 8 s",
                      "[2/4] b.bin checksum mismatch (try 5 of 5)"}))
            << run.out;
        EXPECT_TRUE(Contains(run.out, "[1/4] a.bin downloaded")) << run.out;
        // Standard error holds the message, then each failed file with its reason, then how many
        // of the four arrived: a, c and d.
        EXPECT_TRUE(Contains(run.err, LoadFormatString(121) +
                                          "\nb.bin: the checksum did not match the list in 5 "
                                          "tries\n3 of 4 files are in place"))
            << run.err;
    }
}

TEST(QuellbridgerCli, InstallsFilesWhoseNamesNeedEncodingInTheAddress) {
    Sandbox docs;
    const std::map<std::string, std::string> corpus{
        {"with space.txt", MakeBytes(100, 1)},
        {"hash#1.txt", MakeBytes(200, 2)},
        {"hash", MakeBytes(50, 3)},  // what "hash#1.txt" unencoded would fetch
        {"what?.txt", MakeBytes(300, 4)},
        {"%41.txt", MakeBytes(400, 5)},
        {"A.txt", MakeBytes(500, 6)},  // what "%41.txt" decoded would fetch
        {"plus+and&semi;colon=~.txt", MakeBytes(600, 7)},
        {"données/日本語 ファイル.bin", MakeBytes(700, 8)},
        {"100%/x.bin", MakeBytes(800, 9)},
    };
    for (const auto& [name, bytes] : corpus) {
        docs.Write("base dir/" + name, bytes);
    }
    NginxServer nginx(docs.Path());
    ASSERT_TRUE(nginx.Start()) << nginx.ErrorLog();
    CliHome home;
    // The base URL is the publisher's, already in URL form.
    const std::string document = MakeListDocument(
        docs.Path() / "base dir", nginx.BaseUrl() + "base%20dir/", home.box.Path() / "scratch");
    // Written compact: one line.
    EXPECT_EQ(document.find('\n'), document.size() - 1);
    docs.Write("filelist.json", document);
    const fs::path install = home.box.Path() / "install";
    const ChildResult run =
        home.Run({"--list", nginx.BaseUrl() + "filelist.json", "--dir", install.string()});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    for (const auto& [name, bytes] : corpus) {
        EXPECT_TRUE(ReadFileBytes(install / name) == bytes) << name;
    }
    // One request per file (no checksum failure and fetch again), each by its encoded name.
    const std::vector<NginxRequest> requests = nginx.WaitForRequests(1 + corpus.size());
    EXPECT_EQ(requests.size(), 1 + corpus.size());
    std::set<std::string> uris;
    for (const NginxRequest& request : requests) {
        EXPECT_EQ(request.status, 200) << request.uri;
        uris.insert(request.uri);
    }
    // Space becomes %20, '#' %23, '?' %3F, '%' %25, '+' %2B, '&' %26, ';' %3B and '=' %3D.
    // Non-ASCII names go as their UTF-8 bytes, each percent-encoded. '~' and '/' stay as they are.
    for (const char* uri :
         {"/base%20dir/with%20space.txt", "/base%20dir/hash%231.txt", "/base%20dir/what%3F.txt",
          "/base%20dir/%2541.txt", "/base%20dir/plus%2Band%26semi%3Bcolon%3D~.txt",
          "/base%20dir/donn%C3%A9es/%E6%97%A5%E6%9C%AC%E8%AA%9E%20%E3%83%95%E3%82%A1"
          "%E3%82%A4%E3%83%AB.bin",
          "/base%20dir/100%25/x.bin"}) {
        EXPECT_EQ(uris.count(uri), 1u) << uri;
    }
}

TEST(QuellbridgerCli, ExitStatusTellsUsageListAndRunFailures) {
    const std::string file = MakeBytes(1000, 11);
    FaultServer server;
    ClosedPort closed;
    CliHome home;
    Sandbox docs;
    docs.Write("f.bin", file);
    // Serves text at path, with nothing else set on the route.
    auto serveList = [&](const std::string& path, std::string text) {
        FaultRoute route;
        route.body = std::move(text);
        server.SetRoute(path, route);
    };
    const std::string good =
        MakeListDocument(docs.Path(), server.BaseUrl(), home.box.Path() / "scratch");
    std::string otherVersion = good;
    // otherVersion carries another version string where the list had INSTALLER_VERSION.
    otherVersion.replace(otherVersion.find(INSTALLER_VERSION), 13, "2023.8.14.1");
    std::string unsafe = good;
    // The seven characters "f.bin" with its quotes become "../f.bin". Followed, that name would
    // land in home.box.Path(), one level above install, which is where the check after the loop
    // looks.
    unsafe.replace(unsafe.find("\"f.bin\""), 7, "\"../f.bin\"");
    serveList("/good.json", good);
    serveList("/f.bin", file);
    const fs::path blocked = home.box.Path() / "blocked";
    // A folder named f.bin stands where the file must go, so creating the file fails with EISDIR.
    fs::create_directories(blocked / "f.bin");
    serveList("/other.json", otherVersion);
    serveList("/unsafe.json", unsafe);
    std::string badMirror = good;
    // Inserted before the "URL" key, so the document stays well-formed JSON with one more member.
    badMirror.insert(badMirror.find("\"URL\""), "\"Mirrors\": [\"ftp://m/\"], ");
    serveList("/bad-mirror.json", badMirror);
    std::vector<std::string> tooManyMirrors;
    // i runs from 0 to MAX_LIST_MIRRORS inclusive, giving one more --mirror pair than is allowed.
    for (size_t i = 0; i <= MAX_LIST_MIRRORS; ++i) {
        tooManyMirrors.insert(tooManyMirrors.end(), {"--mirror", "http://m/"});
    }
    // Cut off before its first value, so the document is not JSON.
    serveList("/garbled.json", "{\"Version\": ");
    FaultRoute compressed;
    // The gzip bytes are the body and Content-Encoding is always set, whatever the request asked.
    // The case below expects the list to be read decoded.
    compressed.body = Gzipped(docs, good);
    compressed.headers = {{"Content-Encoding", "gzip"}};
    server.SetRoute("/compressed.json", compressed);
    // This list names closed's address for its files, so the list arrives but no file can be
    // fetched.
    serveList("/unreachable.json",
              MakeListDocument(docs.Path(), closed.BaseUrl(), home.box.Path() / "scratch"));
    const fs::path install = home.box.Path() / "install";

    // err and out are parts to look for, so "" matches any output. In these cases 0 is success, 2
    // is a usage or list problem before any file, and 1 is a file failing after the list was read.
    struct Case {
        const char* label;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        int exitCode;
        std::string err;  // part of standard error
        std::string out;  // part of standard output
    };
    // The malformed case uses port 99999, which is above 65535, so curl refuses the address
    // itself.
    const Case cases[] = {
        {"help",
         {"--help"},
         {},
         0,
         "",
         "Usage: quellbridger-cli [--list URL] [--dir DIR] [--quiet]"},
        {"help names the mirror option", {"--help"}, {}, 0, "", "  --mirror URL"},
        {"unknown option", {"--bogus"}, {}, 2, "unknown or incomplete option '--bogus'", ""},
        {"mirror not an address",
         {"--mirror", "mirror.example/game/"},
         {},
         2,
         "--mirror takes an http or https address, not 'mirror.example/game/'",
         ""},
        {"more mirrors than a list may name",
         tooManyMirrors,
         {},
         2,
         "--mirror is taken at most 64 times",
         ""},
        {"empty key file name", {"--trusted-key", ""}, {}, 2, "--trusted-key takes a key file", ""},
        {"option without its value", {"--dir"}, {}, 2, "Usage: quellbridger-cli", ""},
        {"trace where no file can be made",
         {"--trace", (install / "no-such-folder" / "trace.tsv").string(), "--list",
          server.Url("good.json"), "--dir", install.string()},
         {},
         2,
         "Cannot write the trace to " + (install / "no-such-folder" / "trace.tsv").string() +
             ": No such file or directory\n",
         ""},
        {"rate not understood",
         {"--limit-rate", "2MB"},
         {},
         2,
         "--limit-rate takes bytes a second, such as 500K or 2M, not '2MB'",
         ""},
        {"list not found",
         {"--dir", install.string()},
         {{"QUELLBRIDGER_FILE_LIST_URL", server.Url("missing.json")}},
         2,
         LoadFormatString(104, 404L) + "\nHTTP/1.1 404 Not Found\n",
         ""},
        {"list address malformed",
         {"--list", "http://127.0.0.1:99999/filelist.json", "--dir", install.string()},
         {},
         2,
         LoadFormatString(104, static_cast<long>(CURLE_URL_MALFORMAT)) + "\nURL using bad",
         ""},
        {"file cannot be created",
         {"--list", server.Url("good.json"), "--dir", blocked.string()},
         {},
         1,
         LoadFormatString(118, static_cast<long>(EISDIR)) + "\n" + (blocked / "f.bin").string() +
             ": Is a directory\n",
         ""},
        {"list of another version",
         {"--list", server.Url("other.json"), "--dir", install.string()},
         {},
         2,
         LoadFormatString(122),
         ""},
        // The message, then what is wrong with the list.
        {"invalid list",
         {"--list", server.Url("unsafe.json"), "--dir", install.string()},
         {},
         2,
         LoadFormatString(105) + "\nentry 0 \"../f.bin\": unsafe name\n",
         ""},
        {"list naming a mirror that is no address",
         {"--list", server.Url("bad-mirror.json"), "--dir", install.string()},
         {},
         2,
         LoadFormatString(105) +
             "\nMirrors[0] \"ftp://m/\": not an absolute http or https address\n",
         ""},
        {"list not JSON",
         {"--list", server.Url("garbled.json"), "--dir", install.string()},
         {},
         2,
         LoadFormatString(105) + "\nnot a well-formed JSON document\n",
         ""},
        // A server that compresses the list whatever it is asked: it is read decoded.
        {"compressed list",
         {"--list", server.Url("compressed.json"), "--dir", (home.box.Path() / "gz").string()},
         {},
         0,
         "",
         "All 1 files are in place"},
        {"list server unreachable",
         {"--list", closed.BaseUrl() + "filelist.json", "--dir", install.string()},
         {},
         2,
         LoadFormatString(104, static_cast<long>(CURLE_COULDNT_CONNECT)) + "\nFailed to connect",
         ""},
        {"file server unreachable",
         {"--list", server.Url("unreachable.json"), "--dir", install.string()},
         {},
         1,
         LoadFormatString(104, static_cast<long>(CURLE_COULDNT_CONNECT)),
         ""},
    };
    // Every case shares one home, so they run with the same HOME and state folder.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const ChildResult result = home.Run(c.args, c.env);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.out << result.err;
        EXPECT_TRUE(Contains(result.err, c.err)) << result.err;
        EXPECT_TRUE(Contains(result.out, c.out)) << result.out;
        // No failing run prints the "All N files" summary.
        if (c.exitCode != 0) {
            EXPECT_FALSE(Contains(result.out, "All ")) << result.out;
        }
    }
    // Nothing was written for any failure; the lists that were refused named f.bin only.
    EXPECT_FALSE(fs::exists(home.box.Path() / "f.bin"));
    // Neither the refused lists nor the failed runs wrote f.bin into install.
    EXPECT_FALSE(fs::exists(install / "f.bin"));
    // The run whose file could not be created, and the one of the compressed list.
    EXPECT_EQ(server.Hits("/f.bin"), 2u);
    // Files are asked for without any encoding; only the list accepts one.
    for (const FaultRequest& request : server.Requests()) {
        // Accept-Encoding is empty exactly for /f.bin: each list request sends the header and no
        // file request does.
        EXPECT_EQ(request.Header("Accept-Encoding").empty(), request.path == "/f.bin")
            << request.path;
    }
}

// The cap holds across every connection: 1 MiB in four files on four connections at 512 KiB/s
// cannot take less than 2 s, less the tenth of a second that may come at once. Only a lower
// bound: a slow machine may take longer.
TEST(QuellbridgerCli, LimitRateCapsAllTransfersTogether) {
    Sandbox docs;
    for (int i = 0; i < 4; ++i) {
        docs.Write("part" + std::to_string(i) + ".pak", MakeBytes(256 * 1024, 40 + i));
    }
    NginxServer nginx(docs.Path());
    ASSERT_TRUE(nginx.Start()) << nginx.ErrorLog();
    CliHome home;
    docs.Write("filelist.json",
               MakeListDocument(docs.Path(), nginx.BaseUrl(), home.box.Path() / "scratch"));
    const fs::path install = home.box.Path() / "install";

    const auto start = Clock::now();
    const ChildResult result =
        home.Run({"--quiet", "--jobs", "4", "--limit-rate", "512K", "--list",
                  nginx.BaseUrl() + "filelist.json", "--dir", install.string()});
    const auto elapsed = Clock::now() - start;
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // 2000 ms less the 100 ms that may come at once.
    EXPECT_GE(elapsed, 1900ms);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(FileSize(install / ("part" + std::to_string(i) + ".pak")), 256u * 1024);
    }
}

TEST(QuellbridgerCli, StartRefusesAFolderOfOtherFilesUnlessToldTo) {
    const std::string file = MakeBytes(1000, 12);
    FaultServer server;
    CliHome home;
    Sandbox docs;
    docs.Write("data/f.bin", file);
    FaultRoute list;
    list.body = MakeListDocument(docs.Path(), server.BaseUrl(), home.box.Path() / "scratch");
    server.SetRoute("/filelist.json", list);
    FaultRoute route;
    route.body = file;
    server.SetRoute("/data/f.bin", route);

    struct Case {
        const char* label;
        std::vector<std::pair<std::string, std::string>> present;  // files in the folder
        bool yes;
        int exitCode;
    };
    // Exit 2 is a refusal before any fetch. Exit 0 is a normal install.
    const Case cases[] = {
        {"other files only", {{"notes.txt", "mine"}}, false, 2},
        {"other files, --yes", {{"notes.txt", "mine"}}, true, 0},
        // An install to update or repair: a listed file, even a cut one, is there.
        {"a listed file among others", {{"notes.txt", "mine"}, {"data/f.bin", "cut"}}, false, 0},
        {"empty folder", {}, false, 0},
    };
    // serial gives each case its own install folder, so one case's files never affect the next.
    int serial = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path install = home.box.Path() / ("install" + std::to_string(++serial));
        fs::create_directories(install);
        for (const auto& [name, bytes] : c.present) {
            // Sandbox::Write takes a path relative to the box, hence fs::relative.
            home.box.Write(fs::relative(install / name, home.box.Path()).string(), bytes);
        }
        // Taken before the run, so a refused run is shown to have fetched nothing.
        const size_t hitsBefore = server.Hits("/data/f.bin");
        std::vector<std::string> args = {"--list", server.Url("filelist.json"), "--dir",
                                         install.string()};
        if (c.yes) {
            args.push_back("--yes");
        }
        const ChildResult result = home.Run(args);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.out << result.err;
        if (c.exitCode == 2) {
            EXPECT_TRUE(Contains(result.err, LoadFormatString(124))) << result.err;
            EXPECT_TRUE(Contains(result.err, "--yes")) << result.err;
            EXPECT_FALSE(Contains(result.out, "All ")) << result.out;
            EXPECT_FALSE(fs::exists(install / "data/f.bin"));
            EXPECT_EQ(server.Hits("/data/f.bin"), hitsBefore);
        } else {
            EXPECT_EQ(ReadFileBytes(install / "data/f.bin"), file);
        }
        for (const auto& [name, bytes] : c.present) {
            // Only notes.txt must be unchanged. The cut data/f.bin is replaced by the full file.
            if (name == "notes.txt") {
                EXPECT_EQ(ReadFileBytes(install / name), bytes);
            }
        }
    }
}

// Ctrl-C (or a termination request) stops the run, keeps the partial file and exits 130;
// the next run resumes it with a range request and completes.
TEST(QuellbridgerCli, InterruptKeepsThePartialFileForTheNextRun) {
    const std::string big = MakeBytes(200000, 21);
    // Each signal gets its own server, home and folders, so the Range check sees only that
    // signal's requests.
    for (const int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
        FaultServer server;
        CliHome home;
        Sandbox docs;
        docs.Write("big.bin", big);
        FaultRoute list;
        list.body = MakeListDocument(docs.Path(), server.BaseUrl(), home.box.Path() / "scratch");
        server.SetRoute("/filelist.json", list);
        FaultRoute slow;
        slow.body = big;
        // 200000 bytes at 20000 a second take about 10 s, so the signal lands mid-transfer.
        slow.trickleBytesPerSecond = 20000;
        server.SetRoute("/big.bin", slow);
        const fs::path install = home.box.Path() / "install";

        std::map<std::string, std::string> env = home.env;
        ChildProcess child(
            RunIn({QB_CLI_PATH, "--list", server.Url("filelist.json"), "--dir", install.string()},
                  env, home.box.Path() / "scratch"));
        ASSERT_TRUE(child.Started());
        const auto deadline = Clock::now() + 5s;
        // Waits up to 5 s for the first bytes on disk. FileSize reads 0 while the file is still
        // absent.
        while (FileSize(install / "big.bin") == 0 && Clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_GT(FileSize(install / "big.bin"), 0u);
        const auto begin = Clock::now();
        child.Signal(sig);
        const ChildResult stopped = child.Wait();
        // The run must stop within 2.5 s, although the transfer had seconds left.
        EXPECT_LT(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count(),
            2500);
        EXPECT_EQ(stopped.exitCode, 130) << stopped.err;
        EXPECT_TRUE(Contains(stopped.out, "Stopped. Run again to resume.")) << stopped.out;
        const uint64_t partial = FileSize(install / "big.bin");
        EXPECT_GT(partial, 0u);
        EXPECT_LT(partial, big.size());
        // The partial file must be an exact prefix of big, so the next run can append from its
        // length.
        EXPECT_TRUE(ReadFileBytes(install / "big.bin") == big.substr(0, partial));

        // With no trickle set, the resume finishes quickly.
        FaultRoute fast;
        fast.body = big;
        server.SetRoute("/big.bin", fast);
        const ChildResult resumed =
            home.Run({"--list", server.Url("filelist.json"), "--dir", install.string()});
        EXPECT_EQ(resumed.exitCode, 0) << resumed.err;
        EXPECT_TRUE(ReadFileBytes(install / "big.bin") == big);
        std::vector<std::string> ranges;
        // Skips the list requests and keeps only big.bin's Range headers.
        for (const FaultRequest& request : server.Requests()) {
            if (request.path == "/big.bin") {
                ranges.push_back(request.Header("Range"));
            }
        }
        // The first request is for the whole file, with no Range. The second starts at the kept
        // length: 60000 bytes kept gives bytes=60000-.
        EXPECT_EQ(ranges, (std::vector<std::string>{"", "bytes=" + std::to_string(partial) + "-"}));
    }
}

// Two runs on one folder: the second ends at once with exit 2 and says why; the first goes on
// undisturbed and completes.
TEST(QuellbridgerCli, ASecondRunOnTheSameFolderExitsWith2) {
    const std::string file = MakeBytes(50000, 31);
    FaultServer server;
    CliHome home;
    Sandbox docs;
    docs.Write("f.bin", file);
    FaultRoute list;
    list.body = MakeListDocument(docs.Path(), server.BaseUrl(), home.box.Path() / "scratch");
    server.SetRoute("/filelist.json", list);
    FaultRoute held;
    held.body = file;
    // f.bin's answer is held until ReleaseHeld, so the first run stays mid-download while the
    // second starts.
    held.holdUntilReleased = true;
    server.SetRoute("/f.bin", held);
    const fs::path install = home.box.Path() / "install";

    ChildProcess first(
        RunIn({QB_CLI_PATH, "--list", server.Url("filelist.json"), "--dir", install.string()},
              home.env, home.box.Path() / "scratch"));
    ASSERT_TRUE(first.Started());
    const auto deadline = Clock::now() + 10s;
    // Waits up to 10 s for the first run to ask for f.bin, which shows it is past the list and at
    // work in the folder.
    while (server.Hits("/f.bin") == 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(server.Hits("/f.bin"), 1u);

    const ChildResult second =
        home.Run({"--list", server.Url("filelist.json"), "--dir", install.string()});
    EXPECT_EQ(second.exitCode, 2) << second.out << second.err;
    EXPECT_TRUE(Contains(second.err, LoadFormatString(106))) << second.err;
    EXPECT_TRUE(Contains(second.err, "Another run holds " + install.string())) << second.err;
    // Still one request: the second run fetched no file.
    EXPECT_EQ(server.Hits("/f.bin"), 1u);

    // Only now can the first run receive f.bin and finish.
    server.ReleaseHeld();
    const ChildResult done = first.Wait();
    EXPECT_EQ(done.exitCode, 0) << done.err;
    EXPECT_TRUE(ReadFileBytes(install / "f.bin") == file);
}

}  // namespace
