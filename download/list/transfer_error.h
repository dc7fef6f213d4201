// Why a transfer or a checksum failed: the code together with whose code it is. libcurl's
// codes, HTTP statuses and errno values overlap (28 is both a time-out and a full disk), so
// nothing is judged by the number alone; the number is what logs and messages print.
// Thread: a value; any thread.
#pragma once

#include <iosfwd>

struct TransferError {
    enum class Domain {
        None,     // no failure
        Curl,     // a libcurl code
        Http,     // the status of a refused answer
        System,   // an errno value
        Stopped,  // the worker was asked to stop
    };

    Domain domain = Domain::None;
    long code = 0;

    static constexpr TransferError Curl(long code) { return {Domain::Curl, code}; }
    static constexpr TransferError Http(long status) { return {Domain::Http, status}; }
    static constexpr TransferError System(int error) { return {Domain::System, error}; }

    constexpr bool Failed() const { return domain != Domain::None; }
    constexpr bool Is(Domain d) const { return domain == d; }

    friend constexpr bool operator==(const TransferError&, const TransferError&) = default;
};

// A stop; its code is the number the messages have always shown for it.
inline constexpr TransferError STOPPED_BY_REQUEST{TransferError::Domain::Stopped, 99};

// "curl 28", "HTTP 404", "errno 28", "stopped 99", "none": for test output and diagnostics.
std::ostream& operator<<(std::ostream& out, const TransferError& error);
