// quellbridger-cli killed with SIGKILL at random moments, again and again, across a download
// of a small corpus served at a trickle: no kill may leave a file larger than listed or
// holding wrong bytes, the run that is finally let be completes every file, and the log holds
// only whole lines.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "download/list/piece_map.h"
#include "faults/faults_support.h"
#include "support/fault_server.h"
#include "support/test_data.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace faults;

namespace {

constexpr int kKills = 15;
constexpr uint32_t kSeed = 20240517;

TEST(CrashRecovery, KilledAtRandomMomentsTheDownloadStillEndsComplete) {
    const Corpus corpus{
        {"QXLauncher.exe", MakeBytes(30000, 61)},
        // Large enough to be hashed while it arrives.
        {"data/big.pak", MakeBytes(6 * 1024 * 1024 + 12345, 62)},
        {"data/maps/m1.map", MakeBytes(400000, 63)},
        {"readme.txt", MakeBytes(2000, 64)},
        {"empty.txt", ""},
    };
    FaultServer server;
    // About four and a half seconds of transfer in all, so the kills land inside it.
    ServeCorpus(server, corpus, [](FaultRoute& r) { r.trickleBytesPerSecond = 1500000; });
    FaultRoute listRoute;
    listRoute.body = ListDocument(MakeList(server.BaseUrl(), corpus));
    server.SetRoute("/filelist.json", listRoute);

    CliHome home;
    const fs::path install = home.Root() / "install";
    const std::vector<std::string> args{"--quiet", "--list", server.Url("filelist.json"), "--dir",
                                        install.string()};
    std::mt19937 random(kSeed);
    std::uniform_int_distribution<int> delayMs(40, 400);
    SCOPED_TRACE("seed " + std::to_string(kSeed));

    int killedRunning = 0;
    int killedInBigFile = 0;
    for (int kill = 0; kill < kKills; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        ChildProcess child(home.Options(args));
        ASSERT_TRUE(child.Started());
        // Until the moment comes, no file may ever be seen larger than listed.
        const auto moment = Clock::now() + std::chrono::milliseconds(delayMs(random));
        while (Clock::now() < moment && child.Running()) {
            for (const CorpusFile& file : corpus) {
                ASSERT_LE(FileSize(install / file.name), file.bytes.size()) << file.name;
            }
            std::this_thread::sleep_for(2ms);
        }
        const bool running = child.Running();
        child.Signal(SIGKILL);
        const ChildResult result = child.Wait(5s);
        if (running) {
            EXPECT_EQ(result.signal, SIGKILL) << result.err;
            ++killedRunning;
        } else {
            EXPECT_EQ(result.exitCode, 0) << result.err;
        }
        const uint64_t big = FileSize(install / "data/big.pak");
        if (running && big > 0 && big < corpus[1].bytes.size()) {
            ++killedInBigFile;
        }
        // What a killed run leaves is always the first bytes of each file, never more.
        EXPECT_EQ(CheckPrefixes(install, corpus), "");
    }
    EXPECT_GE(killedRunning, kKills - 3);
    EXPECT_GE(killedInBigFile, 1);

    const ChildResult last = home.Run(args);
    EXPECT_EQ(last.exitCode, 0) << last.err;
    EXPECT_EQ(CheckComplete(install, corpus), "");

    // Each line went out in one write: a kill never tore one.
    bool torn = false;
    const std::vector<std::string> lines = home.LogLines(&torn);
    EXPECT_FALSE(torn);
    int starts = 0;
    for (const std::string& line : lines) {
        EXPECT_TRUE(IsWholeLogLine(line)) << "\"" << line << "\"";
        if (line.find("] [INFO] log initialize success ") != std::string::npos) {
            ++starts;
        }
    }
    // Every run that got as far as its log wrote the first line; the last run always did.
    EXPECT_GE(starts, 1);
    EXPECT_LE(starts, kKills + 1);
}

// Killed again and again while it mends a file by its pieces: the file keeps its size, every
// piece is either the damaged one it was or the right one, never anything else, the pieces
// already mended stay mended, and the run let be asks only for the pieces still wrong.
TEST(CrashRecovery, KilledWhileMendingByPiecesKeepsEveryPieceItFetched) {
    constexpr uint64_t kPiece = MIN_PIECE_SIZE;
    constexpr size_t kPieces = 24;
    const std::string right = MakeBytes(kPieces * kPiece, 71);
    std::string damaged = right;
    for (size_t piece = 0; piece < kPieces; piece += 2) {
        damaged[piece * kPiece + 99] ^= 0x42;
    }
    FaultServer server;
    // A piece about every 100 ms: the kills land between and inside pieces.
    ServeCorpusWithPieces(server, {{"data/big.pak", right}}, kPiece,
                          [](FaultRoute& r) { r.trickleBytesPerSecond = 640000; });

    CliHome home;
    const fs::path install = home.Root() / "install";
    WriteFile(install / "data/big.pak", damaged);
    const std::vector<std::string> args{"--quiet", "--list", server.Url("filelist.json"), "--dir",
                                        install.string()};
    std::mt19937 random(kSeed);
    std::uniform_int_distribution<int> delayMs(50, 300);
    SCOPED_TRACE("seed " + std::to_string(kSeed));
    size_t mended = 0;
    for (int kill = 0; kill < 6; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        ChildProcess child(home.Options(args));
        ASSERT_TRUE(child.Started());
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(random)));
        child.Signal(SIGKILL);
        child.Wait(5s);
        const std::string now = ReadFileBytes(install / "data/big.pak");
        ASSERT_EQ(now.size(), right.size());
        size_t good = 0;
        for (size_t piece = 0; piece < kPieces; ++piece) {
            const std::string_view was = std::string_view(damaged).substr(piece * kPiece, kPiece);
            const std::string_view is = std::string_view(now).substr(piece * kPiece, kPiece);
            const std::string_view should = std::string_view(right).substr(piece * kPiece, kPiece);
            EXPECT_TRUE(is == should || is == was) << "piece " << piece;
            good += is == should ? 1 : 0;
        }
        EXPECT_GE(good, mended);
        mended = good;
    }
    const size_t wrong = kPieces - mended;
    const size_t before = server.Requests().size();
    const ChildResult last = home.Run(args);
    EXPECT_EQ(last.exitCode, 0) << last.err;
    EXPECT_TRUE(ReadFileBytes(install / "data/big.pak") == right);
    const std::vector<FaultRequest> requests = server.Requests();
    const size_t asked = static_cast<size_t>(
        std::count_if(requests.begin() + static_cast<std::ptrdiff_t>(before), requests.end(),
                      [](const FaultRequest& r) { return r.path == "/data/big.pak"; }));
    EXPECT_EQ(asked, wrong);  // every wrong piece has right ones beside it: a range each
}

// Killed while a file with pieces arrives: the pieces verified before the kill are in the
// journal, so the next run hashes only what came after them and asks only for the rest.
TEST(CrashRecovery, KilledWhileDownloadingWithPiecesKeepsWhatWasVerified) {
    constexpr uint64_t kPiece = MIN_PIECE_SIZE;
    const std::string right = MakeBytes(8 * 1024 * 1024 + 300, 72);
    FaultServer server;
    // The first answer holds still once 5 MiB are out, so the kill lands in the file's middle
    // however long a busy machine takes to hash the pieces before it (a resumed answer is
    // shorter and never stalls).
    ServeCorpusWithPieces(server, {{"data/big.pak", right}}, kPiece, [](FaultRoute& r) {
        r.trickleBytesPerSecond = 2000000;
        r.stallAfterBytes = 5 * 1024 * 1024;
        r.stallMs = 60000;
    });
    CliHome home;
    const fs::path install = home.Root() / "install";
    const fs::path file = install / "data/big.pak";
    const std::vector<std::string> args{"--quiet", "--list", server.Url("filelist.json"), "--dir",
                                        install.string()};
    ChildProcess child(home.Options(args));
    ASSERT_TRUE(child.Started());
    // Killed once half the file is in and the journal vouches for some of it; the pieces are
    // hashed on cores nothing else wants, so on a busy machine that may take a while.
    const auto limit = Clock::now() + 20s;
    while ((FileSize(file) < 4 * 1024 * 1024 || !fs::exists(install / "data/big.pak.qbpieces")) &&
           Clock::now() < limit && child.Running()) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(child.Running());
    child.Signal(SIGKILL);
    child.Wait(5s);
    const uint64_t held = FileSize(file);
    ASSERT_GT(held, 0u);
    ASSERT_LT(held, right.size());

    const size_t before = server.Requests().size();
    const ChildResult last = home.Run(args);
    EXPECT_EQ(last.exitCode, 0) << last.err;
    EXPECT_TRUE(ReadFileBytes(file) == right);
    EXPECT_FALSE(fs::exists(install / "data/big.pak.qbpieces"));
    size_t vouched = 0;
    bool torn = false;
    for (const std::string& line : home.LogLines(&torn)) {
        const std::string mark = "[INFO] file pieces verified before - ";
        if (const size_t at = line.find(mark); at != std::string::npos) {
            vouched = std::stoul(line.substr(at + mark.size()));
        }
    }
    EXPECT_GT(vouched, 0u);
    EXPECT_LE(vouched * kPiece, held);
    std::vector<std::string> asked;
    const std::vector<FaultRequest> requests = server.Requests();
    for (size_t i = before; i < requests.size(); ++i) {
        if (requests[i].path == "/data/big.pak") {
            asked.push_back(requests[i].Header("Range"));
        }
    }
    EXPECT_EQ(asked, std::vector<std::string>{"bytes=" + std::to_string(held) + "-"});
}

}  // namespace
