// What a signed list adds to a run: the session start (fetch, read and check the list) against
// nginx on loopback, with and without a trusted key, interleaved, for a list of a game's size
// and one of 20,000 files. Also the record's first write, which flushes a file and its folder.
//   qb_signed_list_bench [RUNS]   (default 200 of each)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "core/installer_services.h"
#include "core/installer_session.h"
#include "core/installer_view.h"
#include "download/net/http_client.h"
#include "download/signature/list_history.h"
#include "platform/program_log.h"
#include "support/nginx_server.h"
#include "support/sandbox.h"
#include "support/test_data.h"
#include "support/test_list.h"
#include "support/test_signer.h"

namespace {

// A view that draws nothing: any message the session shows ends the bench with status 1, so a
// start that reports an error is never timed. Browsing is cancelled and there is no prerequisite
// dialog.
class NullView : public IInstallerView {
public:
    std::string GetItemText(int) const override { return {}; }
    void SetItemText(int, const std::string&) override {}
    void EnableItem(int, bool) override {}
    void SetBarPos(int, int) override {}
    int ShowMessage(int messageId, const std::string& text, unsigned) override {
        std::fprintf(stderr, "message %d: %s\n", messageId, text.c_str());
        std::exit(1);
    }
    BrowseResult BrowseForFolder(const std::string&, const std::string&, std::string&) override {
        return BrowseResult::Cancelled;
    }
    IPrerequisiteWarningDialog* PrerequisiteDialog() override { return nullptr; }
    void SetTimer(int, unsigned) override {}
    void KillTimer(int) override {}
    void TakeQueuedRecords() override {}
    void EndView() override {}
};

// Converts to fractional milliseconds, e.g. 1,500 microseconds gives 1.5.
double Millis(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// One session start; its time in milliseconds.
double OpenOnce(const std::string& url, const std::string& keyFile) {
    NullView view;
    InstallerServices services = InstallerServices::System();
    // Only the key differs from the real services; an empty keyFile leaves the session without a
    // key, so Open fetches and checks no signature.
    services.trustedKeyFile = [keyFile] { return keyFile; };
    CInstallerSession session(view, nullptr, std::move(services));
    // The clock starts after the session is built, so only Open is measured: key read, list fetch,
    // signature check, parse, piece map and any record write.
    const auto start = std::chrono::steady_clock::now();
    if (session.Open(url) != SessionStart::Ready) {
        std::fprintf(stderr, "session start failed: %s\n", session.FailureDetail().c_str());
        std::exit(1);
    }
    return Millis(std::chrono::steady_clock::now() - start);
}

// Takes a copy to sort and rounds the index to nearest: with 200 values p 0.5 gives index 100
// (99.5 + 0.5) and p 0.9 gives index 179 (179.1 + 0.5, truncated).
double Percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5)];
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 200;
    Sandbox box;
    // The log and the record where a user's would be, on this disk.
    setenv("XDG_STATE_HOME", (box.Path() / "state").c_str(), 1);
    setenv("HOME", box.Path().c_str(), 1);
    // Set up before any fetch, as the program itself does at start.
    CHttpClient::GlobalInit();
    InitProgramLog();

    const TestSigner signer;
    // The public key of the same signer that signs each list, so every signed start here passes
    // verification.
    const std::string keyFile = box.Write("trusted.pub", signer.PublicKeyFile()).string();
    struct ListCase {
        const char* name;
        int files;
    };
    const ListCase lists[] = {{"game (60 files)", 60}, {"20,000 files", 20000}};
    NginxServer nginx(box.Path() / "www");
    std::vector<std::string> bodies;
    for (const ListCase& list : lists) {
        std::vector<TestFile> files;
        for (int i = 0; i < list.files; ++i) {
            // Each entry gets a distinct name and its own 16 bytes from MakeBytes, so the
            // 20,000-file list is large only by its entry count.
            files.push_back({"data/maps/region" + std::to_string(i) + ".map", MakeBytes(16, i)});
        }
        const std::string body = ListDocument(MakeList("http://127.0.0.1:1/client/", files));
        const std::string name = std::to_string(list.files) + ".json";
        box.Write("www/" + name, body);
        // The signature sits beside the list as name.json.minisig, stamped with the current time;
        // while the record holds that stamp, later starts see the same list again and write
        // nothing.
        box.Write("www/" + name + ".minisig",
                  signer.Sign(body, TrustedComment(static_cast<int64_t>(std::time(nullptr)))));
        // Kept only to print each list's size in bytes.
        bodies.push_back(body);
    }
    if (!nginx.Start()) {
        std::fprintf(stderr, "nginx did not start\n");
        return 1;
    }

    // The record the signed starts read and write; the loop deletes it to time a first write.
    const std::string record = CListHistory::DefaultPath();
    std::printf(
        "| list | bytes | unsigned: median, p90 (ms) | signed, same list again: median, "
        "p90 (ms) | added (ms) | signed, a list new to the record: median, p90 (ms) | "
        "added (ms) |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    for (size_t l = 0; l < std::size(lists); ++l) {
        const std::string url = nginx.BaseUrl() + std::to_string(lists[l].files) + ".json";
        // Warm-up: connections, page cache, the record.
        OpenOnce(url, "");
        OpenOnce(url, keyFile);
        std::vector<double> plain;
        std::vector<double> again;
        std::vector<double> fresh;
        for (int i = 0; i < runs; ++i) {
            // The three kinds alternate within each run, so slow drift of the machine affects all
            // three alike.
            plain.push_back(OpenOnce(url, ""));
            // The record already holds this list's timestamp, so the list is not newer and nothing
            // is written.
            again.push_back(OpenOnce(url, keyFile));
            // Without a record the list is new to it, and the record is written.
            std::remove(record.c_str());
            fresh.push_back(OpenOnce(url, keyFile));
        }
        // The unsigned median is the base; each "added" column is a signed median minus it.
        const double base = Percentile(plain, 0.5);
        std::printf("| %s | %zu | %.2f, %.2f | %.2f, %.2f | %.2f | %.2f, %.2f | %.2f |\n",
                    lists[l].name, bodies[l].size(), base, Percentile(plain, 0.9),
                    Percentile(again, 0.5), Percentile(again, 0.9), Percentile(again, 0.5) - base,
                    Percentile(fresh, 0.5), Percentile(fresh, 0.9), Percentile(fresh, 0.5) - base);
    }
    return 0;
}
