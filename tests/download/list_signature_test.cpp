// Whether a signed list is taken: its trusted comment's timestamp and expiry against the clock
// and the newest list already taken, after the signature holds; where its signature is; and
// the trusted key file.
#include "download/signature/list_signature.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "support/sandbox.h"
#include "support/test_signer.h"

namespace {

constexpr int64_t kNow = 1'750'000'000;
constexpr int64_t kDay = 24 * 60 * 60;

TEST(ListSignature, TakesAListByItsSignedTimestampAndExpiry) {
    const TestSigner signer;
    const std::string list = "{\"Version\": \"2023.08.14.01\"}\n";
    struct Case {
        const char* label;
        std::string comment;
        std::optional<int64_t> newest;
        ListRefusal expected;
    };
    const std::string stamp = "timestamp:" + std::to_string(kNow - 60);
    const Case cases[] = {
        {"minisign's own comment", TrustedComment(kNow - 60), std::nullopt, ListRefusal::None},
        {"first from this address", stamp, std::nullopt, ListRefusal::None},
        {"the same list again", stamp, kNow - 60, ListRefusal::None},
        {"newer than the last", stamp, kNow - 3600, ListRefusal::None},
        {"older than the last", stamp, kNow - 59, ListRefusal::Older},
        {"expires later", stamp + " expires:" + std::to_string(kNow + 1), std::nullopt,
         ListRefusal::None},
        {"expires now", stamp + "\texpires:" + std::to_string(kNow), std::nullopt,
         ListRefusal::Expired},
        {"expired", "expires:" + std::to_string(kNow - 1) + " " + stamp, std::nullopt,
         ListRefusal::Expired},
        {"no timestamp", "file:filelist.json", std::nullopt, ListRefusal::Malformed},
        {"empty comment", "", std::nullopt, ListRefusal::Malformed},
        {"timestamp twice", stamp + " timestamp:" + std::to_string(kNow), std::nullopt,
         ListRefusal::Malformed},
        {"expires twice",
         stamp + " expires:" + std::to_string(kNow + 9) + " expires:" + std::to_string(kNow - 9),
         std::nullopt, ListRefusal::Malformed},
        {"signed timestamp", "timestamp:+1750000000", std::nullopt, ListRefusal::Malformed},
        {"negative timestamp", "timestamp:-1", std::nullopt, ListRefusal::Malformed},
        {"timestamp beyond 64 bits", "timestamp:99999999999999999999", std::nullopt,
         ListRefusal::Malformed},
        {"timestamp with a fraction", "timestamp:1750000000.5", std::nullopt,
         ListRefusal::Malformed},
        {"expiry not a number", stamp + " expires:never", std::nullopt, ListRefusal::Malformed},
        // A far-future timestamp would hold back every genuine list after it.
        {"a day ahead", "timestamp:" + std::to_string(kNow + kDay), std::nullopt,
         ListRefusal::None},
        {"more than a day ahead", "timestamp:" + std::to_string(kNow + kDay + 1), std::nullopt,
         ListRefusal::Ahead},
        {"ahead by years", "timestamp:" + std::to_string(kNow + 400 * kDay), kNow - 60,
         ListRefusal::Ahead},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const ListSignatureCheck check = CheckListSignature(list, signer.Sign(list, c.comment),
                                                            signer.PublicKey(), kNow, c.newest);
        EXPECT_EQ(check.refusal, c.expected) << check.reason;
        EXPECT_EQ(check.reason.empty(), c.expected == ListRefusal::None) << check.reason;
        if (c.expected == ListRefusal::None) {
            int64_t timestamp = 0;
            std::optional<int64_t> expires;
            ASSERT_TRUE(ParseTrustedComment(c.comment, timestamp, expires));
            EXPECT_EQ(check.timestamp, timestamp);
        }
    }
}

// The comment is believed only once the global signature holds: a forged comment that would
// pass the clock is refused as changed, not taken.
TEST(ListSignature, ChecksTheSignaturesBeforeReadingTheComment) {
    const TestSigner signer;
    const TestSigner other;
    const std::string list = "list";
    std::string forged = signer.Sign(list, "timestamp:" + std::to_string(kNow - 9 * kDay));
    forged.replace(forged.find("\ntrusted comment: ") + 18, 20,
                   "timestamp:" + std::to_string(kNow));
    const struct {
        const char* label;
        std::string signature;
        std::string list;
        ListRefusal expected;
        std::string reason;
    } cases[] = {
        {"comment changed", forged, list, ListRefusal::CommentChanged, "trusted comment"},
        {"list changed", signer.Sign(list, "no timestamp"), list + "!", ListRefusal::ListChanged,
         "not the one signed"},
        {"another key", other.Sign(list, TrustedComment(kNow)), list, ListRefusal::OtherKey,
         MinisignKeyIdText(other.KeyId())},
        {"not a signature", "<html>404</html>", list, ListRefusal::Malformed, "malformed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const ListSignatureCheck check =
            CheckListSignature(c.list, c.signature, signer.PublicKey(), kNow, kNow - 10 * kDay);
        EXPECT_EQ(check.refusal, c.expected);
        EXPECT_NE(check.reason.find(c.reason), std::string::npos) << check.reason;
    }
}

TEST(ListSignature, SitsBesideTheListBeforeAnyQuery) {
    EXPECT_EQ(ListSignatureUrl("http://h/filelist.json"), "http://h/filelist.json.minisig");
    EXPECT_EQ(ListSignatureUrl("https://h/l.json?v=2"), "https://h/l.json.minisig?v=2");
    EXPECT_EQ(ListSignatureUrl("http://h/l.json#top"), "http://h/l.json.minisig#top");
}

TEST(ListSignature, ReadsTheTrustedKeyFileWithinItsBound) {
    Sandbox box;
    const TestSigner signer;
    box.Write("good.pub", signer.PublicKeyFile());
    box.Write("long.pub", signer.PublicKeyFile() + std::string(5000, '\n'));
    box.Write("text.pub", "not a key\n");
    ASSERT_EQ(::mkfifo((box.Path() / "pipe.pub").c_str(), 0600), 0);
    MinisignPublicKey key;
    std::string problem;
    ASSERT_TRUE(ReadTrustedKeyFile((box.Path() / "good.pub").string(), key, problem)) << problem;
    EXPECT_EQ(key.keyId, signer.KeyId());
    const std::pair<const char*, const char*> refused[] = {
        {"missing.pub", "No such file"},
        {"long.pub", "longer than 4096"},
        {"text.pub", "2 lines"},
        // A pipe is never waited on.
        {"pipe.pub", "Invalid argument"},
        {"..", "Invalid argument"},
    };
    for (const auto& [name, reason] : refused) {
        SCOPED_TRACE(name);
        problem.clear();
        EXPECT_FALSE(ReadTrustedKeyFile((box.Path() / name).string(), key, problem));
        EXPECT_NE(problem.find(reason), std::string::npos) << problem;
    }
}

}  // namespace
