// The command line's options: one table that both reads the arguments and writes the help.
// Thread: the program's main thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What the options ask for; each member starts at the program's default.
struct CliSettings {
    std::string url;
    std::string folder;                // empty: the default install folder
    std::string trustedKey;            // the key installed with the program, unless one is named
    std::vector<std::string> mirrors;  // addresses serving the list's files besides its own
    std::string trace;                 // where to write the phase trace; empty: none
    bool quiet = false;
    bool anyFolder = false;
    bool retry = false;
    int jobs;
    uint64_t rateLimit = 0;

    CliSettings();
};

enum class CliParse {
    Run,         // settings are read
    Answered,    // --help or --version was answered on standard output
    UsageError,  // told on standard error, followed by the help
};

// Reads argv in order; the first option that answers or is wrong ends the reading.
CliParse ParseCliOptions(int argc, char** argv, CliSettings& settings);
