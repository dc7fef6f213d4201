// Small file helpers shared by the settings store, the shortcuts, the worker and the list's
// trust files. Thread: any; stateless.
#pragma once

#include <cstddef>
#include <string>

// write() until every byte is out, retrying on EINTR; 0 or the errno of the failure.
int WriteAll(int fd, const void* data, size_t size);

// The whole of a regular file of at most maxBytes into text: 0, or the errno of the failure,
// EFBIG for a longer file, EINVAL for a pipe, device or folder (never waited on).
int ReadSmallFile(const std::string& path, size_t maxBytes, std::string& text);
