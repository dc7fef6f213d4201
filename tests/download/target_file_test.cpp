#include "download/storage/target_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "download/storage/install_dir.h"
#include "support/sandbox.h"

namespace {

void Put(const CTargetFile& target, const std::string& bytes) {
    ASSERT_EQ(::write(target.Fd(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

}  // namespace

TEST(TargetFile, TruncatesOrAppendsAndNeverFollowsALink) {
    Sandbox box;
    CInstallDir folder;
    ASSERT_EQ(folder.Open(box.Path().string()), 0);
    CTargetFile target;

    // Append to a missing file creates it.
    ASSERT_EQ(target.Open(folder, "part.pak", true), 0);
    Put(target, "abc");
    ASSERT_EQ(target.Open(folder, "part.pak", true), 0);
    Put(target, "def");
    target.Close();
    EXPECT_FALSE(target.IsOpen());
    EXPECT_EQ(box.Read("part.pak"), "abcdef");

    // Without append an existing file starts again from nothing.
    ASSERT_EQ(target.Open(folder, "part.pak", false), 0);
    Put(target, "x");
    target.Close();
    EXPECT_EQ(box.Read("part.pak"), "x");

    // A link planted where the file goes is refused, and its target is left alone.
    box.Write("victim.txt", "keep me");
    ASSERT_EQ(::symlink((box.Path() / "victim.txt").c_str(), (box.Path() / "link.pak").c_str()), 0);
    for (bool append : {false, true}) {
        EXPECT_EQ(target.Open(folder, "link.pak", append), ELOOP);
        EXPECT_FALSE(target.IsOpen());
    }
    EXPECT_EQ(box.Read("victim.txt"), "keep me");

    EXPECT_EQ(target.Open(folder, "no/folder.pak", false), ENOENT);
    ASSERT_EQ(::mkdir((box.Path() / "sub").c_str(), 0755), 0);
    EXPECT_EQ(target.Open(folder, "sub", true), EISDIR);
    // A FIFO in the file's place fails at once instead of blocking the open.
    ASSERT_EQ(::mkfifo((box.Path() / "pipe.pak").c_str(), 0644), 0);
    EXPECT_NE(target.Open(folder, "pipe.pak", false), 0);
    EXPECT_FALSE(target.IsOpen());
}
