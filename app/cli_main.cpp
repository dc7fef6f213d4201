// quellbridger-cli: the installer core without the window, for scripts and measurements. The
// same session start and Start checks as the window; no completion (shortcuts, launcher).
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/cli_options.h"
#include "app/cli_progress.h"
#include "app/cli_view.h"
#include "core/control_ids.h"
#include "core/install_folder.h"
#include "core/installer_session.h"
#include "download/net/http_client.h"
#include "download/net/list_fetch.h"
#include "download/net/session_fetch.h"
#include "download/worker/download_queue.h"
#include "download/worker/download_thread.h"
#include "download/worker/phase_trace_file.h"
#include "platform/program_log.h"

namespace {

enum ExitCode { kDone = 0, kFailed = 1, kBadStart = 2, kInterrupted = 130 };

volatile sig_atomic_t g_interrupted = 0;
// Cleared by the signal too, so a list fetch that is held up ends at once.
std::atomic<bool> g_running{true};
static_assert(std::atomic<bool>::is_always_lock_free, "stored from a signal handler");

void OnSignal(int) {
    g_interrupted = 1;
    g_running.store(false);
}

void CatchInterrupts() {
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// The folder asked for (or the default) as an absolute path without a trailing slash: free
// space is measured on absolute paths only.
std::string AbsoluteInstallFolder(std::string folder) {
    if (folder.empty()) {
        folder = GetDefaultInstallFolder();
    }
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(folder, error);
    if (!error) {
        folder = absolute.lexically_normal().string();
    }
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    return folder;
}

InstallerServices CliServices(const CliSettings& settings) {
    InstallerServices services = InstallerServices::System();
    // As the window's, over one kept connection, and ended by a signal.
    auto fetch = std::make_shared<CSessionFetch>();
    services.fetchList = [fetch](const std::string& listUrl, std::string& text,
                                 const HttpTimeouts& timeouts, std::string& detail) {
        return fetch->FileList(listUrl, text, timeouts, &g_running, &detail);
    };
    services.listAnswerMs = [fetch] { return fetch->ListAnswerMs(); };
    services.fetchSignature = [fetch](const std::string& signatureUrl, std::string& text,
                                      const HttpTimeouts& timeouts, std::string& detail) {
        return fetch->Signature(signatureUrl, text, timeouts, &g_running, &detail);
    };
    services.fetchPieceMap = [fetch](const std::string& url, uint64_t bytes, std::string& text,
                                     const HttpTimeouts& timeouts, std::string& detail) {
        return fetch->PieceMap(url, bytes, text, timeouts, &g_running, &detail);
    };
    services.trustedKeyFile = [key = settings.trustedKey] { return key; };
    // The window's setting is the window's; here only --retry counts.
    services.autoRetry = [retry = settings.retry] { return retry; };
    services.transferJobs = [jobs = settings.jobs] { return jobs; };
    services.extraMirrors = [mirrors = settings.mirrors] { return mirrors; };
    return services;
}

void PrintStopped(bool quiet) {
    if (!quiet) {
        std::printf("Stopped. Run again to resume.\n");
    }
}

// The exit code when the session start ends the program.
std::optional<ExitCode> OpenSession(CInstallerSession& session, const CliSettings& settings) {
    switch (session.Open(settings.url, &g_running)) {
        case SessionStart::Ready:
            return std::nullopt;
        case SessionStart::Interrupted:
            PrintStopped(settings.quiet);
            return kInterrupted;
        case SessionStart::Failed:
            // The message went out through the view; what failed in words follows it.
            if (!session.FailureDetail().empty()) {
                std::fprintf(stderr, "%s\n", session.FailureDetail().c_str());
            }
            return kBadStart;
    }
    return std::nullopt;
}

// The exit code when the run does not start.
std::optional<ExitCode> StartRun(CInstallerSession& session, CCliView& view,
                                 const CliSettings& settings, const std::string& folder,
                                 IPhaseTrace* trace) {
    view.SetItemText(IDC_INSTALL_PATH, folder);
    if (!session.CreateWorker()) {
        return kFailed;
    }
    session.Worker()->SetRateLimit(settings.rateLimit);
    session.Worker()->SetPhaseTrace(trace);

    StartChecks checks;
    // A folder holding listed files is an install to update or repair; the window's
    // remembered folder is the window's to keep.
    checks.acceptListedFiles = true;
    checks.acceptAnyFolder = settings.anyFolder;
    checks.rememberFolder = false;
    switch (session.Start(checks)) {
        case StartOutcome::Started:
            return std::nullopt;
        case StartOutcome::FolderRefused:
            std::fprintf(stderr, "Run again with --yes to install into %s anyway.\n",
                         folder.c_str());
            return kBadStart;
        case StartOutcome::FolderUnreadable:
            return kBadStart;
        case StartOutcome::NoSpace:
        case StartOutcome::NoWorker:
        case StartOutcome::NotStarted:
            return kFailed;
    }
    return kFailed;
}

// How the run is told: on a terminal one progress line, rewritten in place; else a line for
// each file and each wait; with --quiet only failures.
struct Output {
    bool quiet;
    bool terminal;
};

void ShowProgress(const Output& out, CCliProgress& progress, const CInstallerSession& session,
                  const DownloadProgress& record) {
    if (out.terminal) {
        const std::string line = progress.Line(session.Progress().Texts());
        std::printf("\r%s\x1b[K", line.c_str());
        std::fflush(stdout);
    } else if (!out.quiet) {
        for (const std::string& done : progress.OnProgress(record)) {
            std::printf("%s\n", done.c_str());
        }
        std::fflush(stdout);
    }
}

void ShowRetry(const Output& out, CCliProgress& progress, const DownloadRetry& record) {
    // Not a failure: the run goes on by itself, or ends with its own message.
    const std::string line = progress.OnRetry(record);
    if (!out.quiet && !line.empty()) {
        std::printf("%s%s\n", out.terminal ? "\r\x1b[K" : "", line.c_str());
        std::fflush(stdout);
    }
}

struct RunEnd {
    std::unique_ptr<DownloadResult> result;
    bool stopping = false;
};

// Hands the worker's records to the session until the end of the run; an interrupt stops the
// run, which then ends by itself.
RunEnd FollowRun(CInstallerSession& session, CDownloadQueue& queue, CCliView& view,
                 CCliProgress& progress, const Output& out) {
    // A message the run ends with starts on a line of its own.
    view.SetProgressLineOpen(out.terminal);
    RunEnd end;
    for (bool finished = false; !finished;) {
        if (g_interrupted && !end.stopping) {
            end.stopping = true;
            session.Stop();
        }
        CDownloadQueue::Record record;
        if (!queue.Take(record, std::chrono::milliseconds(100))) {
            continue;
        }
        TakenRecord taken = session.Take(std::move(record));
        if (taken.progress) {
            ShowProgress(out, progress, session, *taken.progress);
        } else if (taken.retry) {
            ShowRetry(out, progress, *taken.retry);
        } else {
            end.result = std::move(taken.result);
            finished = taken.finished;
        }
    }
    view.EndProgressLine();
    return end;
}

// What the ended run leaves: the exit code, and on failure what failed and how far it got.
ExitCode ReportEnd(const RunEnd& end, CCliProgress& progress, const CInstallerSession& session,
                   const Output& out, const std::string& folder) {
    // A missing end record counts as a failure without a text, as in the session.
    const bool succeeded = end.result && end.result->bSucceeded != 0;
    if (const std::string last = progress.OnEnd(succeeded);
        !out.terminal && !out.quiet && !last.empty()) {
        std::printf("%s\n", last.c_str());
    }
    const CFileList& list = session.FileList();
    if (succeeded) {
        if (!out.quiet) {
            std::printf("All %d files are in place in %s\n", list.TotalCount, folder.c_str());
        }
        return kDone;
    }
    if (end.stopping) {
        PrintStopped(out.quiet);
        return kInterrupted;
    }
    if (end.result && !end.result->szDetail.empty()) {
        std::fprintf(stderr, "%s\n", end.result->szDetail.c_str());
    }
    if (session.Worker()->ResultMessageId() == CDownloadThread::FOLDER_IN_USE) {
        std::fprintf(stderr, "Another run holds %s; wait for it to end and try again.\n",
                     folder.c_str());
        return kBadStart;
    }
    // Files after the one that failed may be in place already; the count says how far it got.
    std::fprintf(stderr, "%d of %d files are in place; run again to fetch the rest.\n",
                 session.Worker()->FilesInPlace(), list.TotalCount);
    return kFailed;
}

}  // namespace

int main(int argc, char** argv) {
    CliSettings settings;
    switch (ParseCliOptions(argc, argv, settings)) {
        case CliParse::Run:
            break;
        case CliParse::Answered:
            return kDone;
        case CliParse::UsageError:
            return kBadStart;
    }
    const std::string folder = AbsoluteInstallFolder(settings.folder);
    // Before the session, so that it outlives the worker.
    CPhaseTraceFile trace;
    if (!settings.trace.empty()) {
        if (const int error = trace.Open(settings.trace); error != 0) {
            std::fprintf(stderr, "Cannot write the trace to %s: %s\n", settings.trace.c_str(),
                         std::strerror(error));
            return kBadStart;
        }
    }

    CHttpClient::GlobalInit();
    CatchInterrupts();
    InitProgramLog();

    CCliView view;
    CDownloadQueue queue;
    CInstallerSession session(view, &queue, CliServices(settings));
    session.SetCompletion(false);
    if (const auto code = OpenSession(session, settings)) {
        return *code;
    }
    if (const auto code =
            StartRun(session, view, settings, folder, settings.trace.empty() ? nullptr : &trace)) {
        return *code;
    }
    const Output out{settings.quiet, ::isatty(STDOUT_FILENO) == 1 && !settings.quiet};
    CCliProgress progress(session.FileList());
    const RunEnd end = FollowRun(session, queue, view, progress, out);
    return ReportEnd(end, progress, session, out, folder);
}
