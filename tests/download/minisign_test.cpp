// minisign's key and signature files: what the tool writes is read, anything else is refused
// with a reason, and a signature holds only for the bytes, key and trusted comment it was
// made for. One test checks both ways against the real minisign tool.
#include "download/signature/minisign.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>

#include "support/child_process.h"
#include "support/sandbox.h"
#include "support/test_data.h"
#include "support/test_signer.h"

namespace fs = std::filesystem;

namespace {

// Line n (from 0) of text, without its end.
std::string LineOf(const std::string& text, int n) {
    std::istringstream in(text);
    std::string line;
    for (int i = 0; i <= n; ++i) {
        std::getline(in, line);
    }
    return line;
}

std::string ReplaceLine(const std::string& text, int n, const std::string& with) {
    std::istringstream in(text);
    std::string line;
    std::string out;
    for (int i = 0; std::getline(in, line); ++i) {
        out += (i == n ? with : line) + "\n";
    }
    return out;
}

// The base64 of "Ed" + id + key with the last digit changed so that the unused bits are set:
// the same bytes, spelt another way.
std::string NonCanonical(std::string line) {
    // 74 bytes end in one '=': the digit before it carries 2 unused bits.
    const size_t at = line.size() - 2;
    line[at] = line[at] == 'A' ? 'B' : static_cast<char>(line[at] ^ 1);
    return line;
}

struct TextCase {
    const char* label;
    std::function<std::string(const std::string& good)> make;
    bool accepted;
    const char* problem = "";  // a part of the reason given
};

TEST(MinisignKeyFile, ReadsTheToolsFormatAndRefusesAnythingElse) {
    const TestSigner signer;
    const std::string good = signer.PublicKeyFile();
    const TextCase cases[] = {
        {"as written", [](const std::string& g) { return g; }, true},
        {"CR LF line ends",
         [](const std::string& g) { return ReplaceLine(g, 0, LineOf(g, 0) + "\r"); }, true},
        {"no final line end", [](const std::string& g) { return g.substr(0, g.size() - 1); }, true},
        {"empty", [](const std::string&) { return std::string(); }, false, "empty"},
        {"key line alone", [](const std::string& g) { return LineOf(g, 1) + "\n"; }, false,
         "2 lines"},
        {"a third line", [](const std::string& g) { return g + "RWQ=\n"; }, false, "2 lines"},
        {"blank line between",
         [](const std::string& g) { return LineOf(g, 0) + "\n\n" + LineOf(g, 1) + "\n"; }, false,
         "empty line"},
        {"comment without its prefix",
         [](const std::string& g) { return ReplaceLine(g, 0, "comment: key"); }, false,
         "untrusted comment"},
        {"a byte short",
         [](const std::string& g) { return ReplaceLine(g, 1, LineOf(g, 1).substr(0, 55)); }, false,
         "42 bytes"},
        {"a space inside",
         [](const std::string& g) {
             std::string line = LineOf(g, 1);
             line[10] = ' ';
             return ReplaceLine(g, 1, line);
         },
         false, "42 bytes"},
        {"URL-safe alphabet",
         [](const std::string& g) {
             std::string line = LineOf(g, 1);
             line[20] = '-';
             return ReplaceLine(g, 1, line);
         },
         false, "42 bytes"},
        {"another algorithm",
         [](const std::string& g) {
             std::string raw = "EC" + std::string(40, 'k');
             return ReplaceLine(g, 1, Base64(raw.data(), raw.size()));
         },
         false, "not an Ed25519 key"},
        {"NUL in the comment",
         [](const std::string& g) {
             return ReplaceLine(g, 0, std::string("untrusted comment: a\0b", 22));
         },
         false, "control character"},
        {"over the size bound",
         [](const std::string& g) {
             return ReplaceLine(g, 0, "untrusted comment: " + std::string(5000, 'x'));
         },
         false, "longer than"},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.label);
        MinisignPublicKey key;
        std::string problem;
        ASSERT_EQ(ParseMinisignPublicKey(c.make(good), key, &problem), c.accepted) << problem;
        if (c.accepted) {
            EXPECT_EQ(key.keyId, signer.KeyId());
            EXPECT_EQ(key.key, signer.PublicKey().key);
        } else {
            EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
        }
    }
}

TEST(MinisignSignatureFile, ReadsTheToolsFormatAndRefusesAnythingElse) {
    const TestSigner signer;
    const std::string good = signer.Sign("list", "timestamp:1700000000\tfile:filelist.json");
    const TextCase cases[] = {
        {"as written", [](const std::string& g) { return g; }, true},
        {"CR LF line ends",
         [](const std::string& g) {
             std::string out;
             for (int i = 0; i < 4; ++i) {
                 out += LineOf(g, i) + "\r\n";
             }
             return out;
         },
         true},
        {"no final line end", [](const std::string& g) { return g.substr(0, g.size() - 1); }, true},
        {"empty (a server's empty answer)", [](const std::string&) { return std::string(); }, false,
         "empty"},
        {"three lines",
         [](const std::string& g) { return g.substr(0, g.rfind('\n', g.size() - 2) + 1); }, false,
         "4 lines"},
        {"a fifth line", [](const std::string& g) { return g + "more\n"; }, false, "4 lines"},
        {"no trusted comment prefix",
         [](const std::string& g) { return ReplaceLine(g, 2, "timestamp:1700000000"); }, false,
         "trusted comment"},
        {"signature line cut",
         [](const std::string& g) { return ReplaceLine(g, 1, LineOf(g, 1).substr(0, 96)); }, false,
         "74 bytes"},
        {"signature spelt with unused bits set",
         [](const std::string& g) { return ReplaceLine(g, 1, NonCanonical(LineOf(g, 1))); }, false,
         "74 bytes"},
        {"padding inside the line",
         [](const std::string& g) {
             std::string line = LineOf(g, 1);
             line[40] = '=';
             return ReplaceLine(g, 1, line);
         },
         false, "74 bytes"},
        {"global signature cut",
         [](const std::string& g) { return ReplaceLine(g, 3, LineOf(g, 3).substr(0, 84)); }, false,
         "64 bytes"},
        {"another algorithm",
         [](const std::string& g) {
             std::string raw = "EX" + std::string(72, 's');
             return ReplaceLine(g, 1, Base64(raw.data(), raw.size()));
         },
         false, "not an Ed25519 signature"},
        {"control character in the trusted comment",
         [](const std::string& g) { return ReplaceLine(g, 2, "trusted comment: a\x1b[2Jb"); },
         false, "control character"},
        {"endless comment",
         [](const std::string& g) {
             return ReplaceLine(g, 0, "untrusted comment: " + std::string(4096, 'x'));
         },
         false, "longer than"},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.label);
        MinisignSignature signature;
        std::string problem;
        ASSERT_EQ(ParseMinisignSignature(c.make(good), signature, &problem), c.accepted) << problem;
        if (c.accepted) {
            EXPECT_TRUE(signature.prehashed);
            EXPECT_EQ(signature.keyId, signer.KeyId());
            EXPECT_EQ(signature.trustedComment, "timestamp:1700000000\tfile:filelist.json");
        } else {
            EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
        }
    }
}

TEST(Minisign, ASignatureHoldsOnlyForItsBytesKeyAndComment) {
    const TestSigner signer;
    const std::string list = MakeBytes(3000, 9);
    const std::string comment = "timestamp:1700000000";
    const TestSigner impostor(signer.KeyId());  // another key that claims the trusted key's id
    const TestSigner other;
    struct Case {
        const char* label;
        std::string signature;
        std::string data;
        MinisignCheck expected;
    };
    std::string flipped = list;
    flipped[1500] ^= 0x01;
    const std::string otherComment = signer.Sign(list, "timestamp:1900000000");
    const std::string swapped =
        ReplaceLine(signer.Sign(list, comment), 2, "trusted comment: timestamp:1900000000");
    const Case cases[] = {
        {"prehashed", signer.Sign(list, comment), list, MinisignCheck::Valid},
        {"legacy", signer.Sign(list, comment, true), list, MinisignCheck::Valid},
        {"empty list", signer.Sign("", comment), "", MinisignCheck::Valid},
        {"one bit changed", signer.Sign(list, comment), flipped, MinisignCheck::DataChanged},
        {"legacy, one bit changed", signer.Sign(list, comment, true), flipped,
         MinisignCheck::DataChanged},
        {"one byte more", signer.Sign(list, comment), list + "\n", MinisignCheck::DataChanged},
        {"cut short", signer.Sign(list, comment), list.substr(0, 2999), MinisignCheck::DataChanged},
        {"another key", other.Sign(list, comment), list, MinisignCheck::OtherKey},
        {"another key with the trusted id", impostor.Sign(list, comment), list,
         MinisignCheck::DataChanged},
        {"trusted comment changed", swapped, list, MinisignCheck::CommentChanged},
        {"global signature of another comment",
         ReplaceLine(signer.Sign(list, comment), 3, LineOf(otherComment, 3)), list,
         MinisignCheck::CommentChanged},
    };
    const MinisignPublicKey key = signer.PublicKey();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        MinisignSignature signature;
        ASSERT_TRUE(ParseMinisignSignature(c.signature, signature));
        EXPECT_EQ(VerifyMinisign(key, signature, c.data), c.expected);
    }
}

TEST(Minisign, PrintsTheKeyIdAsTheToolDoes) {
    const struct {
        MinisignKeyId id;
        const char* text;
    } cases[] = {
        {{0x59, 0x22, 0xC4, 0x47, 0x68, 0xA5, 0xD1, 0xB8}, "B8D1A56847C42259"},
        // One key in sixteen has a leading zero, which the tool leaves out.
        {{0xFA, 0xA0, 0xD7, 0x9E, 0xFE, 0xFF, 0xBF, 0x0A}, "ABFFFFE9ED7A0FA"},
        {{0, 0, 0, 0, 0, 0, 0, 0}, "0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MinisignKeyIdText(c.id), c.text);
    }
}

std::string FindTool(const char* name) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        const fs::path candidate = fs::path(folder) / name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
    }
    return {};
}

// The real tool's files are read and checked here, and the test signer's files pass the real
// tool's check, so the other tests' signatures are minisign's.
TEST(Minisign, AgreesWithTheMinisignTool) {
    const std::string tool = FindTool("minisign");
    if (tool.empty()) {
        GTEST_SKIP() << "minisign is not installed (scripts/setup installs it)";
    }
    Sandbox box;
    const fs::path dir = box.Path();
    const std::string list = MakeBytes(5000, 3);
    box.Write("filelist.json", list);
    const auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), tool);
        ChildOptions options;
        options.args = args;
        options.outFile = dir / "out";
        options.errFile = dir / "err";
        ChildProcess child(options);
        return child.Wait();
    };
    const std::string pub = (dir / "key.pub").string();
    const std::string sec = (dir / "key.sec").string();
    ASSERT_EQ(run({"-G", "-W", "-p", pub, "-s", sec}).exitCode, 0);
    const std::string comment = "timestamp:1700000000\texpires:1900000000";
    ChildResult signedByTool =
        run({"-S", "-s", sec, "-m", (dir / "filelist.json").string(), "-t", comment});
    ASSERT_EQ(signedByTool.exitCode, 0) << signedByTool.err;

    MinisignPublicKey key;
    std::string problem;
    ASSERT_TRUE(ParseMinisignPublicKey(box.Read("key.pub"), key, &problem)) << problem;
    MinisignSignature signature;
    ASSERT_TRUE(ParseMinisignSignature(box.Read("filelist.json.minisig"), signature, &problem))
        << problem;
    EXPECT_TRUE(signature.prehashed);
    EXPECT_EQ(signature.trustedComment, comment);
    EXPECT_EQ(VerifyMinisign(key, signature, list), MinisignCheck::Valid);
    EXPECT_EQ(VerifyMinisign(key, signature, list + " "), MinisignCheck::DataChanged);
    EXPECT_NE(box.Read("key.pub").find(MinisignKeyIdText(key.keyId)), std::string::npos);

    const TestSigner signer;
    box.Write("test.pub", signer.PublicKeyFile());
    for (const bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "prehashed");
        box.Write("filelist.json.minisig", signer.Sign(list, comment, legacy));
        const ChildResult verified =
            run({"-V", "-p", (dir / "test.pub").string(), "-m", (dir / "filelist.json").string()});
        EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err;
        box.Write("filelist.json", list + "x");
        EXPECT_NE(
            run({"-V", "-p", (dir / "test.pub").string(), "-m", (dir / "filelist.json").string()})
                .exitCode,
            0);
        box.Write("filelist.json", list);
    }
}

}  // namespace
