/*
 * Builds one table of option entries and uses it both to read argv and to print the help. Each
 * entry holds a name, an optional alias, a value name, a place in the usage line, its help text
 * and a function that stores the value into CliSettings. ParseCliOptions looks up each argument by
 * name or alias, passes the next argument to the entry's function when the entry takes a value,
 * and stops at the first entry that answers or fails. The help is rebuilt from the table each
 * time: a usage line in slot order, an aligned block for each option in table order, then the exit
 * statuses.
 */
#include "app/cli_options.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "core/install_folder.h"
#include "core/installer_services.h"
#include "download/list/file_list_check.h"
#include "download/net/list_fetch.h"
#include "download/worker/download_thread.h"
#include "download/worker/rate_limit.h"
#include "platform/build_info.h"

namespace {

// What an option's function tells the parser: Next reads on, Help and Version print and end the
// reading, and Invalid prints the error and the help and ends it.
enum class Taken { Next, Help, Version, Invalid };

struct CliOption {
    const char* name;
    const char* alias;  // nullptr when none
    const char* value;  // the value's name in the help; nullptr for a switch
    // Place in the usage line (0: not there), and whether it begins a line of its own there.
    int usageSlot;
    // Read only for entries with a nonzero usageSlot; true breaks the usage line before this entry
    // and indents it under the prefix.
    bool usageLineStart;
    std::string help;  // lines joined by '\n'
    // value is null for a switch; an Invalid answer leaves its message in error.
    Taken (*take)(CliSettings& settings, const char* value, std::string& error);
};

// The help's order; the usage line has its own.
std::vector<CliOption> OptionTable() {
    // Read once so the --trusted-key help can name the installed key, or say there is none when
    // the path is empty.
    const std::string installedKey = InstalledTrustedKeyFile();
    return {
        {"--list", nullptr, "URL", 1, false,
         "address of the file list (default: " + GetFileListUrl() + ")",
         [](CliSettings& s, const char* value, std::string&) {
             s.url = value;
             return Taken::Next;
         }},
        {"--dir", nullptr, "DIR", 2, false,
         "install folder (default: " + GetDefaultInstallFolder() + ")",
         [](CliSettings& s, const char* value, std::string&) {
             s.folder = value;
             return Taken::Next;
         }},
        {"--jobs", nullptr, "N", 5, false,
         "download N files at once, each on its own connection\n(1 to " +
             std::to_string(CDownloadThread::MAX_JOBS) + "; default " +
             std::to_string(CDownloadThread::DEFAULT_JOBS) + "; 1: one after the other)",
         [](CliSettings& s, const char* value, std::string& error) {
             // ParseJobs holds the range check; the message names the same 1 to MAX_JOBS range as
             // the help.
             if (CDownloadThread::ParseJobs(value, s.jobs)) {
                 return Taken::Next;
             }
             error = "--jobs takes a number from 1 to " + std::to_string(CDownloadThread::MAX_JOBS);
             return Taken::Invalid;
         }},
        {"--limit-rate", nullptr, "RATE", 6, true,
         "cap all transfers together at RATE bytes a second; K, M\n"
         "and G multiply by 1024 (e.g. 2M)",
         [](CliSettings& s, const char* value, std::string& error) {
             if (CRateLimit::Parse(value, s.rateLimit)) {
                 return Taken::Next;
             }
             error = std::string("--limit-rate takes bytes a second, such as 500K or 2M, not '") +
                     value + "'";
             return Taken::Invalid;
         }},
        {"--retry", nullptr, nullptr, 7, true,
         "after a dropped connection, a time-out or a busy server, wait\n"
         "(1, 2, 4 ... 30 s) and go on where the file stopped; give up\n"
         "only after 2 minutes without progress",
         [](CliSettings& s, const char*, std::string&) {
             s.retry = true;
             return Taken::Next;
         }},
        {"--trusted-key", nullptr, "FILE", 8, false,
         "take only a list signed with this minisign public key, its\n"
         "signature at the list's address + .minisig\n(default: " +
             (installedKey.empty() ? std::string("none: unsigned lists are taken") : installedKey) +
             ")",
         [](CliSettings& s, const char* value, std::string& error) {
             // The value is stored before the emptiness check, but an Invalid answer ends the run,
             // so an empty key is never used; --trace below follows the same pattern.
             s.trustedKey = value;
             if (!s.trustedKey.empty()) {
                 return Taken::Next;
             }
             error = "--trusted-key takes a key file";
             return Taken::Invalid;
         }},
        {"--mirror", nullptr, "URL", 9, false,
         "also fetch the files from URL, which serves them as the\n"
         "list's address does (may be given again, up to " +
             std::to_string(MAX_LIST_MIRRORS) + " times)",
         [](CliSettings& s, const char* value, std::string& error) {
             // The address check runs before the count check, so only accepted mirrors count. The
             // count check runs before the push, so with a limit of N the (N+1)th --mirror is
             // refused.
             if (!IsHttpUrl(value)) {
                 error =
                     std::string("--mirror takes an http or https address, not '") + value + "'";
                 return Taken::Invalid;
             }
             if (s.mirrors.size() >= MAX_LIST_MIRRORS) {
                 error = "--mirror is taken at most " + std::to_string(MAX_LIST_MIRRORS) + " times";
                 return Taken::Invalid;
             }
             s.mirrors.emplace_back(value);
             return Taken::Next;
         }},
        {"--trace", nullptr, "FILE", 0, false,
         "write when each file's phases happen (answer, first and last\n"
         "byte, ranges, flush, hash) to FILE, a line each, for measuring",
         [](CliSettings& s, const char* value, std::string& error) {
             s.trace = value;
             if (!s.trace.empty()) {
                 return Taken::Next;
             }
             error = "--trace takes a file";
             return Taken::Invalid;
         }},
        {"--yes", "-y", nullptr, 4, false, "install into DIR even when it holds other files",
         [](CliSettings& s, const char*, std::string&) {
             s.anyFolder = true;
             return Taken::Next;
         }},
        {"--quiet", "-q", nullptr, 3, false, "print only failures",
         [](CliSettings& s, const char*, std::string&) {
             s.quiet = true;
             return Taken::Next;
         }},
        {"--help", "-h", nullptr, 0, false, "show this text",
         [](CliSettings&, const char*, std::string&) { return Taken::Help; }},
        {"--version", nullptr, nullptr, 0, false, "show the program's version",
         [](CliSettings&, const char*, std::string&) { return Taken::Version; }},
    };
}

// "--jobs N", as the usage line and the help name it.
std::string Synopsis(const CliOption& option) {
    return option.value == nullptr ? option.name : std::string(option.name) + " " + option.value;
}

// Keeps only entries with a nonzero slot and orders them by slot, so the usage order does not
// depend on the table order; --trace, --help and --version have slot 0 and are left out.
std::string UsageLine(const std::vector<CliOption>& table) {
    const std::string prefix = "Usage: quellbridger-cli";
    std::vector<const CliOption*> shown;
    for (const CliOption& option : table) {
        if (option.usageSlot != 0) {
            shown.push_back(&option);
        }
    }
    // The slots are all distinct, so the unstable sort has only one possible result: list, dir,
    // quiet, yes, jobs, limit-rate, retry, trusted-key, mirror.
    std::sort(shown.begin(), shown.end(),
              [](const CliOption* a, const CliOption* b) { return a->usageSlot < b->usageSlot; });
    std::string line = prefix;
    for (const CliOption* option : shown) {
        // --limit-rate and --retry start lines, so the usage has three lines: list through jobs,
        // then limit-rate alone, then retry, trusted-key and mirror, each continuation indented by
        // the prefix's width.
        if (option->usageLineStart) {
            line += '\n';
            line.append(prefix.size(), ' ');
        }
        line += " [" + Synopsis(*option) + "]";
    }
    return line + "\n";
}

// Names that do not fit the column get a line of their own.
std::string OptionHelp(const CliOption& option) {
    // Layout: two spaces, a 10-wide name column, two spaces, then the help. "--dir DIR" is 9
    // characters and gets 10 - 9 + 2 = 3 spaces. "--limit-rate RATE" is 17, too wide, so its help
    // starts on the next line at column 14.
    constexpr size_t kNameWidth = 10;
    const std::string indent(2 + kNameWidth + 2, ' ');
    const std::string name = Synopsis(option);
    std::string text = "  " + name;
    if (name.size() <= kNameWidth) {
        text += std::string(kNameWidth - name.size() + 2, ' ');
    } else {
        text += "\n" + indent;
    }
    // Each '\n' in the help is followed by the indent, so continuation lines line up under the
    // first help line.
    for (const char c : option.help) {
        text += c;
        if (c == '\n') {
            text += indent;
        }
    }
    return text + "\n";
}

// The whole text is built first and written with one fputs: to stdout for --help, to stderr after
// an error.
void PrintUsage(FILE* out, const std::vector<CliOption>& table) {
    std::string text = UsageLine(table);
    text += "Downloads and verifies the Talvermoor client into DIR.\n\n";
    for (const CliOption& option : table) {
        text += OptionHelp(option);
    }
    text +=
        "\nExit status: 0 every file done, 1 the download failed, 2 usage error, no\n"
        "usable or verified file list or another run holds DIR, 130 interrupted\n"
        "(run again to resume).\n";
    std::fputs(text.c_str(), out);
}

// Exact comparison against name and alias only, so a prefix or a "--dir=X" form is reported as
// unknown.
const CliOption* FindOption(const std::vector<CliOption>& table, const std::string& arg) {
    for (const CliOption& option : table) {
        if (arg == option.name || (option.alias != nullptr && arg == option.alias)) {
            return &option;
        }
    }
    return nullptr;
}

}  // namespace

// Defaults that need a call are set here; the others are member initializers in the header, and a
// later option overwrites either kind.
CliSettings::CliSettings()
    : url(GetFileListUrl()),
      trustedKey(InstalledTrustedKeyFile()),
      jobs(CDownloadThread::DEFAULT_JOBS) {}

CliParse ParseCliOptions(int argc, char** argv, CliSettings& settings) {
    const std::vector<CliOption> table = OptionTable();
    // Starts at 1 to skip the program name.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const CliOption* option = FindOption(table, arg);
        std::string error;
        Taken taken = Taken::Invalid;
        // A value-taking option given as the last argument, such as "--dir" alone, gets the same
        // message as an unknown one.
        if (option == nullptr || (option->value != nullptr && i + 1 >= argc)) {
            error = "unknown or incomplete option '" + arg + "'";
        } else {
            // ++i consumes the value so the loop resumes after it. The value is taken as it is, so
            // "--dir --quiet" sets the folder to "--quiet".
            taken = option->take(settings, option->value != nullptr ? argv[++i] : nullptr, error);
        }
        // Settings taken before a failing argument stay in settings; UsageError tells the caller
        // not to run with them.
        switch (taken) {
            case Taken::Next:
                break;
            case Taken::Help:
                PrintUsage(stdout, table);
                return CliParse::Answered;
            case Taken::Version:
                std::printf("quellbridger-cli %s\n", QB_VERSION);
                return CliParse::Answered;
            case Taken::Invalid:
                std::fprintf(stderr, "quellbridger-cli: %s\n\n", error.c_str());
                PrintUsage(stderr, table);
                return CliParse::UsageError;
        }
    }
    return CliParse::Run;
}
