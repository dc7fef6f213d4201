/*
 * Feeds one fuzz input to the minisign key and signature readers, the trusted-comment parser, the
 * verifier and the list signature check, and aborts when a refusal gives no reason or when the
 * list check accepts something the direct verification does not. The key and the signature are
 * each read from the input's own halves.
 */
#include "signature_harness.h"

#include <cstdlib>
#include <string>
#include <string_view>

#include "download/signature/list_signature.h"
#include "download/signature/minisign.h"

void RunSignatureInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string_view keyText = input;
    std::string_view signatureText = input;
    // Splits at the first empty line. The key keeps its closing newline and the signature starts
    // after both, so "K\n\nS" gives the key "K\n" and the signature "S".
    if (const size_t gap = input.find("\n\n"); gap != std::string_view::npos) {
        keyText = input.substr(0, gap + 1);
        signatureText = input.substr(gap + 2);
    }
    MinisignPublicKey key;
    std::string problem;
    const bool keyRead = ParseMinisignPublicKey(keyText, key, &problem);
    // A refusal always says why.
    if (!keyRead && problem.empty()) {
        std::abort();
    }
    MinisignSignature signature;
    problem.clear();
    const bool signatureRead = ParseMinisignSignature(signatureText, signature, &problem);
    if (!signatureRead && problem.empty()) {
        std::abort();
    }
    if (signatureRead) {
        int64_t timestamp = 0;
        std::optional<int64_t> expires;
        ParseTrustedComment(signature.trustedComment, timestamp, expires);
        // The results are dropped, since only crashes matter here.
        VerifyMinisign(key, signature, SIGNED_TEXT);
    }
    const ListSignatureCheck check =
        CheckListSignature(SIGNED_TEXT, signatureText, key, 1'750'000'000, 1'700'000'000);
    // Taken only with a signature that reads and holds.
    if (check.refusal == ListRefusal::None &&
        (!keyRead || !signatureRead ||
         VerifyMinisign(key, signature, SIGNED_TEXT) != MinisignCheck::Valid)) {
        std::abort();
    }
    // Any refusal by the list check must carry a reason.
    if (check.refusal != ListRefusal::None && check.reason.empty()) {
        std::abort();
    }
}
