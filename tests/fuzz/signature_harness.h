// One input through the minisign key and signature readers and the list's signature check,
// as the fuzzer and the regression test both run it. An input holding an empty line is a
// public key, the empty line, then a signature of SIGNED_TEXT; any other input is given to
// each reader whole. Thread: any; stateless.
#pragma once

#include <cstddef>
#include <cstdint>

// What the seeds' signatures cover.
constexpr const char* SIGNED_TEXT = "list\n";

void RunSignatureInput(const uint8_t* data, size_t size);
