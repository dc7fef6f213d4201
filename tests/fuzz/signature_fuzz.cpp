// libFuzzer entry: minisign key and signature files and the list's signature check on
// arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "signature_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RunSignatureInput(data, size);
    return 0;
}
