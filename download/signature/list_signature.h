// Whether a file list comes with a valid signature from the trusted key, and is not older than
// one already accepted nor expired. Pure: the caller brings the texts, the clock and what was
// accepted before. Thread: any; stateless.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "download/signature/minisign.h"

// A signature's timestamp may be this far ahead of the local clock (time zones set wrongly,
// a clock a little behind); one further ahead would hold back every genuine list after it.
constexpr int64_t MAX_SIGNATURE_AHEAD_SECONDS = 24 * 60 * 60;

enum class ListRefusal {
    None,
    Malformed,       // not a minisign signature, or a trusted comment without a usable timestamp
    OtherKey,        // signed by another key
    ListChanged,     // the list is not the one that was signed
    CommentChanged,  // the trusted comment is not the one that was signed
    Expired,         // its "expires:" is not after now
    Older,           // its timestamp is before the newest list already accepted from there
    Ahead,           // its timestamp is further ahead of now than MAX_SIGNATURE_AHEAD_SECONDS
};

struct ListSignatureCheck {
    ListRefusal refusal = ListRefusal::None;
    std::string reason;     // why it was refused, in words
    int64_t timestamp = 0;  // the signed "timestamp:", when accepted
};

// The trusted comment's fields, each a word of its own (space or tab between): "timestamp:N"
// once, "expires:N" at most once, N decimal seconds since the epoch. Other words are ignored.
bool ParseTrustedComment(std::string_view comment, int64_t& timestamp,
                         std::optional<int64_t>& expires, std::string* problem = nullptr);

// The whole check of a list against signatureText (the .minisig file): parsed, key id, the
// signature over every byte of list, the global signature, then timestamp and expiry against
// now (seconds since the epoch) and newestAccepted.
ListSignatureCheck CheckListSignature(std::string_view list, std::string_view signatureText,
                                      const MinisignPublicKey& key, int64_t now,
                                      std::optional<int64_t> newestAccepted);

// Where the signature of the list at listUrl is: ".minisig" after its path (before a query).
std::string ListSignatureUrl(const std::string& listUrl);

// Reads and parses a minisign public key file; false with what is wrong in problem.
bool ReadTrustedKeyFile(const std::string& path, MinisignPublicKey& key, std::string& problem);
