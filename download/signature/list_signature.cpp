/*
 * Decides whether a downloaded list may be taken. Its minisign signature is parsed and verified
 * against the trusted key, and only then is the signed trusted comment read for its timestamp and
 * optional expiry. These are checked against the current time and against the newest timestamp
 * accepted before from that address. Each refusal carries a kind and a readable reason.
 */
#include "download/signature/list_signature.h"

#include <cerrno>
#include <cstring>
#include <limits>

#include "platform/file_io.h"

namespace {

// Decimal digits only, no sign, within int64_t.
bool ParseSeconds(std::string_view digits, int64_t& value) {
    // Nineteen digits stay below 2^64, so the sum cannot wrap; only the int64_t range is left to
    // check.
    if (digits.empty() || digits.size() > 19) {
        return false;
    }
    uint64_t number = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return false;
        }
        number = number * 10 + static_cast<uint64_t>(c - '0');
    }
    if (number > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return false;
    }
    value = static_cast<int64_t>(number);
    return true;
}

ListSignatureCheck Refuse(ListRefusal refusal, std::string reason) {
    ListSignatureCheck check;
    check.refusal = refusal;
    check.reason = std::move(reason);
    return check;
}

}  // namespace

bool ParseTrustedComment(std::string_view comment, int64_t& timestamp,
                         std::optional<int64_t>& expires, std::string* problem) {
    const auto fail = [problem](std::string text) {
        if (problem != nullptr) {
            *problem = std::move(text);
        }
        return false;
    };
    std::optional<int64_t> stamp;
    // Cleared first so that no value from the caller survives a comment without expires.
    expires.reset();
    size_t start = 0;
    // Splits words on blanks and tabs. The <= lets the last word, after the final blank, be read
    // too, and empty words from repeated blanks match no field.
    while (start <= comment.size()) {
        size_t end = comment.find_first_of(" \t", start);
        if (end == std::string_view::npos) {
            end = comment.size();
        }
        const std::string_view word = comment.substr(start, end - start);
        start = end + 1;
        // Each word is tried against both prefixes, and words with any other prefix are passed
        // over. "timestamp:1000 expires:2000" yields 1000 and 2000, while "timestamp:1
        // timestamp:2" fails as a duplicate.
        for (const auto& [name, slot] :
             {std::pair<std::string_view, std::optional<int64_t>*>{"timestamp:", &stamp},
              {"expires:", &expires}}) {
            if (word.substr(0, name.size()) != name) {
                continue;
            }
            // The prefix without its colon, such as "timestamp", names the field in the message.
            const std::string field(name.substr(0, name.size() - 1));
            if (slot->has_value()) {
                return fail("the trusted comment has " + field + " twice");
            }
            int64_t value = 0;
            if (!ParseSeconds(word.substr(name.size()), value)) {
                return fail("the trusted comment's " + field + " is not a number of seconds");
            }
            *slot = value;
        }
    }
    if (!stamp) {
        return fail("the trusted comment has no timestamp");
    }
    timestamp = *stamp;
    return true;
}

ListSignatureCheck CheckListSignature(std::string_view list, std::string_view signatureText,
                                      const MinisignPublicKey& key, int64_t now,
                                      std::optional<int64_t> newestAccepted) {
    MinisignSignature signature;
    std::string problem;
    if (!ParseMinisignSignature(signatureText, signature, &problem)) {
        return Refuse(ListRefusal::Malformed, "malformed signature: " + problem);
    }
    switch (VerifyMinisign(key, signature, list)) {
        case MinisignCheck::Valid:
            break;
        case MinisignCheck::OtherKey:
            return Refuse(ListRefusal::OtherKey,
                          "signed by key " + MinisignKeyIdText(signature.keyId) +
                              ", not by the trusted key " + MinisignKeyIdText(key.keyId));
        case MinisignCheck::DataChanged:
            return Refuse(ListRefusal::ListChanged,
                          "the list is not the one signed by key " + MinisignKeyIdText(key.keyId));
        case MinisignCheck::CommentChanged:
            return Refuse(
                ListRefusal::CommentChanged,
                "the trusted comment is not the one signed by key " + MinisignKeyIdText(key.keyId));
    }
    // Only now is the comment the publisher's.
    int64_t timestamp = 0;
    std::optional<int64_t> expires;
    if (!ParseTrustedComment(signature.trustedComment, timestamp, expires, &problem)) {
        return Refuse(ListRefusal::Malformed, problem);
    }
    // An expiry equal to now already counts as expired.
    if (expires && *expires <= now) {
        return Refuse(ListRefusal::Expired, "the signature expired at " + std::to_string(*expires) +
                                                ", it is now " + std::to_string(now));
    }
    // Refuses only strictly older lists: one signed at the same time as the accepted one, such as
    // the same list fetched again, passes.
    if (newestAccepted && timestamp < *newestAccepted) {
        return Refuse(ListRefusal::Older, "the list was signed at " + std::to_string(timestamp) +
                                              ", before the one accepted from there at " +
                                              std::to_string(*newestAccepted));
    }
    // Only a timestamp in the future is measured, and one exactly MAX_SIGNATURE_AHEAD_SECONDS
    // ahead still passes.
    if (timestamp > now && timestamp - now > MAX_SIGNATURE_AHEAD_SECONDS) {
        return Refuse(ListRefusal::Ahead, "the list was signed at " + std::to_string(timestamp) +
                                              ", more than a day after now (" +
                                              std::to_string(now) + ")");
    }
    ListSignatureCheck check;
    check.timestamp = timestamp;
    return check;
}

// Puts ".minisig" before the first '?' or '#', so "l.txt?v=2" gives "l.txt.minisig?v=2".
std::string ListSignatureUrl(const std::string& listUrl) {
    const size_t query = listUrl.find_first_of("?#");
    if (query == std::string::npos) {
        return listUrl + ".minisig";
    }
    return listUrl.substr(0, query) + ".minisig" + listUrl.substr(query);
}

bool ReadTrustedKeyFile(const std::string& path, MinisignPublicKey& key, std::string& problem) {
    std::string text;
    if (const int error = ReadSmallFile(path, MAX_MINISIGN_FILE_BYTES, text); error != 0) {
        // EFBIG from the size cap gets its own message; other errno values use the system's text,
        // and problems with the key's content come from the key parser.
        problem = error == EFBIG
                      ? "longer than " + std::to_string(MAX_MINISIGN_FILE_BYTES) + " bytes"
                      : std::string(std::strerror(error));
        return false;
    }
    return ParseMinisignPublicKey(text, key, &problem);
}
