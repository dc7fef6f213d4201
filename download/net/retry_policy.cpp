/*
 * Sorts a failed transfer into retryable kinds, turns each kind into the words shown for the
 * retry, and gives the waits between attempts. Classify is the one place that decides:
 * TransientReason and TimedOut both go through it, so a failure counts as a time-out exactly when
 * its reason is "timed out". Delay prefers the server's own wait and falls back on the doubling
 * back-off.
 */
#include "download/net/retry_policy.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>

namespace {

// The failures worth another attempt, each with its words.
enum class Transient {
    No,
    Status,  // an HTTP status that says "later"
    Refused,
    HostNotFound,
    TimedOut,
    Reset,
    EmptyReply,
    CutShort,
    StreamReset,
};

// HTTP statuses are judged before libcurl codes, and any error outside those two domains gives No.
// osError matters only for CURLE_SSL_CONNECT_ERROR.
Transient Classify(const TransferError& error, int osError) {
    if (error.Is(TransferError::Domain::Http)) {
        // Only these six statuses say "later": a request time-out, too many requests and
        // server-side failures; 404, 403 and every other status give No.
        switch (error.code) {
            case 408:
            case 429:
            case 500:
            case 502:
            case 503:
            case 504:
                return Transient::Status;
            default:
                return Transient::No;
        }
    }
    if (!error.Is(TransferError::Domain::Curl)) {
        return Transient::No;
    }
    switch (static_cast<CURLcode>(error.code)) {
        case CURLE_COULDNT_CONNECT:
            return Transient::Refused;
        // A network that went away takes its name server with it.
        case CURLE_COULDNT_RESOLVE_HOST:
            return Transient::HostNotFound;
        case CURLE_OPERATION_TIMEDOUT:
            return Transient::TimedOut;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
            return Transient::Reset;
        case CURLE_GOT_NOTHING:
            return Transient::EmptyReply;
        case CURLE_PARTIAL_FILE:
            return Transient::CutShort;
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return Transient::StreamReset;
        case CURLE_SSL_CONNECT_ERROR:
            // Otherwise the server refused the handshake: no other attempt would pass.
            switch (osError) {
                case ECONNRESET:
                case ECONNABORTED:
                case EPIPE:
                    return Transient::Reset;
                case ETIMEDOUT:
                    return Transient::TimedOut;
                default:
                    return Transient::No;
            }
        default:
            return Transient::No;
    }
}

}  // namespace

std::string CRetryPolicy::TransientReason(const TransferError& error, int osError) {
    switch (Classify(error, osError)) {
        case Transient::No:
            return std::string();
        case Transient::Status:
            return "HTTP " + std::to_string(error.code);
        case Transient::Refused:
            return "connection refused";
        case Transient::HostNotFound:
            return "host not found";
        case Transient::TimedOut:
            return "timed out";
        case Transient::Reset:
            return "connection reset";
        case Transient::EmptyReply:
            return "empty reply";
        case Transient::CutShort:
            return CUT_SHORT;
        case Transient::StreamReset:
            return "HTTP/2 stream reset";
    }
    // Reached only if Classify yields a value outside the listed kinds.
    return std::string();
}

bool CRetryPolicy::TimedOut(const TransferError& error, int osError) {
    return Classify(error, osError) == Transient::TimedOut;
}

CBackOff CRetryPolicy::RetryBackOff() {
    return CBackOff::Doubling(std::chrono::seconds(1), MAX_BACK_OFF);
}

CBackOff CRetryPolicy::ChecksumBackOff() {
    return CBackOff::Doubling(std::chrono::seconds(1), std::chrono::seconds(8));
}

std::chrono::seconds CRetryPolicy::BackOff(int retries) {
    // Built once on first use and shared by every later call; the cast to seconds drops any
    // fraction of the wait.
    static const CBackOff kRetry = RetryBackOff();
    return std::chrono::duration_cast<std::chrono::seconds>(kRetry.Wait(retries));
}

std::chrono::seconds CRetryPolicy::Delay(int retries, int64_t serverSeconds) {
    // A server wait wins over the back-off and is capped: a Retry-After of 300 gives 120 s and one
    // of 45 gives 45 s, while 0 or a negative value falls back on BackOff(retries).
    if (serverSeconds > 0) {
        return std::min(std::chrono::seconds(serverSeconds), MAX_SERVER_DELAY);
    }
    return BackOff(retries);
}
