#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "platform/file_io.h"
#include "support/sandbox.h"

namespace {

// Bytes that differ at every offset, so a part written twice or at the wrong place shows.
std::string Pattern(size_t size, uint32_t seed) {
    std::string bytes(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : bytes) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return bytes;
}

// Writes larger than one call's share are split; every byte still lands once, in order, where
// it belongs, and write() leaves the descriptor after the last one.
TEST(WriteAll, WritesEveryByteOfLargeBuffersInOrder) {
    constexpr size_t kMiB = 1024 * 1024;
    constexpr size_t kCall = 256 * 1024;  // the most one call writes
    const struct {
        size_t size;
        uint64_t offset;
    } cases[] = {
        {0, 0},         {1, 0},
        {kCall - 1, 0}, {kCall, 0},
        {kCall + 1, 0}, {3 * kMiB + 17, 0},
        {kCall + 1, 5}, {2 * kMiB, kMiB - 3},
    };
    Sandbox box;
    uint32_t seed = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " bytes at " << c.offset);
        const std::string head(c.offset, 'h');
        const std::string body = Pattern(c.size, ++seed);

        const auto sequential = box.Write("sequential", head);
        int fd = ::open(sequential.c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(WriteAll(fd, body.data(), body.size()), 0);
        EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), static_cast<off_t>(c.offset + c.size));
        ::close(fd);
        EXPECT_TRUE(box.Read("sequential") == head + body);

        const auto placed = box.Write("placed", std::string(c.offset + c.size + 7, 't'));
        fd = ::open(placed.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(WriteAllAt(fd, body.data(), body.size(), c.offset), 0);
        ::close(fd);
        EXPECT_TRUE(box.Read("placed") == std::string(c.offset, 't') + body + std::string(7, 't'));
    }
}

TEST(WriteAll, GivesTheErrorOfAFailedWrite) {
    Sandbox box;
    const auto path = box.Write("read-only", "x");
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    const std::string body = Pattern(2 * 1024 * 1024, 9);
    EXPECT_EQ(WriteAll(fd, body.data(), body.size()), EBADF);
    EXPECT_EQ(WriteAllAt(fd, body.data(), body.size(), 0), EBADF);
    ::close(fd);
}

}  // namespace
