/*
 * Checks folder scans, creation, deletion, renaming, sizes, times, disk space and the temporary
 * folder setting against real files in a scratch folder. A readdir defined here hands calls on to
 * the system's and can blank the entry types through a static flag, so the scans run with and
 * without them. The fixture fills the folder before a scan test and clears the flag afterwards.
 * Several tests count log records as a running total, and since a repeated error is logged once,
 * the order of their calls matters.
 */
#include "Runtime/FileSystem.h"

#include "FileTestSupport.h"
#include "Support/ProcessKeepingLogger.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <thread>

using testsupport::CProcessKeepingLogger;
using filetest::CScratchFolder;

// While set, every directory entry is reported with an unknown type, as on file systems
// whose listings carry none.
static bool s_bHideEntryTypes = false;

// Being defined in the test program, this is found before the C library's readdir when the symbol
// is resolved dynamically. It needs the system's exact signature and C linkage, or the calls would
// not land here.
extern "C" struct dirent* readdir(DIR* dir)
{
    using ReaddirFunction = struct dirent* (*)(DIR*);
    // RTLD_NEXT finds the next readdir after this one, the real one; an ordinary lookup could
    // return this function again and recurse without end.
    static ReaddirFunction s_pfnReal = reinterpret_cast<ReaddirFunction>(dlsym(RTLD_NEXT, "readdir"));
    struct dirent* entry = s_pfnReal(dir);
    if (entry != nullptr && s_bHideEntryTypes)
        entry->d_type = DT_UNKNOWN;
    return entry;
}

namespace
{
    std::vector<std::wstring> Sorted(std::vector<std::wstring> names)
    {
        std::sort(names.begin(), names.end());
        return names;
    }

    class FileSystemScanTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            ASSERT_TRUE(m_folder.IsValid());
            // The names are picked to catch wrong matches: the bare suffix, another letter case,
            // the suffix in the middle. \xC3\xA9 is valid UTF-8, \xFF is not, and that last name
            // appears in none of the expected lists. Its literal is split because b, a and d are
            // hex digits and would be taken into the escape.
            for (const char* name : {"a.mfd", ".mfd", "b.MFD", "c.mfd.partial", "noext", "\xC3\xA9.mfd",
                                     "\xFF" "bad.mfd"})
                ASSERT_TRUE(m_folder.WriteFile(name, "x"));
            ASSERT_TRUE(m_folder.MakeFolder("d.mfd"));
            ASSERT_TRUE(m_folder.MakeFolder("2024_05_01"));
            ASSERT_EQ(0, symlink(m_folder.Path("2024_05_01").c_str(), m_folder.Path("linkdir").c_str()));
        }

        // The scan tests end with the flag set, and it is static, so without this reset it would
        // carry over into later tests.
        void TearDown() override { s_bHideEntryTypes = false; }

        CScratchFolder m_folder;
    };

    struct SSuffixCase
    {
        const wchar_t* m_pszSuffix;
        std::vector<std::wstring> m_vExpected;
    };

    // Already in the order Sorted gives, by character code: the dot first, 0xE9 last. The link
    // counts as a file although it points to a folder; the two real folders are left out.
    const std::vector<std::wstring> kEveryFile = {L".mfd", L"a.mfd", L"b.MFD", L"c.mfd.partial", L"linkdir",
                                                 L"noext", L"\u00E9.mfd"};
}

TEST_F(FileSystemScanTest, FindFilesSelectsBySuffix)
{
    // The match is on the end of the name, respects letter case and needs at least one character
    // before the suffix. So .mfd finds a.mfd but neither .mfd, b.MFD nor c.mfd.partial, and the
    // folder d.mfd is skipped too.
    const SSuffixCase cases[] = {
        {L".mfd", {L"a.mfd", L"\u00E9.mfd"}},
        {L"MFD", {L"b.MFD"}},
        {L".partial", {L"c.mfd.partial"}},
        {L"a.mfd", {}}, // the whole name does not count
        {L".xyz", {}},
        {nullptr, kEveryFile},
        {L"", kEveryFile},
        {L"*", kEveryFile},
        {L".*", kEveryFile},
        {L"*.*", kEveryFile},
    };
    // The same table holds in both passes: with the type hidden, the scan must still tell folders
    // from files and keep the link a file.
    for (bool hideTypes : {false, true})
    {
        s_bHideEntryTypes = hideTypes;
        for (const SSuffixCase& c : cases)
        {
            std::vector<std::wstring> names;
            int count = mu::FindFiles(m_folder.WPath().c_str(), c.m_pszSuffix, names);
            SCOPED_TRACE(c.m_pszSuffix != nullptr ? c.m_pszSuffix : L"(null)");
            SCOPED_TRACE(hideTypes ? "types hidden" : "types listed");
            EXPECT_EQ(static_cast<int>(c.m_vExpected.size()), count);
            EXPECT_EQ(c.m_vExpected, Sorted(names));
        }
    }
}

TEST_F(FileSystemScanTest, FindSubDirectoriesListsFoldersOnly)
{
    for (bool hideTypes : {false, true})
    {
        s_bHideEntryTypes = hideTypes;
        std::vector<std::wstring> names;
        EXPECT_EQ(2, mu::FindSubDirectories(m_folder.WPath().c_str(), names));
        EXPECT_EQ((std::vector<std::wstring>{L"2024_05_01", L"d.mfd"}), Sorted(names));
    }
}

TEST_F(FileSystemScanTest, ScansAppendAndStripTrailingSeparators)
{
    // Scans add to the list: one kept name, two folders and two files make five, while each call
    // returns just its own count.
    std::vector<std::wstring> names = {L"keep"};
    std::wstring withSeparators = m_folder.WPath() + L"///";
    EXPECT_EQ(2, mu::FindSubDirectories(withSeparators.c_str(), names));
    EXPECT_EQ(2, mu::FindFiles(withSeparators.c_str(), L".mfd", names));
    ASSERT_EQ(5u, names.size());
    EXPECT_EQ(L"keep", names[0]);

    // A missing folder gives -1, which a caller can tell from the 0 of a scan without matches.
    std::vector<std::wstring> untouched = {L"keep"};
    std::wstring missing = m_folder.WPath("missing");
    EXPECT_EQ(-1, mu::FindSubDirectories(missing.c_str(), untouched));
    EXPECT_EQ(-1, mu::FindFiles(missing.c_str(), nullptr, untouched));
    EXPECT_EQ(std::vector<std::wstring>{L"keep"}, untouched);

    // Here the whole path is a separator. Stripping it as above would leave an empty path, so the
    // root has to survive the trimming.
    std::vector<std::wstring> root;
    EXPECT_GT(mu::FindSubDirectories(L"/", root), 0);
    EXPECT_NE(root.end(), std::find(root.begin(), root.end(), L"tmp"));
}

TEST(FileSystemTest, CreateAndDeleteFolders)
{
    CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    std::wstring sub = folder.WPath("sub");
    EXPECT_TRUE(mu::CreateDir(sub.c_str()));
    EXPECT_TRUE(mu::CreateDir(sub.c_str())); // an existing folder counts as made
    ASSERT_TRUE(folder.WriteFile("sub/file", "x"));

    // Created after the calls that succeed, so the counts start from zero and grow through the
    // test: 1 and 2 for creation, 3 for the folder that is not empty, 4 for the unlink.
    CProcessKeepingLogger logger(IBaseLogger::SEV_UNDEFINED);
    std::wstring deep = folder.WPath("missing/deeper");
    EXPECT_FALSE(mu::CreateDir(deep.c_str()));
    EXPECT_FALSE(mu::CreateDir(deep.c_str()));
    ASSERT_EQ(1u, logger.Records().size()); // the same error is reported once
    EXPECT_EQ(IBaseLogger::SEV_ERROR, logger.Records()[0].m_eSeverity);
    EXPECT_NE(std::string::npos, logger.Records()[0].m_sText.find("Failed to create directory"));
    EXPECT_TRUE(mu::CreateDir(sub.c_str()));
    EXPECT_FALSE(mu::CreateDir(deep.c_str()));
    EXPECT_EQ(2u, logger.Records().size()); // a success in between clears the remembered error

    EXPECT_FALSE(mu::DeleteDirectory(sub.c_str())); // not empty
    EXPECT_EQ(3u, logger.Records().size());
    std::wstring file = folder.WPath("sub/file");
    EXPECT_TRUE(mu::DeleteFilePath(file.c_str()));
    EXPECT_TRUE(mu::DeleteFilePath(file.c_str())); // already gone
    EXPECT_TRUE(mu::DeleteDirectory(sub.c_str()));
    EXPECT_FALSE(mu::FileExists(sub.c_str()));
    EXPECT_EQ(3u, logger.Records().size());

    ASSERT_TRUE(folder.MakeFolder("dir"));
    std::wstring dir = folder.WPath("dir");
    EXPECT_FALSE(mu::DeleteFilePath(dir.c_str())); // unlink of a folder fails and is reported
    ASSERT_EQ(4u, logger.Records().size());
    EXPECT_EQ(0u, logger.Records()[3].m_sText.find("Failed to delete file \"" + folder.Path("dir") + "\": ("));
}

// Writing out a file system is asked through a folder or a file on it; a path that is not
// there fails and is reported.
TEST(FileSystemTest, TheFileSystemOfAPathIsWrittenOut)
{
    CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    ASSERT_TRUE(folder.WriteFile("file", "x"));
    CProcessKeepingLogger logger(IBaseLogger::SEV_UNDEFINED);
    std::wstring root = folder.WPath();
    std::wstring file = folder.WPath("file");
    std::wstring missing = folder.WPath("missing");
    EXPECT_TRUE(mu::SyncFileSystem(root.c_str()));
    EXPECT_TRUE(mu::SyncFileSystem(file.c_str()));
    EXPECT_TRUE(logger.Records().empty());
    EXPECT_FALSE(mu::SyncFileSystem(missing.c_str()));
    ASSERT_EQ(1u, logger.Records().size());
    EXPECT_EQ(IBaseLogger::SEV_ERROR, logger.Records()[0].m_eSeverity);
    EXPECT_NE(std::string::npos, logger.Records()[0].m_sText.find(folder.Path("missing")));
}

// Label "threads": FileSystemThreads.*
// Storage, recording and the crash reporter create folders on their own threads; the
// remembered error is shared by all of them.
TEST(FileSystemThreads, FoldersAreCreatedFromManyThreads)
{
    CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    CProcessKeepingLogger logger(IBaseLogger::SEV_UNDEFINED);
    const std::wstring existing = folder.WPath();
    const std::wstring missing = folder.WPath("missing/deeper");
    std::atomic<int> wrong(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t]() {
            for (int i = 0; i < 200; ++i)
            {
                // Successes and failures alternate, and neighbouring threads start on opposite
                // turns, so calls that set the remembered error overlap with calls that clear it.
                // For t = 1 the turns i = 1, 3, 5 fail. CreateDir returns true on success, so a
                // result equal to fails is a wrong one.
                bool fails = (i + t) % 2 == 0;
                if (mu::CreateDir(fails ? missing.c_str() : existing.c_str()) == fails)
                    ++wrong;
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(0, wrong.load());
    // How many of the 400 failures are logged depends on how the threads interleave, so the exact
    // count is left open.
    EXPECT_FALSE(logger.Records().empty());
    for (const auto& record : logger.Records())
        EXPECT_EQ(0u, record.m_sText.find("Failed to create directory"));
}

TEST(FileSystemTest, RenameReplacesTarget)
{
    CScratchFolder folder;
    ASSERT_TRUE(folder.WriteFile("from", "new"));
    ASSERT_TRUE(folder.WriteFile("to", "old"));
    std::wstring from = folder.WPath("from");
    std::wstring to = folder.WPath("to");
    EXPECT_TRUE(mu::RenameFilePath(from.c_str(), to.c_str()));
    EXPECT_EQ("new", folder.ReadFile("to"));
    EXPECT_FALSE(mu::FileExists(from.c_str()));

    CProcessKeepingLogger logger(IBaseLogger::SEV_UNDEFINED);
    EXPECT_FALSE(mu::RenameFilePath(from.c_str(), to.c_str()));
    ASSERT_EQ(1u, logger.Records().size());
    EXPECT_NE(std::string::npos, logger.Records()[0].m_sText.find(folder.Path("from")));
}

TEST(FileSystemTest, SizesExistenceAndTimes)
{
    CScratchFolder folder;
    ASSERT_TRUE(folder.WriteFile("a", "12345"));
    ASSERT_TRUE(folder.WriteFile("b", ""));
    std::wstring a = folder.WPath("a");
    std::wstring b = folder.WPath("b");
    EXPECT_EQ(5u, mu::GetFileSizeByPath(a.c_str()));
    EXPECT_EQ(5u, mu::FileSize(folder.Path("a").c_str()));
    EXPECT_TRUE(mu::FileExists(folder.Path("a").c_str()));
    EXPECT_TRUE(mu::FileExists(folder.WPath().c_str())); // a folder exists too

    CProcessKeepingLogger logger(IBaseLogger::SEV_UNDEFINED);
    std::wstring missing = folder.WPath("missing");
    EXPECT_FALSE(mu::FileExists(missing.c_str()));
    // Both size functions return 0 for a missing file, but this one stays silent while FileSize
    // adds a record.
    EXPECT_EQ(0u, mu::GetFileSizeByPath(missing.c_str()));
    EXPECT_TRUE(logger.Records().empty());
    EXPECT_EQ(0u, mu::FileSize(folder.Path("missing").c_str()));
    EXPECT_EQ(1u, logger.Records().size());

    // Times past 2038 go through unharmed.
    const unsigned long long kAccess = 3000000000ull;
    // Both values are above 2147483647, the largest signed 32-bit number, and they differ so that
    // swapped access and modification times would show.
    const unsigned long long kModified = 2900000000ull;
    unsigned long long change = 0;
    // The change time goes in as 0 and still comes back as a recent second: the system stamps it
    // itself, and a caller cannot choose it.
    EXPECT_TRUE(mu::SetFileTimesByPath(a.c_str(), change, kAccess, kModified));
    unsigned long long access = 0;
    unsigned long long modified = 0;
    ASSERT_TRUE(mu::GetFileTimesByPath(a.c_str(), change, access, modified));
    EXPECT_EQ(kAccess, access);
    EXPECT_EQ(kModified, modified);
    EXPECT_GT(change, 1500000000ull);

    EXPECT_TRUE(mu::SetFileTimesByPath(b.c_str(), change, access, modified));
    unsigned long long change2 = 0;
    unsigned long long access2 = 0;
    unsigned long long modified2 = 0;
    ASSERT_TRUE(mu::GetFileTimesByPath(b.c_str(), change2, access2, modified2));
    EXPECT_EQ(access, access2);
    EXPECT_EQ(modified, modified2);

    // One variable serves as all three outputs, so a write to any of them would replace the 7.
    unsigned long long untouched = 7;
    EXPECT_FALSE(mu::GetFileTimesByPath(missing.c_str(), untouched, untouched, untouched));
    EXPECT_EQ(7u, untouched);
    EXPECT_FALSE(mu::SetFileTimesByPath(missing.c_str(), change, access, modified));
}

TEST(FileSystemTest, DiskSpaceCountsOnlyUnreservedSpace)
{
    CScratchFolder folder;
    struct statvfs sv;
    ASSERT_EQ(0, statvfs(folder.Path().c_str(), &sv));
    unsigned long long total = 0;
    unsigned long long available = 0;
    ASSERT_TRUE(mu::GetDiskSpaceAvailable(folder.WPath().c_str(), total, available));
    EXPECT_EQ(static_cast<unsigned long long>(sv.f_blocks) * sv.f_frsize, total);
    // Other processes may write meanwhile: allow some slack around the direct reading.
    unsigned long long expected = static_cast<unsigned long long>(sv.f_bavail) * sv.f_frsize;
    // 64 shifted left by 20 is 67108864 bytes, or 64 MiB. The slack is added to one side or the
    // other, because an unsigned subtraction would wrap round to a huge number when less than that
    // is free.
    unsigned long long slack = 64ull << 20;
    EXPECT_LE(available, expected + slack);
    EXPECT_GE(available + slack, expected);
    EXPECT_LE(available, total);

    CProcessKeepingLogger logger(IBaseLogger::SEV_UNDEFINED);
    std::wstring missing = folder.WPath("missing");
    // Both variables still hold the good reading, so the zeros show that a failure clears them,
    // unlike GetFileTimesByPath, which leaves its outputs alone.
    EXPECT_FALSE(mu::GetDiskSpaceAvailable(missing.c_str(), total, available));
    EXPECT_EQ(0u, total);
    EXPECT_EQ(0u, available);
    size_t logged = logger.Records().size();
    EXPECT_LE(logged, 1u);
    EXPECT_FALSE(mu::GetDiskSpaceAvailable(missing.c_str(), total, available));
    EXPECT_EQ(logged, logger.Records().size()); // the same error is not repeated
}

TEST(FileSystemTest, TemporaryFolderIsSettable)
{
    // The setting outlives the test, so it is saved here and put back below; the check expects
    // that no earlier test left another folder set.
    std::wstring original;
    mu::GetTemporaryFilesDirectory(original);
    EXPECT_EQ(L"/usr/tmp/", original);

    CScratchFolder folder;
    mu::SetTemporaryFilesDirectory(folder.WPath().c_str());
    std::wstring temporary;
    mu::GetTemporaryFilesDirectory(temporary);
    EXPECT_EQ(folder.WPath() + L"/", temporary);
    std::wstring file = temporary + L"scratch";
    EXPECT_TRUE(mu::CreateDir(file.c_str()));
    EXPECT_TRUE(mu::FileExists(file.c_str()));

    // The original already ends in a separator and must come back with that one, not two.
    mu::SetTemporaryFilesDirectory(original.c_str());
    mu::GetTemporaryFilesDirectory(temporary);
    EXPECT_EQ(original, temporary);

    std::wstring executable = L"x";
    mu::GetExecutableDirectory(executable);
    EXPECT_TRUE(executable.empty());
    EXPECT_EQ(L'/', mu::GetFolderSeparator());
}
