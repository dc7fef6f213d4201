// Small file helpers shared by the settings store, the shortcuts, the worker and the list's
// trust files. Thread: any; stateless.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// write() until every byte is out, retrying on EINTR; 0 or the errno of the failure.
int WriteAll(int fd, const void* data, size_t size);
// The same with pwrite() at offset, for a file written where its bytes stand.
int WriteAllAt(int fd, const void* data, size_t size, uint64_t offset);

// The whole of a regular file of at most maxBytes into text: 0, or the errno of the failure,
// EFBIG for a longer file, EINVAL for a pipe, device or folder (never waited on).
int ReadSmallFile(const std::string& path, size_t maxBytes, std::string& text);
