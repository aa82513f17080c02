/*
 * Tests path handling in two ways: tables of literal cases for the functions that work on text,
 * and scratch folders for those that create, rename or sort real files. A table row holds the
 * inputs and the expected outcome, and a trace or streamed text names the row that failed. Joining
 * and containment are checked against each other, since a joined path must also count as under its
 * folder. One test counts the log records of failed chains, and another makes a chain while a
 * second thread removes the same folders.
 */
#include "Runtime/FolderPaths.h"

#include "Runtime/FileSystem.h"

#include "FileTestSupport.h"
#include "Support/ProcessKeepingLogger.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <thread>

using filetest::CScratchFolder;

namespace
{
    bool IsFolder(const std::wstring& path)
    {
        struct stat st;
        std::string narrow(path.begin(), path.end());
        return stat(narrow.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }

    // A wide string that may hold NUL characters.
    std::wstring W(const wchar_t* text, size_t length)
    {
        return std::wstring(text, length);
    }
}

TEST(FolderPathsTest, CreateDirectoriesPathMakesTheWholeChain)
{
    CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    const std::wstring base = folder.WPath();

    EXPECT_TRUE(mu::CreateDirectoriesPath(base + L"/a/b/c"));
    EXPECT_TRUE(IsFolder(base + L"/a/b/c"));
    EXPECT_TRUE(mu::CreateDirectoriesPath(base + L"/x/y/z//"));
    EXPECT_TRUE(IsFolder(base + L"/x/y/z"));
    // A backslash passed on the way back up is written as '/' on the way down.
    EXPECT_TRUE(mu::CreateDirectoriesPath(base + L"/m/p\\q/r"));
    EXPECT_TRUE(IsFolder(base + L"/m/p/q/r"));
    EXPECT_TRUE(mu::CreateDirectoriesPath(base + L"/a/b/c")); // already there

    ASSERT_TRUE(folder.WriteFile("file", "x"));
    EXPECT_FALSE(mu::CreateDirectoriesPath(base + L"/file/sub"));
    EXPECT_FALSE(mu::CreateDirectoriesPath(L""));

    // The length limit applies only when the folder does not exist yet.
    std::wstring longPath = base + L"/long/";
    // Fills the path up to 300 characters in total. The check that /long is absent shows that the
    // path is refused before any parent is made.
    longPath.append(300 - longPath.size(), L'n');
    ASSERT_EQ(300u, longPath.size());
    EXPECT_FALSE(mu::CreateDirectoriesPath(longPath));
    EXPECT_FALSE(IsFolder(base + L"/long"));
    // Two sections, of 150 characters and of what is left up to 300, stay below the usual limit of
    // 255 for one name. They are made with mkdir directly, so the folder exists before
    // CreateDirectoriesPath sees its long path.
    std::wstring existingLong = base + L"/" + std::wstring(150, L'e');
    ASSERT_EQ(0, mkdir(std::string(existingLong.begin(), existingLong.end()).c_str(), 0777));
    existingLong += L"/";
    existingLong.append(300 - existingLong.size(), L'e');
    ASSERT_EQ(0, mkdir(std::string(existingLong.begin(), existingLong.end()).c_str(), 0777));
    EXPECT_TRUE(mu::CreateDirectoriesPath(existingLong));
}

// Missing parents are what the chain is made for: making them is no failure to report (the
// first start made "Recordings/<year>/<month>/<day>" with a false error record). A chain that
// cannot be made is reported once, naming the folder that failed; another folder failing with
// the same error is reported too.
TEST(FolderPathsTest, OnlyAChainThatCannotBeMadeIsReported)
{
    CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    testsupport::CProcessKeepingLogger logger(IBaseLogger::SEV_UNDEFINED);
    EXPECT_TRUE(mu::CreateDirectoriesPath(folder.WPath("Recordings/2026/12 December/17")));
    EXPECT_TRUE(IsFolder(folder.WPath("Recordings/2026/12 December/17")));
    // The streamed text is evaluated only when the check fails, so Records()[0] is not read from
    // an empty list.
    EXPECT_TRUE(logger.Records().empty()) << logger.Records()[0].m_sText;

    ASSERT_TRUE(folder.WriteFile("file", "x"));
    ASSERT_TRUE(folder.WriteFile("other", "x"));
    EXPECT_FALSE(mu::CreateDirectoriesPath(folder.WPath("file/a/b")));
    EXPECT_FALSE(mu::CreateDirectoriesPath(folder.WPath("file/a/b")));
    ASSERT_EQ(1u, logger.Records().size());
    EXPECT_EQ(IBaseLogger::SEV_ERROR, logger.Records()[0].m_eSeverity);
    // The parent is a regular file, which gives error 20, "not a directory", on Linux. The record
    // names file/a, the first folder that could not be made, and not the full path asked for.
    EXPECT_EQ(0u, logger.Records()[0].m_sText.find("Failed to create directory " + folder.Path("file/a") + ": (20) "))
        << logger.Records()[0].m_sText;
    EXPECT_FALSE(mu::CreateDirectoriesPath(folder.WPath("other/c")));
    ASSERT_EQ(2u, logger.Records().size());
    EXPECT_EQ(0u, logger.Records()[1].m_sText.find("Failed to create directory " + folder.Path("other/c") + ": (20) "));
}

// Label "threads": FolderPathsThreads.*
// The old files remover takes empty folders while the recorders and the daily logs make their
// day's chain on other threads: every chain is made whole, and nothing is reported.
TEST(FolderPathsThreads, AChainIsMadeWholeWhileEmptyFoldersAreRemoved)
{
    CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    ASSERT_TRUE(folder.MakeFolder("Recordings"));
    testsupport::CProcessKeepingLogger logger(IBaseLogger::SEV_UNDEFINED);
    const std::wstring day = folder.WPath("Recordings/2026/12 December/17");
    // Deepest first, since a folder can be removed only once it is empty: one round can take 17,
    // then the month, then the year. Recordings is not listed and stays.
    const std::wstring levels[] = {day, folder.WPath("Recordings/2026/12 December"), folder.WPath("Recordings/2026")};
    std::atomic<bool> done(false);
    std::thread remover([&]() {
        while (!done.load())
            for (const std::wstring& level : levels)
                if (IsFolder(level))
                    mu::DeleteDirectory(level.c_str());
    });
    int failures = 0;
    for (int i = 0; i < 3000; ++i)
        if (!mu::CreateDirectoriesPath(day))
            ++failures;
    done = true;
    remover.join();
    EXPECT_EQ(0, failures);
    // Records of other kinds are let through, because the remover may find a folder filled again
    // between its check and the delete, and that failed delete may be logged.
    for (const auto& record : logger.Records())
        EXPECT_EQ(std::string::npos, record.m_sText.find("Failed to create directory")) << record.m_sText;
}

TEST(FolderPathsTest, SeparatorsAndSections)
{
    struct SCase
    {
        std::wstring m_wsPath;
        std::wstring m_wsWithSeparator;
        std::wstring m_wsWithoutSeparator;
        std::wstring m_wsFolderPart;
        std::wstring m_wsSection;
    };
    const SCase cases[] = {
        {L"a/b/c.txt", L"a/b/c.txt/", L"a/b/c.txt", L"a/b/", L"c.txt"},
        {L"c.txt", L"c.txt/", L"c.txt", L"", L"c.txt"},
        {L"/x", L"/x/", L"/x", L"/", L"x"},
        {L"a/b/", L"a/b/", L"a/b", L"a/b/", L""},
        {L"a\\", L"a\\", L"a", L"a\\", L""},
        {L"a\\b", L"a\\b/", L"a\\b", L"a\\", L"b"},
        {L"", L"", L"", L"", L""},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_wsPath);
        std::wstring path = c.m_wsPath;
        mu::AddFolderSeparator(path);
        EXPECT_EQ(c.m_wsWithSeparator, path);

        // copy writes no terminator; the zero-filled array supplies it. The longest case has 9
        // characters, so the added separator and the terminator fit well within 32.
        wchar_t buffer[32] = {};
        c.m_wsPath.copy(buffer, c.m_wsPath.size());
        mu::AddFolderSeparator(buffer);
        EXPECT_EQ(c.m_wsWithSeparator, buffer);

        path = c.m_wsPath;
        mu::RemoveLastFolderSeparator(path);
        EXPECT_EQ(c.m_wsWithoutSeparator, path);
        wchar_t buffer2[32] = {};
        c.m_wsPath.copy(buffer2, c.m_wsPath.size());
        mu::RemoveLastFolderSeparator(buffer2);
        EXPECT_EQ(c.m_wsWithoutSeparator, buffer2);

        path = c.m_wsPath;
        // Starts out filled, so that an empty section is known to come from the call.
        std::wstring section = L"old";
        mu::RemoveLastFolderNameSection(path, section);
        EXPECT_EQ(c.m_wsFolderPart, path);
        EXPECT_EQ(c.m_wsSection, section);
    }
    std::wstring twice = L"a//";
    mu::RemoveLastFolderSeparator(twice);
    EXPECT_EQ(L"a/", twice); // one separator at a time
}

TEST(FolderPathsTest, OneWayRelativeFolders)
{
    struct SCase
    {
        std::wstring m_wsFolder;
        bool m_bValid;
    };
    // A section is refused only when it is exactly two dots, so ... and a..b pass. Empty sections
    // are refused, which covers a leading separator and a//b, but one closing separator is
    // allowed: a/b/ passes and a// does not. Backslashes divide sections just like slashes.
    const SCase cases[] = {
        {L"2024/05", true},  {L"a/b/", true},    {L"", true},         {L"./a", true},
        {L"a/./b", true},    {L"...", true},     {L"a..b/c", true},   {L"a\\b", true},
        {L"/a", false},      {L"\\a", false},    {L"a//b", false},    {L"a\\/b", false},
        {L"../a", false},    {L"a/../b", false}, {L"a/..", false},    {L"..", false},
        {L"a\\..\\b", false}, {L"a//", false},
        {W(L"..\0x", 4), false}, // the system would see only ".."
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_wsFolder);
        EXPECT_EQ(c.m_bValid, mu::IsValidOneWayRelativeFolder(c.m_wsFolder));
    }
}

TEST(FolderPathsTest, NonPathFileNames)
{
    struct SCase
    {
        std::wstring m_wsName;
        bool m_bValid;
    };
    // Separators, the two dot names, the empty name and control characters are refused. The
    // control range goes beyond ASCII: 0x85 is refused, while the letter 0xE9 is accepted.
    const SCase cases[] = {
        {L"a.mp4", true},
        {L"...", true},
        {L".hidden", true},
        {L"name with spaces", true},
        {L"\u00E9t\u00E9.txt", true},
        {L"", false},
        {L".", false},
        {L"..", false},
        {L"a/b", false},
        {L"a\\b", false},
        {L"/", false},
        {W(L"a\0b", 3), false},
        {L"a\nb", false},
        {L"a\tb", false},
        {L"\x1F", false},
        {L"a\x7F", false},
        {L"a\x85", false},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_wsName);
        EXPECT_EQ(c.m_bValid, mu::IsValidNonPathFileName(c.m_wsName));
    }
}

TEST(FolderPathsTest, JoinPathUnderFolderKeepsNamesInside)
{
    struct SCase
    {
        std::wstring m_wsFolder;
        std::wstring m_wsName;
        const wchar_t* m_pszExpected; // null: refused
    };
    // The name is tidied and the folder is kept: a//b/ becomes a/b, ./a becomes a and backslashes
    // become slashes, while ../Data stays in front as given. An empty folder adds no separator,
    // which would make the result absolute. A name is refused when nothing is left of it, as with
    // "./", when it starts with a separator or when it has a section of two dots, even in a/..
    // which would not climb above the folder.
    const SCase cases[] = {
        {L"/data/rec", L"a.mp4", L"/data/rec/a.mp4"},
        {L"/data/rec/", L"a.mp4", L"/data/rec/a.mp4"},
        {L"/data/rec", L"2024/05/a.mp4", L"/data/rec/2024/05/a.mp4"},
        {L"/data/rec", L"2024\\05\\a.mp4", L"/data/rec/2024/05/a.mp4"},
        {L"/data/rec", L"./a", L"/data/rec/a"},
        {L"/data/rec", L"a//b/", L"/data/rec/a/b"},
        {L"/data/rec", L"..a", L"/data/rec/..a"},
        {L"../Data", L"x.txt", L"../Data/x.txt"},
        {L"", L"x.txt", L"x.txt"},
        {L"/data/rec", L"", nullptr},
        {L"/data/rec", L".", nullptr},
        {L"/data/rec", L"./", nullptr},
        {L"/data/rec", L"/", nullptr},
        {L"/data/rec", L"/etc/passwd", nullptr},
        {L"/data/rec", L"\\etc\\passwd", nullptr},
        {L"/data/rec", L"..", nullptr},
        {L"/data/rec", L"../rec2/x", nullptr},
        {L"/data/rec", L"a/../../x", nullptr},
        {L"/data/rec", L"a/..", nullptr},
        {L"/data/rec", L"a\\..\\..\\x", nullptr},
        {L"/data/rec", W(L"x\0/../../y", 10), nullptr},
        {L"/data/rec", L"a\nb", nullptr},
        {L"/data/rec", L"a/\x1B", nullptr},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_wsFolder + L" + " + c.m_wsName);
        // A refused name must leave the output alone, so a caller's earlier value survives.
        std::wstring path = L"unchanged";
        bool joined = mu::JoinPathUnderFolder(c.m_wsFolder, c.m_wsName, path);
        if (c.m_pszExpected == nullptr)
        {
            EXPECT_FALSE(joined);
            EXPECT_EQ(L"unchanged", path);
        }
        else
        {
            EXPECT_TRUE(joined);
            EXPECT_EQ(c.m_pszExpected, path);
            EXPECT_TRUE(mu::IsPathUnderFolder(c.m_wsFolder, path));
        }
    }
}

TEST(FolderPathsTest, IsPathUnderFolder)
{
    struct SCase
    {
        std::wstring m_wsFolder;
        std::wstring m_wsPath;
        bool m_bUnder;
    };
    // Dots are worked out before whole sections are compared: /data/rec/a/../b comes to
    // /data/rec/b and is under, /data/rec/a/../.. comes to /data and is not. The folder itself
    // does not count as under, and neither does /data/recordings, which merely shares the leading
    // characters. Absolute and relative paths do not match, and letter case counts.
    const SCase cases[] = {
        {L"/data/rec", L"/data/rec/a", true},
        {L"/data/rec/", L"/data/rec/./a", true},
        {L"/data/rec", L"/data/rec/a/../b", true},
        {L"/data/rec", L"//data//rec//a", true},
        {L"/data\\rec", L"/data/rec/x", true},
        {L"../Data", L"../Data/x", true},
        {L"", L"x", true},
        {L"/", L"/x", true},
        {L"/data/rec", L"/data/rec", false},
        {L"/data/rec", L"/data/rec/", false},
        {L"/data/rec", L"/data/recordings/a", false},
        {L"/data/rec", L"/data/rec/../x", false},
        {L"/data/rec", L"/data/rec/a/../..", false},
        {L"/data/rec", L"/data", false},
        {L"/data", L"data/x", false},
        {L"data", L"/data/x", false},
        {L"/Data", L"/data/x", false},
        {L"../Data", L"../Data/../x", false},
        {L"", L"../x", false},
        {L"", L"", false},
        {L"/data", W(L"/data/x\0y", 9), false},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_wsFolder + L" | " + c.m_wsPath);
        EXPECT_EQ(c.m_bUnder, mu::IsPathUnderFolder(c.m_wsFolder, c.m_wsPath));
    }
}

TEST(FolderPathsTest, CompareDirectoryPaths)
{
    struct SCase
    {
        const char* m_pszA;
        const char* m_pszB;
        int m_iResult;
    };
    // The result is the position of the first difference, counted from 1, negative when the first
    // path sorts lower. For a/b and a/c the third characters differ and b is below c, so -3. Where
    // one path ends early, the position just past its end counts: ab against a gives 2.
    const SCase cases[] = {
        {"C:\\Data\\A", "c:/data/a", 0},
        {"a/b", "a/c", -3},
        {"a/c", "a/b", 3},
        {"ab", "a", 2},
        {"a", "ab", -2},
        {"", "", 0},
        {"", "x", -1},
        {"x", "", 1},
        {"a/", "a\\", 0},
        {"a[", "A{", -2}, // only letters are folded: '[' < '{'
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(std::string(c.m_pszA) + " | " + c.m_pszB);
        EXPECT_EQ(c.m_iResult, mu::CompareDirectoryPaths(c.m_pszA, c.m_pszB));
        std::wstring a(c.m_pszA, c.m_pszA + strlen(c.m_pszA));
        std::wstring b(c.m_pszB, c.m_pszB + strlen(c.m_pszB));
        EXPECT_EQ(c.m_iResult, mu::CompareDirectoryPaths(a.c_str(), b.c_str()));
    }
    // The narrow form compares signed bytes, the wide form character codes.
    EXPECT_EQ(-1, mu::CompareDirectoryPaths("\xC3", "a"));
    // The byte 0xC3 is -61 as a signed char and so below 'a', 97; as a character code it is 195
    // and above it.
    EXPECT_EQ(1, mu::CompareDirectoryPaths(L"\u00C3", L"a"));
}

TEST(FolderPathsTest, SortingNames)
{
    std::vector<std::wstring> names = {L"ab", L"", L"b", L"a"};
    mu::SortFileNamesDescending(names);
    EXPECT_EQ((std::vector<std::wstring>{L"b", L"ab", L"a", L""}), names);
    mu::SortFileNames(names);
    EXPECT_EQ((std::vector<std::wstring>{L"", L"a", L"ab", L"b"}), names);

    // The first difference decides, not the length. Equal strings give false, as a sort order
    // requires, and upper case comes before lower case.
    EXPECT_TRUE(mu::IsAlphabeticallyLaterString(L"b", L"abc"));
    EXPECT_TRUE(mu::IsAlphabeticallyLaterString(L"ab", L"a"));
    EXPECT_FALSE(mu::IsAlphabeticallyLaterString(L"a", L"a"));
    EXPECT_FALSE(mu::IsAlphabeticallyLaterString(L"B", L"a"));

    mu::SFileAndTime early{L"e", 5};
    // This is 2 to the power of 32; cut down to 32 bits it would be 0 and wrongly come before 5.
    mu::SFileAndTime late{L"l", 0x100000000ull};
    EXPECT_TRUE(mu::IsTimeBefore(early, late));
    EXPECT_FALSE(mu::IsTimeBefore(late, early));

    // The prefix is put in front as it is, so the caller has to include the separator.
    std::vector<std::wstring> prefixed = {L"a", L"b"};
    mu::AddPrefixToFileNames(L"/x/", prefixed);
    EXPECT_EQ((std::vector<std::wstring>{L"/x/a", L"/x/b"}), prefixed);
}

TEST(FolderPathsTest, SortFileNamesByFileTimeOldestFirst)
{
    CScratchFolder folder;
    ASSERT_TRUE(folder.WriteFile("second", "x"));
    // The status-change time counts in whole seconds, on the file system's own clock: write
    // the next file again until its second is a later one.
    struct stat first = {};
    ASSERT_EQ(0, stat(folder.Path("second").c_str(), &first));
    struct stat next = {};
    // Each pass rewrites the file and so renews its change time, with 20 milliseconds in between,
    // until the second has moved on. Without this both files could share a second and their order
    // would prove nothing.
    do
    {
        struct timespec pause = {0, 20 * 1000 * 1000};
        nanosleep(&pause, nullptr);
        ASSERT_TRUE(folder.WriteFile("third", "x"));
        ASSERT_EQ(0, stat(folder.Path("third").c_str(), &next));
    } while (next.st_ctim.tv_sec <= first.st_ctim.tv_sec);
    // The names start in the reverse of the expected order, so an untouched list would fail. A
    // file that does not exist sorts before those that do.
    std::vector<std::wstring> names = {L"third", L"second", L"missing"};
    mu::SortFileNamesByFileTime(names, folder.WPath());
    EXPECT_EQ((std::vector<std::wstring>{L"missing", L"second", L"third"}), names);
}

TEST(FolderPathsTest, RenameFileInDirectory)
{
    CScratchFolder folder;
    ASSERT_TRUE(folder.WriteFile("old", "content"));
    EXPECT_TRUE(mu::RenameFileInDirectory(folder.WPath(), L"old", L"new"));
    EXPECT_EQ("content", folder.ReadFile("new"));
    // The folder is accepted with or without a closing separator.
    EXPECT_TRUE(mu::RenameFileInDirectory(folder.WPath() + L"/", L"new", L"newer"));
    EXPECT_EQ("content", folder.ReadFile("newer"));
    EXPECT_FALSE(mu::RenameFileInDirectory(folder.WPath(), L"old", L"other"));
}

TEST(FolderPathsTest, ResolvedPathInsideOrEqualTakesWholeSections)
{
    struct Case
    {
        const char* root;
        const char* path;
        bool inside;
    };
    // Unlike IsPathUnderFolder, the root itself counts as inside. An empty root or path is
    // refused, so an empty root does not end up matching everything.
    const Case cases[] = {
        {"/data/rec", "/data/rec", true},
        {"/data/rec", "/data/rec/a.mp4", true},
        {"/data/rec", "/data/recordings/a.mp4", false},
        {"/data/rec", "/data", false},
        {"/", "/etc/passwd", true},
        {"/data/rec/", "/data/rec/a", true},
        {"", "/data/rec", false},
        {"/data/rec", "", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.inside, mu::IsResolvedPathInsideOrEqual(c.root, c.path)) << c.root << " | " << c.path;
}
