// The fuzzers' seeds and every input they ever failed on, run through the file list loader
// and the signature readers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz/file_list_harness.h"
#include "fuzz/signature_harness.h"

namespace {

// Each file of the folders below the fuzz folder through run; the number of files.
template <typename Run>
int RunKeptInputs(std::initializer_list<const char*> folders, Run run) {
    int inputs = 0;
    for (const char* folder : folders) {
        const std::filesystem::path dir = std::filesystem::path(QB_FUZZ_DIR) / folder;
        if (!std::filesystem::exists(dir)) {
            continue;
        }
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            std::ifstream in(entry.path(), std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
            SCOPED_TRACE(entry.path().string());
            run(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
            ++inputs;
        }
    }
    return inputs;
}

}  // namespace

TEST(FileListFuzzCorpus, EveryKeptInputLoadsWithoutFault) {
    EXPECT_GT(RunKeptInputs({"corpus", "regressions"}, RunFileListInput), 0);
}

TEST(SignatureFuzzCorpus, EveryKeptInputIsReadWithoutFault) {
    EXPECT_GT(RunKeptInputs({"signature-corpus", "signature-regressions"}, RunSignatureInput), 0);
}
