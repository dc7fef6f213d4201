// The piece check that runs while a file arrives (CPieceVerifier fed by CFileHasher) and the
// journal of the pieces it verified: what a journal vouches for, and every kind of journal
// that must not be trusted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "download/list/piece_map.h"
#include "download/storage/file_hasher.h"
#include "download/storage/install_dir.h"
#include "download/storage/piece_journal.h"
#include "download/storage/piece_verifier.h"
#include "support/sandbox.h"
#include "support/test_data.h"

namespace {

// Every size and offset below scales with this piece size, so kSize and the damaged positions
// follow it.
constexpr uint64_t kPiece = MIN_PIECE_SIZE;
// Six whole pieces and a short seventh.
constexpr uint64_t kSize = 6 * kPiece + 777;
// Six whole pieces plus the 777-byte tail of kSize make seven digests, which is what DigestsOf
// yields for kSize bytes.
constexpr size_t kPieces = 7;

// Cuts the bytes into kPiece slices from the start and hashes each one. The last slice is only as
// long as what is left, so kSize bytes give seven digests and an empty string gives none.
std::vector<PieceDigest> DigestsOf(const std::string& bytes) {
    std::vector<PieceDigest> digests;
    for (uint64_t at = 0; at < bytes.size(); at += kPiece) {
        digests.push_back(Sha256Digest(std::string_view(bytes).substr(at, kPiece)));
    }
    return digests;
}

// Feeds the file's bytes from piece first on through a hasher, as a download does.
struct VerifyResult {
    // True only when the hasher finished without failure or problem text, and AllMatch agrees with
    // whether any piece was found bad.
    bool ended = false;
    // What the verifier counts as verified once the hasher is done; pieces before first are
    // included, as the third-piece case shows.
    size_t verified = 0;
    std::vector<size_t> bad;
    // Each verified count passed to the report callback, in the order the calls came.
    std::vector<size_t> reports;
};
// The verifier is built for kSize and the given digests. The hasher, however, is fed the file from
// piece first up to the file's real size, so a longer or shorter file reaches the verifier as it
// is.
VerifyResult Verify(const std::filesystem::path& path, const std::vector<PieceDigest>& digests,
                    size_t first, uint64_t reportBytes) {
    VerifyResult result;
    CPieceVerifier verifier(kSize, kPiece, digests.data(), digests.size(), first, reportBytes,
                            [&](size_t verified) { result.reports.push_back(verified); });
    CFileHasher hasher;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const uint64_t size = std::filesystem::file_size(path);
    // The hasher starts reading at first * kPiece, the same piece the verifier was told to start
    // from.
    EXPECT_TRUE(hasher.Begin(fd, first * kPiece, size, nullptr, verifier));
    std::string none;
    // Either a failed finish or any problem text makes ended false, and that is what the longer
    // and shorter files expect.
    result.ended = !hasher.Finish(none).Failed() && none.empty();
    result.verified = verifier.Verified();
    result.bad = verifier.Bad();
    result.ended = result.ended && verifier.AllMatch() == result.bad.empty();
    return result;
}

TEST(PieceVerifier, FindsThePiecesThatMatchAsTheyArrive) {
    const std::string right = MakeBytes(kSize, 91);
    std::string damaged = right;
    // These flip one byte inside piece 3 and the very first byte of piece 5, so pieces 0 to 2
    // still match.
    damaged[3 * kPiece + 5] ^= 1;
    damaged[5 * kPiece] ^= 1;
    struct Case {
        const char* label;
        std::string bytes;
        size_t first;
        uint64_t reportBytes;
        bool ended;
        size_t verified;
        std::vector<size_t> bad;
        std::vector<size_t> reports;
    };
    // Reporting every two pieces' worth of bytes over seven intact pieces gives reports at 2, 4
    // and 6, and none for the seventh. With one extra byte every piece still matches, but the end
    // fails. With one byte missing the seventh piece never matches, and ten pieces' worth of bytes
    // is never reached.
    const Case cases[] = {
        {"intact, reported every two pieces", right, 0, 2 * kPiece, true, 7, {}, {2, 4, 6}},
        // The pieces before the first count from the start: the first report comes at once.
        {"intact, from the third piece", right, 2, 2 * kPiece, true, 7, {}, {3, 5, 7}},
        // The verified pieces stop at the first bad one: the journal vouches for none after.
        {"two damaged pieces", damaged, 0, kPiece, true, 3, {3, 5}, {1, 2, 3}},
        {"a longer file", right + "x", 0, kPiece, false, 7, {}, {1, 2, 3, 4, 5, 6, 7}},
        {"a shorter file", right.substr(0, kSize - 1), 0, 10 * kPiece, false, 6, {}, {}},
    };
    // Every case is checked against the digests of the intact bytes, so damage, extra bytes and
    // missing bytes all show against the same map.
    const std::vector<PieceDigest> digests = DigestsOf(right);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Sandbox box;
        box.Write("f", c.bytes);
        const VerifyResult result = Verify(box.Path() / "f", digests, c.first, c.reportBytes);
        EXPECT_EQ(result.ended, c.ended);
        EXPECT_EQ(result.verified, c.verified);
        EXPECT_EQ(result.bad, c.bad);
        EXPECT_EQ(result.reports, c.reports);
    }
}

// A journal written for a file on disk and read back under the same and under changed terms.
TEST(PieceJournal, VouchesOnlyForThisFileUnderThisMap) {
    const std::string right = MakeBytes(kSize, 92);
    const std::vector<PieceDigest> digests = DigestsOf(right);
    const std::string name = "data/big.pak";
    // The journal lives beside the file under a name derived from it; the next test shows it is
    // the name plus .qbpieces.
    const std::string journalName = CPieceJournal::NameFor(name);
    struct Case {
        const char* label;
        // Applied after four pieces were recorded; may change the file, journal or terms.
        std::function<void(Sandbox&, CPieceJournal::Pieces&, std::vector<PieceDigest>&, uint64_t&)>
            change;
        // How many pieces Read must still vouch for after the change; 0 means the journal is not
        // trusted at all.
        size_t vouched;
    };
    const Case cases[] = {
        {"as written", [](auto&, auto&, auto&, auto&) {}, 4},
        {"a later piece changed in the map",
         [](Sandbox&, CPieceJournal::Pieces&, std::vector<PieceDigest>& d, uint64_t&) {
             // Piece 5 lies past the four vouched pieces, so a changed digest there leaves the
             // journal's word intact.
             d[5][0] ^= 1;
         },
         4},
        {"a vouched piece changed in the map",
         [](Sandbox&, CPieceJournal::Pieces&, std::vector<PieceDigest>& d, uint64_t&) {
             // Piece 1 is among the vouched pieces, so the whole journal is refused, not just that
             // one piece.
             d[1][0] ^= 1;
         },
         0},
        {"another piece size",
         [](Sandbox&, CPieceJournal::Pieces& p, auto&, uint64_t&) { p.pieceSize *= 2; }, 0},
        {"another listed size",
         [](Sandbox&, CPieceJournal::Pieces& p, auto&, uint64_t&) { ++p.size; }, 0},
        {"fewer bytes on disk than vouched for",
         [](Sandbox&, auto&, auto&, uint64_t& available) { available = 4 * kPiece - 1; }, 0},
        {"the file replaced by another with the same bytes",
         [&](Sandbox& box, auto&, auto&, auto&) {
             // The new file has the same bytes in the same place, yet the journal vouches for
             // none. The journal is therefore tied to the file on disk, not only to its content.
             box.Write("install/new", box.Read("install/" + name));
             std::filesystem::rename(box.Path() / "install/new", box.Path() / "install" / name);
         },
         0},
        {"a torn journal",
         [&](Sandbox& box, auto&, auto&, auto&) {
             // A journal cut to 60 bytes must count as no journal rather than a partial one.
             std::filesystem::resize_file(box.Path() / "install" / journalName, 60);
         },
         0},
        {"a journal with a byte changed",
         [&](Sandbox& box, auto&, auto&, auto&) {
             std::string bytes = box.Read("install/" + journalName);
             bytes[50] ^= 1;
             box.Write("install/" + journalName, bytes);
         },
         0},
        {"no journal",
         [&](Sandbox& box, auto&, auto&, auto&) {
             std::filesystem::remove(box.Path() / "install" / journalName);
         },
         0},
        {"a link in the journal's place",
         [&](Sandbox& box, auto&, auto&, auto&) {
             // This moves the real journal out of the folder and links to it; a journal reached
             // through a link is not read.
             std::filesystem::rename(box.Path() / "install" / journalName, box.Path() / "j");
             std::filesystem::create_symlink(box.Path() / "j",
                                             box.Path() / "install" / journalName);
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Sandbox box;
        // Five of the seven pieces go on disk, which is enough for the four recorded below.
        box.Write("install/" + name, right.substr(0, 5 * kPiece));
        CInstallDir folder;
        ASSERT_EQ(folder.Open((box.Path() / "install").string()), 0);
        std::vector<PieceDigest> map = digests;
        // Listed size, piece size, digests and piece count; the cases alter each of the first
        // three.
        CPieceJournal::Pieces pieces{kSize, kPiece, map.data(), kPieces};
        int flushes = 0;
        {
            CPieceJournal journal(folder, name, folder.OpenBeneath(name, O_RDONLY), pieces,
                                  [&](int) { return ++flushes, 0; });
            journal.Record(3);
            journal.Record(4);
            journal.Record(2);  // says less than it already does: not written
        }
        // Three Record calls led to two flushes: only the two calls that raised the count flushed.
        EXPECT_EQ(flushes, 2);
        // This matches the 5 * kPiece bytes written above; one case lowers it below the four
        // vouched pieces.
        uint64_t available = 5 * kPiece;
        // The journal closed at the end of the block above, so each change lands on a finished
        // journal.
        c.change(box, pieces, map, available);
        pieces.digests = map.data();
        // Opening a fresh descriptor here is what lets the replaced-file case reach the new file.
        const int fd = folder.OpenBeneath(name, O_RDONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(CPieceJournal::Read(folder, name, fd, available, pieces), c.vouched);
        ::close(fd);
    }
}

// Nothing is recorded unless the data was flushed first; a removed journal vouches for none.
TEST(PieceJournal, RecordsOnlyAfterTheDataIsFlushedAndIsRemovedBeneathTheFolder) {
    const std::string right = MakeBytes(kSize, 93);
    const std::vector<PieceDigest> digests = DigestsOf(right);
    Sandbox box;
    const std::string name = "a/b/c.pak";
    box.Write("install/" + name, right);
    CInstallDir folder;
    ASSERT_EQ(folder.Open((box.Path() / "install").string()), 0);
    const CPieceJournal::Pieces pieces{kSize, kPiece, digests.data(), kPieces};
    auto vouched = [&] {
        const int fd = folder.OpenBeneath(name, O_RDONLY);
        // Passes kSize as available because the whole file is on disk, so only the journal limits
        // the answer.
        const size_t n = CPieceJournal::Read(folder, name, fd, kSize, pieces);
        ::close(fd);
        return n;
    };
    // The flush starts out failing with EIO, so the first Record sees a failed flush.
    int flushError = EIO;
    {
        CPieceJournal journal(folder, name, folder.OpenBeneath(name, O_RDONLY), pieces,
                              [&](int) { return flushError; });
        journal.Record(5);
        // A failed flush means nothing was written, even though the journal object is still open.
        EXPECT_EQ(vouched(), 0u);
        flushError = 0;
        // Repeating 5 is written this time, because the failed attempt left nothing recorded. The
        // lower count in the test above was dropped instead.
        journal.Record(5);
        EXPECT_EQ(vouched(), 5u);
    }
    CPieceJournal::Remove(folder, name);
    // Remove deletes the file named after the data file with .qbpieces appended, in the same
    // folder.
    EXPECT_FALSE(std::filesystem::exists(box.Path() / "install" / (name + ".qbpieces")));
    EXPECT_EQ(vouched(), 0u);
    CPieceJournal::Remove(folder, name);  // nothing there: no harm
    // A path that leaves the folder is refused with EXDEV, even though it leads back to the same
    // file, and that file stays on disk.
    EXPECT_EQ(folder.RemoveBeneath("../install/" + name), EXDEV);
    EXPECT_TRUE(std::filesystem::exists(box.Path() / "install" / name));
}

}  // namespace
