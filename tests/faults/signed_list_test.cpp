// Signed lists, end to end: quellbridger-cli with a trusted key fetches the list and its
// .minisig from the fault server. Each refusal ends with exit 2 and the reason before the
// install folder is made or a game file is asked for; a list taken is recorded, and one signed
// before it is refused from then on.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "download/signature/minisign.h"
#include "faults/faults_support.h"
#include "platform/string_table.h"
#include "support/fault_server.h"
#include "support/test_data.h"
#include "support/test_signer.h"

namespace fs = std::filesystem;
using namespace faults;

namespace {

// Both files are served and listed by every test here, built once on first call, so every list in
// this file names the same bytes.
const Corpus& Files() {
    static const Corpus corpus{
        {"QXLauncher.exe", MakeBytes(2000, 71)},
        {"data/x.bin", MakeBytes(5000, 72)},
    };
    return corpus;
}

// These are wall-clock seconds, the unit of the timestamps in trusted comments and in the
// signed-lists record. Cases count back from it: Now() - 7200 is two hours earlier.
int64_t Now() {
    return static_cast<int64_t>(std::time(nullptr));
}

// What one case serves and trusts.
struct Served {
    std::string list;      // the list as served
    FaultRoute signature;  // the .minisig route
    // When false, no route is set for the .minisig path at all, so NoSignature tests a missing
    // signature rather than an empty one.
    bool signatureRoute = true;
};

// These are references to the test's locals, valid only while serve runs inside the test body, so
// a case must copy whatever it puts into Served.
struct Keys {
    const TestSigner& trusted;
    const TestSigner& other;
    const std::string& list;     // the genuine list
    const std::string& earlier;  // another genuine list, of other files
};

struct RefusalCase {
    const char* id;
    std::function<Served(const Keys&)> serve;
    std::string why;  // in standard error and in the log's refusal line
    // When set, a signed-lists record for this key and URL is written before the run, this many
    // seconds before now. OlderThanTheListTaken records 3600 against a signature made 7200 seconds
    // back, so the served list is older than the recorded one.
    std::optional<int64_t> accepted = std::nullopt;  // taken before, seconds before now
    // The public key file is left unwritten. The test then expects no request at all, and a log
    // line of the unusable-key kind instead of the refusal kind.
    bool keyFileMissing = false;
};

// gtest picks up this overload, so failure messages show a parameter by its id.
void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.id;
}

FaultRoute Body(std::string body) {
    FaultRoute route;
    route.body = std::move(body);
    return route;
}

// This serves the genuine list with the trusted key's signature of that same list, so only the
// trusted comment, with its time and any expiry, can decide the outcome.
Served Signed(const Keys& k, const std::string& comment) {
    return {k.list, Body(k.trusted.Sign(k.list, comment))};
}

std::vector<RefusalCase> Cases() {
    return {
        {"ChangedAfterSigning",
         [](const Keys& k) {
             std::string changed = k.list;
             // 14 is the length of "QXLauncher.exe", so the list keeps its size but no longer
             // matches the text that was signed.
             changed.replace(changed.find("QXLauncher.exe"), 14, "QXLauncher.bat");
             return Served{changed, Body(k.trusted.Sign(k.list, TrustedComment(Now())))};
         },
         "the list is not the one signed"},
        // A genuine signature of another genuine list does not cover this one.
        {"MixAndMatch",
         [](const Keys& k) {
             // The signature is valid and by the trusted key, but over the earlier list's text,
             // not the one served.
             return Served{k.list, Body(k.trusted.Sign(k.earlier, TrustedComment(Now())))};
         },
         "the list is not the one signed"},
        {"NoSignature",
         [](const Keys& k) {
             return Served{k.list, {}, false};
         },
         "no signature at"},
        {"EmptySignature",
         [](const Keys& k) {
             return Served{k.list, Body("")};
         },
         "is empty"},
        {"SignatureOfAnotherKey",
         [](const Keys& k) {
             return Served{k.list, Body(k.other.Sign(k.list, TrustedComment(Now())))};
         },
         "not by the trusted key"},
        {"MalformedSignature",
         [](const Keys& k) {
             std::string signature = k.trusted.Sign(k.list, TrustedComment(Now()));
             // A newline is inserted right after the one before "trusted", adding an empty line
             // inside the signature file while its key and signature bytes stay the same.
             signature.insert(signature.find("\ntrusted") + 1, "\n");
             return Served{k.list, Body(signature)};
         },
         "malformed signature"},
        {"Expired",
         [](const Keys& k) {
             // This was signed two hours ago with an expiry one minute in the past, so only the
             // expiry check can refuse it.
             return Signed(k,
                           TrustedComment(Now() - 7200, " expires:" + std::to_string(Now() - 60)));
         },
         "the signature expired"},
        {"OlderThanTheListTaken",
         [](const Keys& k) { return Signed(k, TrustedComment(Now() - 7200)); },
         "before the one accepted", 3600},
        // An endless or oversized answer is cut at a few KiB.
        {"EndlessSignature",
         [](const Keys& k) {
             // The body begins like a signature file and never ends; the reason expected for it is
             // the text "(63)".
             FaultRoute route = Body("untrusted comment: ");
             route.endless = true;
             return Served{k.list, route};
         },
         "(63)"},
        {"SignatureOverTheBound",
         [](const Keys& k) {
             // This is one byte over MAX_MINISIGN_FILE_BYTES and sent chunked, so no length is
             // announced up front and the client has to stop while reading.
             FaultRoute route = Body(std::string(MAX_MINISIGN_FILE_BYTES + 1, 'A'));
             route.length = FaultRoute::Length::Chunked;
             return Served{k.list, route};
         },
         "(63)"},
        {"TrustedKeyMissing", [](const Keys& k) { return Signed(k, TrustedComment(Now())); },
         "No such file", std::nullopt, true},
    };
}

class SignedListRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(SignedListRefusal, EndsBeforeTheFolderIsMadeOrAFileAskedFor) {
    const RefusalCase& c = GetParam();
    CliHome home;
    const fs::path& root = home.Root();
    const fs::path install = root / "install";
    const TestSigner trusted;
    const TestSigner other;
    FaultServer server;
    ServeCorpus(server, Files());
    const std::string list = ListDocument(MakeList(server.BaseUrl(), Files()));
    const std::string earlier =
        ListDocument(MakeList(server.BaseUrl(), {{"QXLauncher.exe", MakeBytes(10, 1)}}));
    // serve is called only here, while the signers and both list texts that Keys refers to are
    // alive.
    const Served served = c.serve(Keys{trusted, other, list, earlier});
    server.SetRoute("/filelist.json", Body(served.list));
    if (served.signatureRoute) {
        server.SetRoute("/filelist.json.minisig", served.signature);
    }
    const std::string url = server.Url("filelist.json");
    const std::string keyId = MinisignKeyIdText(trusted.KeyId());
    const fs::path keyFile = root / "trusted.pub";
    if (!c.keyFileMissing) {
        WriteFile(keyFile, trusted.PublicKeyFile());
    }
    const fs::path history = home.LogFolder() / "signed-lists";
    if (c.accepted) {
        // The record line is the key id, the seconds, and the URL, the same layout as
        // SignedList::Line.
        WriteFile(history, keyId + " " + std::to_string(Now() - *c.accepted) + " " + url + "\n");
    }
    const std::string historyBefore = ReadFileBytes(history);
    // The tree of the root, leaving out "state" and "scratch", is compared after the run to show
    // that a refusal adds or changes nothing else there.
    const auto before = Tree(root, {"state", "scratch"});

    const ChildResult result =
        home.Run({"--list", url, "--dir", install.string(), "--trusted-key", keyFile.string()});
    EXPECT_EQ(result.exitCode, 2) << result.out << result.err;
    // Standard error must hold both the general message from string 134 and this case's own
    // reason.
    EXPECT_NE(result.err.find(LoadFormatString(134)), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(c.why), std::string::npos) << result.err;
    EXPECT_EQ(result.out.find("All "), std::string::npos) << result.out;

    EXPECT_FALSE(fs::exists(install));
    EXPECT_EQ(Tree(root, {"state", "scratch"}), before);
    EXPECT_EQ(ReadFileBytes(history), historyBefore);
    // Only the list and its signature may appear among the requests, so no listed file was asked
    // for.
    for (const FaultRequest& request : server.Requests()) {
        EXPECT_TRUE(request.path == "/filelist.json" || request.path == "/filelist.json.minisig")
            << request.path;
    }
    if (c.keyFileMissing) {
        EXPECT_TRUE(server.Requests().empty());
    }
    bool torn = false;
    const std::vector<std::string> lines = home.LogLines(&torn);
    bool logged = false;
    for (const std::string& line : lines) {
        // The prefix and the reason must be on the same log line, so one line that has just one of
        // them does not count.
        logged = logged || (line.find(c.keyFileMissing ? "trusted key is unusable - "
                                                       : "file list signature is refused - ") !=
                                std::string::npos &&
                            line.find(c.why) != std::string::npos);
    }
    EXPECT_TRUE(logged) << testing::PrintToString(lines);
}

// Test names come from the ids, so each id must be unique and a valid gtest name.
INSTANTIATE_TEST_SUITE_P(Cases, SignedListRefusal, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<RefusalCase>& info) {
                             return std::string(info.param.id);
                         });

class SignedList : public testing::Test {
protected:
    // The list and its route are fixed here. The signature route is set on each run by
    // RunSignedAt, replacing the previous one.
    SignedList() {
        ServeCorpus(m_server, Files());
        m_list = ListDocument(MakeList(m_server.BaseUrl(), Files()));
        m_server.SetRoute("/filelist.json", Body(m_list));
        WriteFile(m_keyFile, m_signer.PublicKeyFile());
    }

    ChildResult RunSignedAt(int64_t timestamp) {
        m_server.SetRoute("/filelist.json.minisig",
                          Body(m_signer.Sign(m_list, TrustedComment(timestamp))));
        return m_home.Run({"--list", m_server.Url("filelist.json"), "--dir", m_install.string(),
                           "--trusted-key", m_keyFile.string()});
    }

    std::string Recorded() const { return ReadFileBytes(m_home.LogFolder() / "signed-lists"); }

    // This is the one record line expected. Recorded() being equal to it shows that the file holds
    // only the latest accepted entry.
    std::string Line(int64_t timestamp) const {
        return MinisignKeyIdText(m_signer.KeyId()) + " " + std::to_string(timestamp) + " " +
               m_server.Url("filelist.json") + "\n";
    }

    CliHome m_home;
    FaultServer m_server;
    TestSigner m_signer;
    std::string m_list;
    // Members are built in declaration order, so m_home already exists when these paths call
    // Root().
    fs::path m_install = m_home.Root() / "install";
    fs::path m_keyFile = m_home.Root() / "trusted.pub";
};

TEST_F(SignedList, IsInstalledRecordedAndNotTakenBackToAnOlderOne) {
    // Accepted at first, then an older signature is refused with the record unchanged. Signing
    // again at the same time is accepted, and a newer one replaces the record.
    const int64_t first = Now() - 1000;
    ChildResult result = RunSignedAt(first);
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_EQ(CheckComplete(m_install, Files()), "");
    EXPECT_EQ(Recorded(), Line(first));

    // A replay of the list as signed earlier.
    result = RunSignedAt(first - 1);
    EXPECT_EQ(result.exitCode, 2) << result.out << result.err;
    EXPECT_NE(result.err.find("before the one accepted"), std::string::npos) << result.err;
    EXPECT_EQ(Recorded(), Line(first));

    // The same list again, then a newer one.
    result = RunSignedAt(first);
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    result = RunSignedAt(first + 10);
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_EQ(Recorded(), Line(first + 10));
    size_t asked = 0;
    for (const FaultRequest& request : m_server.Requests()) {
        asked += request.path == "/filelist.json.minisig" ? 1 : 0;
    }
    // All four runs, the refused one included, fetched the signature once each.
    EXPECT_EQ(asked, 4u);
}

// Without --trusted-key the list is taken unsigned: the signature is never asked for and no
// signed-lists record is written.
TEST_F(SignedList, WithoutAKeyNoSignatureIsAskedFor) {
    const ChildResult result =
        m_home.Run({"--list", m_server.Url("filelist.json"), "--dir", m_install.string()});
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_EQ(CheckComplete(m_install, Files()), "");
    EXPECT_EQ(m_server.Hits("/filelist.json.minisig"), 0u);
    EXPECT_FALSE(fs::exists(m_home.LogFolder() / "signed-lists"));
}

}  // namespace
