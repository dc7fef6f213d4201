/*
 * Tests the piece map, which holds a SHA-256 digest for each fixed-size piece of every listed
 * file, and the code built on it. MakeListWithMap builds a list of files f0, f1 and so on from
 * seeded bytes and writes their map. CPieceMap::Read must accept that map only when it fits its
 * list exactly, and it must keep what it held when it refuses one. Further tests hash a file once
 * for both its MD5 checksum and its piece digests, and parse piece-size text. They also read and
 * validate the list's three piece members through both document readers. The last test has
 * CheckPieces find bad pieces on one thread or many, and has PlanRepair group those pieces into
 * runs to fetch again.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "download/list/checksum.h"
#include "download/list/file_list.h"
#include "download/list/file_list_check.h"
#include "download/list/file_list_text.h"
#include "download/list/piece_map.h"
#include "download/storage/piece_check.h"
#include "support/sandbox.h"
#include "support/test_data.h"
#include "support/test_list.h"

namespace {

constexpr uint64_t kPiece = MIN_PIECE_SIZE;

// A list of files of the given sizes with pieces of kPiece, and its map.
struct ListWithMap {
    CFileList list;
    std::string map;
};

// File i gets bytes seeded with i + 1; the tests rebuild the same bytes from that seed to get the
// expected digests.
ListWithMap MakeListWithMap(const std::vector<uint64_t>& sizes) {
    std::vector<TestFile> files;
    for (size_t i = 0; i < sizes.size(); ++i) {
        files.push_back(
            {"f" + std::to_string(i), MakeBytes(sizes[i], static_cast<uint32_t>(i + 1))});
    }
    ListWithMap made;
    made.list = MakeList("http://127.0.0.1/game/", files);
    made.map = AddPieceMap(made.list, files, kPiece);
    return made;
}

TEST(PieceMap, Sha256TextIsTheStandardDigest) {
    // These are the standard SHA-256 test vectors for "abc" and for the empty string, written in
    // lower-case hex.
    EXPECT_EQ(Sha256Text("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(Sha256Text(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(PieceMap, ReadsWhatIsWrittenFileByFile) {
    // Empty, one byte, one short of a piece, exactly one, one past, three whole.
    const std::vector<uint64_t> sizes = {0, 1, kPiece - 1, kPiece, kPiece + 1, 3 * kPiece};
    const ListWithMap made = MakeListWithMap(sizes);
    // The expected length comes from the list alone and equals the written map, so a map's size
    // can be checked before its bytes are read.
    EXPECT_EQ(CPieceMap::ExpectedBytes(made.list), made.map.size());

    CPieceMap map;
    std::string problem;
    ASSERT_TRUE(map.Read(made.map, made.list, problem)) << problem;
    EXPECT_EQ(map.PieceSize(), kPiece);
    ASSERT_EQ(map.Files(), sizes.size());
    // Piece counts round up, and an empty file has none. Sizes of kPiece - 1 and kPiece both make
    // one piece, while kPiece + 1 makes two.
    const std::vector<size_t> pieces = {0, 1, 1, 1, 2, 3};
    for (size_t i = 0; i < sizes.size(); ++i) {
        ASSERT_EQ(map.Pieces(i), pieces[i]) << "file " << i;
        EXPECT_EQ(PieceCount(sizes[i], kPiece), pieces[i]) << "file " << i;
        const std::vector<PieceDigest> expected =
            PiecesOf(MakeBytes(sizes[i], static_cast<uint32_t>(i + 1)), kPiece);
        for (size_t p = 0; p < map.Pieces(i); ++p) {
            EXPECT_EQ(map.Digest(i, p), expected[p]) << "file " << i << " piece " << p;
        }
    }
}

TEST(PieceMap, RefusesAMapThatIsNotTheListsAndKeepsWhatItHeld) {
    const ListWithMap made = MakeListWithMap({1, kPiece + 1});
    struct Case {
        const char* what;
        void (*change)(std::string& map, CFileList& list);
        const char* problem;
    };
    // Files of 1 and kPiece + 1 bytes make one and two pieces, three digests in all. In "a piece
    // more", file 0 grows to kPiece + 1 bytes, so the list wants 2 + 2 = 4 digests, which is why
    // the problem says "in 4 of". Each case breaks one thing, and the problem text must name it.
    const Case cases[] = {
        {"another magic", [](std::string& m, CFileList&) { m[0] = 'X'; }, "not a piece map"},
        {"shorter than its header", [](std::string& m, CFileList&) { m.resize(20); },
         "not a piece map"},
        {"another format", [](std::string& m, CFileList&) { m[8] = 2; }, "format 2"},
        {"another piece size", [](std::string&, CFileList& l) { l.PieceSize = 2 * kPiece; },
         "pieces of 65536 bytes"},
        {"a file more in the list",
         [](std::string&, CFileList& l) {
             // Adds a third file that the two-file map does not cover.
             l.FileList.push_back({"more", 0, "D41D8CD98F00B204E9800998ECF8427E"});
             ++l.TotalCount;
         },
         "the list of 3 files"},
        {"a piece more in the list",
         [](std::string&, CFileList& l) { l.FileList[0].Size = kPiece + 1; }, "in 4 of"},
        {"cut short", [](std::string& m, CFileList&) { m.pop_back(); }, "bytes, not"},
        {"a byte past its end", [](std::string& m, CFileList&) { m.push_back('\0'); },
         "bytes, not"},
        {"a digest changed", [](std::string& m, CFileList&) { m[50] ^= 1; },
         "does not match its SHA-256"},
        {"no pieces in the list", [](std::string&, CFileList& l) { l.PieceSize = 0; },
         "names no pieces"},
    };
    for (const Case& c : cases) {
        std::string bytes = made.map;
        CFileList list = made.list;
        // Changes go to copies, so each case starts from the intact map and list.
        c.change(bytes, list);
        CPieceMap map;
        std::string problem;
        // The good map is read first, so the checks below can show that a refused read leaves the
        // earlier two files and their pieces in place.
        ASSERT_TRUE(map.Read(made.map, made.list, problem)) << problem;
        EXPECT_FALSE(map.Read(bytes, list, problem)) << c.what;
        EXPECT_NE(problem.find(c.problem), std::string::npos) << c.what << ": " << problem;
        EXPECT_EQ(map.Files(), 2u) << c.what;
        EXPECT_EQ(map.Pieces(1), 2u) << c.what;
    }
}

TEST(PieceMap, HashesAFileOnceForItsChecksumAndPieces) {
    Sandbox box;
    // The sizes cover an empty file, one shorter than a piece, exactly one piece, and three pieces
    // plus a tail.
    for (const uint64_t size : {uint64_t{0}, uint64_t{5}, kPiece, 3 * kPiece + 7}) {
        const std::string bytes = MakeBytes(size, 9);
        const auto path = box.Write("f" + std::to_string(size), bytes);
        std::string checksum;
        std::vector<PieceDigest> pieces;
        ASSERT_FALSE(HashFilePieces(path.string(), kPiece, checksum, pieces).Failed());
        // One pass must give the same checksum as Md5Hex and the same digests as PiecesOf over the
        // whole bytes.
        EXPECT_EQ(checksum, Md5Hex(bytes)) << size;
        EXPECT_EQ(pieces, PiecesOf(bytes, kPiece)) << size;
    }
    // Outputs start out non-empty so the failure case can show they are cleared rather than left
    // as they were.
    std::string checksum = "x";
    std::vector<PieceDigest> pieces(1);
    EXPECT_TRUE(HashFilePieces((box.Path() / "missing").string(), kPiece, checksum, pieces)
                    .Is(TransferError::Domain::System));
    EXPECT_TRUE(checksum.empty());
    EXPECT_TRUE(pieces.empty());
}

TEST(PieceMap, ParsesPieceSizesWithinTheirBounds) {
    // K and k multiply by 1024 and M by 1024 * 1024. 64K and 64M are taken, while 60K and 65M are
    // not. 65537 lies between those bounds yet is refused, and so are a unit of MB, a sign, a
    // leading space, empty text and a number too large for 64 bits.
    const struct {
        const char* text;
        uint64_t size;  // 0: refused
    } cases[] = {
        {"1M", 1024 * 1024},
        {"64K", 65536},
        {"64k", 65536},
        {"65536", 65536},
        {"64M", 64u << 20},
        {"4096K", 4u << 20},
        {"60K", 0},
        {"65M", 0},
        {"65537", 0},
        {"1G", 0},
        {"", 0},
        {"-1M", 0},
        {"1MB", 0},
        {" 1M", 0},
        {"99999999999999999999", 0},
    };
    for (const auto& c : cases) {
        // Size starts at 7 so each refusal can be seen to leave it untouched.
        uint64_t size = 7;
        EXPECT_EQ(ParsePieceSize(c.text, size), c.size != 0) << c.text;
        EXPECT_EQ(size, c.size != 0 ? c.size : 7) << c.text;
    }
}

// The members, as both readers of the served document take them and the check judges them.
TEST(PieceMap, ListMembersComeAsASetAndAreChecked) {
    const std::string sha(64, 'a');
    // The head and entry are the fixed parts of a one-file document; each case puts its piece
    // members between them.
    const std::string head = R"({"Version": "v", "URL": "http://h/", "TotalCount": 1, )";
    const std::string entry =
        R"("FileList": [{"Name": "a", "Size": 1, "CheckSum": "0CC175B9C0F1B6A831C399E269772661"}])";
    // Leaving out all three piece members is taken. A missing PieceMapSHA256 is named, and a
    // missing PieceSize shows as PieceSize 0. PieceSize 1000, a map name with .. and upper-case
    // hex are also refused by the check. A string PieceSize or an array PieceMap stops both
    // readers.
    const struct {
        std::string members;
        const char* problem;  // nullptr: taken; "": cannot be read at all
    } cases[] = {
        {"", nullptr},
        {R"("PieceSize": 1048576, "PieceMap": "filelist.pieces", "PieceMapSHA256": ")" + sha +
             R"(", )",
         nullptr},
        {R"("PieceSize": 1048576, "PieceMap": "filelist.pieces", )", "PieceMapSHA256"},
        {R"("PieceMap": "filelist.pieces", "PieceMapSHA256": ")" + sha + R"(", )", "PieceSize 0"},
        {R"("PieceSize": 1000, "PieceMap": "m", "PieceMapSHA256": ")" + sha + R"(", )",
         "PieceSize 1000"},
        {R"("PieceSize": 65536, "PieceMap": "../m", "PieceMapSHA256": ")" + sha + R"(", )",
         "unsafe name"},
        {R"("PieceSize": 65536, "PieceMap": "m", "PieceMapSHA256": ")" + std::string(64, 'A') +
             R"(", )",
         "lower-case hex"},
        {R"("PieceSize": "1M", "PieceMap": "m", "PieceMapSHA256": ")" + sha + R"(", )", ""},
        {R"("PieceSize": 65536, "PieceMap": ["m"], "PieceMapSHA256": ")" + sha + R"(", )", ""},
    };
    for (const auto& c : cases) {
        const std::string text = head + c.members + entry + "}";
        CFileList tree;
        CFileList events;
        std::string problem;
        const bool loaded = LoadFromJsonText(&tree, text.c_str());
        const bool read = ReadFileListDocument(text, events, nullptr, &problem);
        // A document is readable unless the case expects empty problem text, and both readers must
        // agree on that.
        const bool readable = c.problem == nullptr || *c.problem != '\0';
        EXPECT_EQ(loaded, readable) << text;
        ASSERT_EQ(read, readable) << text;
        if (!readable) {
            continue;
        }
        // Both readers must give the same values for the three members before the check judges the
        // events reading.
        EXPECT_EQ(events.PieceSize, tree.PieceSize) << text;
        EXPECT_EQ(events.PieceMap, tree.PieceMap) << text;
        EXPECT_EQ(events.PieceMapSHA256, tree.PieceMapSHA256) << text;
        const bool valid = ValidateFileList(events, &problem);
        EXPECT_EQ(valid, c.problem == nullptr) << text;
        if (!valid) {
            EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
        }
    }

    // A map too large for its bound is refused before it is fetched.
    CFileList huge = MakeListWithMap({1}).list;
    // A single file needing MAX_PIECE_MAP_BYTES / PIECE_DIGEST_BYTES pieces fills the bound with
    // digests alone.
    huge.FileList[0].Size = (MAX_PIECE_MAP_BYTES / PIECE_DIGEST_BYTES) * kPiece;
    std::string problem;
    // ExpectedBytes answers 0 for such a map, and validation then refuses the list before any
    // fetch.
    EXPECT_EQ(CPieceMap::ExpectedBytes(huge), 0u);
    EXPECT_FALSE(ValidateFileList(huge, &problem));
    EXPECT_NE(problem.find("piece map over"), std::string::npos) << problem;
}

// The same pieces are found good on one thread or several; pieces past the bytes on disk are
// missing, and the plan joins adjacent pieces to fetch into one run.
TEST(PieceCheck, FindsTheSamePiecesOnOneThreadOrMany) {
    Sandbox box;
    // Nine whole pieces and a 10-byte tail make ten pieces in all.
    const uint64_t size = 9 * kPiece + 10;
    const std::string right = MakeBytes(size, 5);
    const std::vector<PieceDigest> digests = PiecesOf(right, kPiece);
    std::string local = right;
    // These flip one byte in each of pieces 1, 2 and 6; offset 2 * kPiece is the first byte of
    // piece 2.
    local[kPiece + 7] ^= 1;
    local[2 * kPiece] ^= 1;
    local[6 * kPiece + 1] ^= 1;
    local.resize(8 * kPiece + 3);  // piece 8 is cut short, so it and 9 are missing
    const auto path = box.Write("f", local);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Pieces 1, 2 and 6 are damaged and 8 and 9 are short or absent; the other five match.
    const std::vector<bool> expected = {true, false, false, true,  true,
                                        true, false, true,  false, false};
    // Sixteen threads is more than the ten pieces, and the answer must not change.
    for (const int threads : {1, 3, 16}) {
        PieceCheck check;
        check.fd = fd;
        check.size = size;
        check.available = local.size();
        check.pieceSize = kPiece;
        check.digests = digests.data();
        check.pieces = digests.size();
        check.threads = threads;
        std::vector<bool> good;
        ASSERT_FALSE(CheckPieces(check, good).Failed()) << threads;
        EXPECT_EQ(good, expected) << threads;

        // Pieces vouched for by a journal are taken as they are, even a damaged one; the
        // count never reaches past the pieces on disk.
        check.trusted = 2;
        ASSERT_FALSE(CheckPieces(check, good).Failed()) << threads;
        EXPECT_EQ(good, (std::vector<bool>{true, true, false, true, true, true, false, true, false,
                                           false}))
            << threads;
        // Twelve is more than the ten pieces, yet only the eight whole pieces within 8 * kPiece +
        // 3 bytes are trusted, so eight come out good.
        check.trusted = 12;
        ASSERT_FALSE(CheckPieces(check, good).Failed()) << threads;
        EXPECT_EQ(std::count(good.begin(), good.end(), true), 8) << threads;
        check.trusted = 0;

        std::atomic<bool> running{false};
        // A running flag that reads false asks the check to stop, and it answers
        // STOPPED_BY_REQUEST.
        check.running = &running;
        EXPECT_EQ(CheckPieces(check, good), STOPPED_BY_REQUEST) << threads;
    }
    ::close(fd);

    // Plans from the untrusted result. Runs are inclusive index pairs of adjacent bad pieces: 1 to
    // 2, 6 alone, and 8 to 9.
    const PieceRepair plan = PlanRepair(expected, size, kPiece);
    EXPECT_EQ(plan.runs, (std::vector<std::pair<size_t, size_t>>{{1, 2}, {6, 6}, {8, 9}}));
    EXPECT_EQ(plan.pieces, 5u);
    // Pieces 1, 2, 6 and 8 are whole, which is 4 * kPiece, and piece 9 adds its 10-byte tail.
    EXPECT_EQ(plan.bytes, 4 * kPiece + 10);
}

}  // namespace
