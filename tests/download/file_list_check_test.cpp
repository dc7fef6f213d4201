// The check every file list passes before a run: names, checksums, counts and sizes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "download/list/file_list_check.h"

namespace {

const std::string kMd5A = "0CC175B9C0F1B6A831C399E269772661";

// The cases show what IsSafeRelativeName allows: forward slashes only, with no empty, "." or ".."
// segment and no leading, trailing or doubled slash. It refuses backslashes, drive colons, bytes
// below 0x20 and 0x7F. Dots inside a segment, as in "..data" or "x..y", and UTF-8 bytes are fine.
// A 255-byte name passes, but 256 bytes of 'n' fail, whether alone or after "d/".
TEST(IsSafeRelativeName, AcceptsOnlyPlainRelativePaths) {
    struct Case {
        std::string name;
        bool safe;
    };
    const Case cases[] = {
        {"abc.txt", true},
        {"data/a.txt", true},
        {"a/b/c/d.pak", true},
        {"..data/x..y/.hidden", true},
        {"Talvermoor Client/QXLauncher.exe", true},
        {"\xE3\x83\x87\xE3\x83\xBC\xE3\x82\xBF/a.bin", true},  // UTF-8 names are fine
        {"", false},
        {"/etc/passwd", false},
        {"../x", false},
        {"a/../../x", false},
        {"a/..", false},
        {"..", false},
        {".", false},
        {"./a", false},
        {"a/./b", false},
        {"a//b", false},
        {"a/", false},
        {"a\\b", false},
        {"..\\x", false},
        {"C:x", false},
        {"c:/windows/x", false},
        {std::string("a\0b", 3), false},
        {"a\x01"
         "b",
         false},
        {"a\nb", false},
        {"a\x1F", false},
        {"a\x7F", false},
        {std::string(255, 'n'), true},
        {std::string(256, 'n'), false},
        {"d/" + std::string(256, 'n'), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsSafeRelativeName(c.name), c.safe) << '"' << c.name << '"';
    }
}

// Only exactly 32 characters from 0-9 and A-F pass. Lower-case digits, 31 or 33 characters, a
// non-hex 'G', a leading space and the empty string are all refused.
TEST(IsValidChecksumText, WantsThirtyTwoUpperCaseHexDigits) {
    EXPECT_TRUE(IsValidChecksumText(kMd5A));
    EXPECT_TRUE(IsValidChecksumText("0123456789ABCDEF0123456789ABCDEF"));
    EXPECT_FALSE(IsValidChecksumText("0cc175b9c0f1b6a831c399e269772661"));
    EXPECT_FALSE(IsValidChecksumText("0CC175B9C0F1B6A831C399E26977266"));
    EXPECT_FALSE(IsValidChecksumText(kMd5A + "1"));
    EXPECT_FALSE(IsValidChecksumText("0CC175B9C0F1B6A831C399E26977266G"));
    EXPECT_FALSE(IsValidChecksumText(" CC175B9C0F1B6A831C399E269772661"));
    EXPECT_FALSE(IsValidChecksumText(""));
}

// The valid baseline every case alters: two entries of 3 and 1 bytes, so TotalCount 2 and
// TotalSize 4 agree with the entries. A loopback URL is enough because only its form is checked
// here.
CFileList TwoFiles() {
    CFileList list;
    list.Version = "2023.08.14.01";
    list.URL = "http://127.0.0.1:1/";
    list.FileList = {{"abc.txt", 3, "900150983CD24FB0D6963F7D28E17F72"}, {"data/a.txt", 1, kMd5A}};
    list.TotalCount = 2;
    list.TotalSize = 4;
    return list;
}

TEST(ValidateFileList, NamesTheFirstOffendingEntry) {
    struct Case {
        const char* label;
        // A plain function pointer, so each lambda in the table must capture nothing in order to
        // convert to it.
        void (*change)(CFileList&);
        bool valid;
        std::string problem;
    };
    // The verdicts show that a TotalSize above or below the entries' sum is not an error, while a
    // TotalCount above the number of entries, or below zero, is. Problems name the first offending
    // entry by index and quoted name.
    const Case cases[] = {
        {"as served", [](CFileList&) {}, true, ""},
        {"no files",
         [](CFileList& l) {
             l.FileList.clear();
             l.TotalCount = 0;
             l.TotalSize = 0;
         },
         true, ""},
        {"count below the entries, rest never processed",
         [](CFileList& l) {
             // Only the first TotalCount entries are checked, so the unsafe name in entry 1 goes
             // unseen once the count is 1.
             l.TotalCount = 1;
             l.FileList[1].Name = "../x";
         },
         true, ""},
        {"TotalSize above the sum", [](CFileList& l) { l.TotalSize = 1000; }, true, ""},
        {"count above the entries", [](CFileList& l) { l.TotalCount = 3; }, false,
         "TotalCount 3 for 2 entries"},
        {"negative count", [](CFileList& l) { l.TotalCount = -1; }, false,
         "TotalCount -1 for 2 entries"},
        {"unsafe second name", [](CFileList& l) { l.FileList[1].Name = "../a.txt"; }, false,
         "entry 1 \"../a.txt\": unsafe name"},
        {"control character shown escaped", [](CFileList& l) { l.FileList[0].Name = "a\x01"; },
         false, "entry 0 \"a\\x01\": unsafe name"},
        {"lower-case checksum",
         [](CFileList& l) { l.FileList[1].CheckSum = "0cc175b9c0f1b6a831c399e269772661"; }, false,
         "entry 1 \"data/a.txt\": checksum is not 32 upper-case hex digits"},
        {"name listed twice", [](CFileList& l) { l.FileList[1].Name = "abc.txt"; }, false,
         "entry 1 \"abc.txt\": listed twice"},
        {"TotalSize below the sum", [](CFileList& l) { l.TotalSize = 3; }, true, ""},
        {"names alike but for case",
         [](CFileList& l) {
             // Names are compared with case folded, and the later entry is reported together with
             // the earlier name it clashes with.
             l.FileList[0].Name = "Data/Tex.pak";
             l.FileList[1].Name = "data/tex.pak";
         },
         false, "entry 1 \"data/tex.pak\": same name as \"Data/Tex.pak\" where case is ignored"},
        {"non-ASCII names alike but for case",
         [](CFileList& l) {
             // Case folding reaches past ASCII: Ü/ü and Σ/σ count as the same letters.
             l.FileList[0].Name = "Ünïcode/ΣΑΣ.txt";
             l.FileList[1].Name = "ünïcode/σασ.txt";
         },
         false,
         "entry 1 \"ünïcode/σασ.txt\": same name as \"Ünïcode/ΣΑΣ.txt\" where case is ignored"},
        {"a file that a later name needs as a folder",
         [](CFileList& l) { l.FileList[1].Name = "abc.txt/b"; }, false,
         "entry 1 \"abc.txt/b\": needs \"abc.txt\" as a folder, which is a file"},
        {"a folder that a later name lists as a file",
         [](CFileList& l) {
             // A name may not be both a file and a folder of another entry, in either order, and
             // this test also ignores case: "DATA" clashes with the folder "data" of entry 0.
             l.FileList[0].Name = "data/a.txt/deeper";
             l.FileList[1].Name = "DATA";
         },
         false, "entry 1 \"DATA\": is also a folder of \"data/a.txt/deeper\""},
        {"C1 control",
         [](CFileList& l) {
             l.FileList[0].Name =
                 "a\xC2\x85"
                 "b";
         },
         false, "entry 0 \"a\\u0085b\": unsafe name"},
        {"right-to-left override", [](CFileList& l) { l.FileList[0].Name = "exe.\u202Etxt"; },
         false, "entry 0 \"exe.\\u202Etxt\": unsafe name"},
        {"first strong isolate", [](CFileList& l) { l.FileList[0].Name = "a\u2068b"; }, false,
         "entry 0 \"a\\u2068b\": unsafe name"},
        {"other non-ASCII stays",
         [](CFileList& l) { l.FileList[0].Name = "\u00A0\u202F\u2065.txt"; }, true, ""},
        {"URL without a scheme", [](CFileList& l) { l.URL = "127.0.0.1/files/"; }, false,
         "URL \"127.0.0.1/files/\": URL is not an absolute http or https address"},
        {"URL of another scheme", [](CFileList& l) { l.URL = "ftp://127.0.0.1/"; }, false,
         "URL \"ftp://127.0.0.1/\": URL is not an absolute http or https address"},
        {"URL without a host", [](CFileList& l) { l.URL = "http:///files/"; }, false,
         "URL \"http:///files/\": URL is not an absolute http or https address"},
        {"URL with a space", [](CFileList& l) { l.URL = "http://h/a b/"; }, false,
         "URL \"http://h/a b/\": URL is not an absolute http or https address"},
        {"https URL in capitals", [](CFileList& l) { l.URL = "HTTPS://h/"; }, true, ""},
        {"URL with one slash", [](CFileList& l) { l.URL = "https:/h/"; }, false,
         "URL \"https:/h/\": URL is not an absolute http or https address"},
        {"URL that only starts like http", [](CFileList& l) { l.URL = "httpx://h/"; }, false,
         "URL \"httpx://h/\": URL is not an absolute http or https address"},
        {"no URL needed without files",
         [](CFileList& l) {
             // With TotalCount 0 no entry is processed and the URL is not needed, so an empty one
             // passes even though two entries remain listed.
             l.URL.clear();
             l.TotalCount = 0;
         },
         true, ""},
        {"sizes that overflow",
         [](CFileList& l) {
             // Adding entry 1's size of 1 to entry 0's UINT64_MAX would wrap, so the overflow is
             // reported on entry 1, the entry whose addition fails.
             l.FileList[0].Size = UINT64_MAX;
             l.TotalSize = UINT64_MAX;
         },
         false, "entry 1 \"data/a.txt\": sizes overflow"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        CFileList list = TwoFiles();
        c.change(list);
        // A failing case starts from non-empty text, so the match proves ValidateFileList wrote
        // its message. The nullptr call checks that the verdict is the same without anywhere to
        // write it.
        std::string problem = c.valid ? "" : "untouched";
        EXPECT_EQ(ValidateFileList(list, &problem), c.valid);
        EXPECT_EQ(problem, c.problem);
        EXPECT_EQ(ValidateFileList(list, nullptr), c.valid);
    }
}

// The path check needs the install folder; it runs before any folder is made.
TEST(ValidateFileList, RefusesAPathTooLongForTheInstallFolder) {
    // Each loop turn adds 201 bytes. After 19 turns the name is 3,819 bytes, still below 3,900, so
    // a 20th turn makes it 4,020. With "f.bin" the name is 4,025 bytes, in segments that stay
    // within the 255-byte limit.
    const std::string part(200, 'p');
    std::string deep;
    while (deep.size() < 3900) {
        deep += part + "/";
    }
    deep += "f.bin";
    CFileList list = TwoFiles();
    list.FileList[1].Name = deep;
    const std::string shortFolder = "/i";
    const std::string longFolder = "/" + std::string(250, 'f');
    std::string problem;
    // Without an install folder no path length is checked. With the 2-byte folder the joined path
    // passes, and with the 251-byte one it fails, so the limit lies between those two totals.
    EXPECT_TRUE(ValidateFileList(list, &problem));
    EXPECT_TRUE(ValidateFileList(list, &problem, &shortFolder)) << problem;
    EXPECT_FALSE(ValidateFileList(list, &problem, &longFolder));
    // rfind at position 0 is a starts-with test: the message quotes the name from its start,
    // though a name this long may be cut for the log.
    EXPECT_EQ(problem.rfind("entry 1 \"" + part, 0), 0u) << problem;
    EXPECT_TRUE(problem.ends_with("\": path too long in the install folder")) << problem;
}

// The sum of the processed sizes stands in for a TotalSize that over- or understates it.
TEST(EffectiveTotalSize, IsTheSumOfTheProcessedSizes) {
    CFileList list = TwoFiles();
    EXPECT_EQ(EffectiveTotalSize(list), 4u);
    // A TotalSize above the sum is ignored, and the result stays 3 + 1 = 4.
    list.TotalSize = 1000;
    EXPECT_EQ(EffectiveTotalSize(list), 4u);
    // With a count of 1 only abc.txt is processed, which gives 3. A TotalSize of 2 below that
    // still gives 3.
    list.TotalCount = 1;
    EXPECT_EQ(EffectiveTotalSize(list), 3u);
    list.TotalSize = 2;
    EXPECT_EQ(EffectiveTotalSize(list), 3u);
}

// A long non-ASCII name is cut for the log between characters, never inside one.
TEST(DescribeEntry, CutsALongNameBetweenCharacters) {
    std::string name;
    for (int i = 0; i < 100; ++i) {
        name += "日";  // three bytes: byte 200 falls inside the 67th
    }
    const std::string text = DescribeEntry(4, name, "unsafe name");
    const std::string shown = text.substr(std::string("entry 4 \"").size());
    // The text between the opening quote and the next quote is the shown name. 198 bytes are 66
    // whole three-byte characters, the last full character before byte 200.
    EXPECT_EQ(shown.substr(0, shown.find('"')).size(), 198u) << text;
    EXPECT_TRUE(text.ends_with("\": unsafe name"));
}

}  // namespace
