/*
 * Checks how a recording's date, device and transfer category turn into a folder path, and when no
 * path can be given. The tests set roots and device folder flags on a configuration object, ask
 * for the relative and full paths, and compare the text; only the last test creates folders on
 * disk. A root has to be set before paths are asked for.
 */
#include <gtest/gtest.h>

#include <string>

#include "Recording/MediaRecorderConfiguration.h"
#include "Runtime/FileSystem.h"
#include "Runtime/FileTestSupport.h"

namespace
{
mu::STimeComponents Date(int year, int month, int day)
{
    mu::STimeComponents date;
    date.m_iYear = year;
    date.m_iMonth = month;
    date.m_iDay = day;
    return date;
}
} // namespace

TEST(MediaRecorderConfiguration, DatedFolders)
{
    CMediaRecorderConfiguration config;
    // The root ends in a slash, yet the expected paths hold just one slash at the join.
    config.SetRootDir(L"/data/Recordings/");
    config.SetDownloadsRoot(L"/data/Downloads");

    struct SCase
    {
        EFileTransferCategory m_eCategory;
        bool m_bDeviceFolders;
        bool m_bDownloadsDeviceFolders;
        int m_iDevice;
        const wchar_t* m_szRelative;
        const wchar_t* m_szFull;
    };
    // A device folder appears only when the flag for that category is set and the device number is
    // above zero: 12 gives "Device 12", while 0 and -3 give none. Software updates and undefined
    // transfers ignore both flags and use the recordings root.
    const SCase cases[] = {
        {EFTC_RECORDING, false, false, 12, L"2024/05 May/07", L"/data/Recordings/2024/05 May/07"},
        {EFTC_RECORDING, true, false, 12, L"Device 12/2024/05 May/07", L"/data/Recordings/Device 12/2024/05 May/07"},
        {EFTC_RECORDING, true, false, 0, L"2024/05 May/07", L"/data/Recordings/2024/05 May/07"},
        {EFTC_RECORDING, true, false, -3, L"2024/05 May/07", L"/data/Recordings/2024/05 May/07"},
        {EFTC_DOWNLOADS, true, false, 12, L"2024/05 May/07", L"/data/Downloads/2024/05 May/07"},
        {EFTC_DOWNLOADS, false, true, 12, L"Device 12/2024/05 May/07", L"/data/Downloads/Device 12/2024/05 May/07"},
        {EFTC_SOFTWARE_UPDATE, true, true, 12, L"2024/05 May/07", L"/data/Recordings/2024/05 May/07"},
        {EFTC_UNDEFINED, true, true, 12, L"2024/05 May/07", L"/data/Recordings/2024/05 May/07"},
    };
    for (const SCase& c : cases)
    {
        config.m_bSeparateDeviceFolders = c.m_bDeviceFolders;
        config.m_bSeparateDownloadsDeviceFolders = c.m_bDownloadsDeviceFolders;
        // Stale text in both strings shows that the call replaces them and does not append.
        std::wstring relative = L"old", full = L"old";
        ASSERT_TRUE(config.GetDirectoryForTime(c.m_eCategory, Date(2024, 5, 7), c.m_iDevice, relative, full));
        EXPECT_EQ(c.m_szRelative, relative);
        EXPECT_EQ(c.m_szFull, full);
    }

    // Without a separate downloads root, downloads share the recordings root.
    config.SetDownloadsRoot(L"");
    std::wstring relative, full;
    ASSERT_TRUE(config.GetDirectoryForTime(EFTC_DOWNLOADS, Date(2023, 12, 31), 0, relative, full));
    EXPECT_EQ(L"/data/Recordings/2023/12 December/31", full);
    // Month 13 is not refused: the call succeeds and names the folder "13 Undefined".
    ASSERT_TRUE(config.GetDirectoryForTime(EFTC_RECORDING, Date(2023, 13, 1), 0, relative, full));
    EXPECT_EQ(L"2023/13 Undefined/01", relative);
}

TEST(MediaRecorderConfiguration, EmptyRootGivesNoFolder)
{
    CMediaRecorderConfiguration config;
    std::wstring relative, full;
    EXPECT_FALSE(config.GetDirectoryForTime(EFTC_RECORDING, Date(2024, 5, 7), 0, relative, full));
    EXPECT_FALSE(config.CreateDirectoryForNewFile(EFTC_RECORDING, Date(2024, 5, 7), 0, relative, full));
    // A downloads root alone does not serve recordings.
    config.SetDownloadsRoot(L"/data/Downloads");
    EXPECT_FALSE(config.GetDirectoryForTime(EFTC_RECORDING, Date(2024, 5, 7), 0, relative, full));
    EXPECT_EQ(L"/data/Downloads", config.GetRootDir(EFTC_DOWNLOADS));
    EXPECT_EQ(L"", config.GetRootDir(EFTC_RECORDING));
}

TEST(MediaRecorderConfiguration, CreatesEveryMissingFolder)
{
    filetest::CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    CMediaRecorderConfiguration config;
    config.SetRootDir(folder.WPath("Recordings"));
    config.m_bSeparateDeviceFolders = true;
    std::wstring relative, full;
    // The root itself does not exist yet either, so the whole chain down to the day has to be
    // made.
    ASSERT_TRUE(config.CreateDirectoryForNewFile(EFTC_RECORDING, Date(2024, 5, 7), 3, relative, full));
    EXPECT_EQ(folder.WPath("Recordings/Device 3/2024/05 May/07"), full);
    EXPECT_TRUE(mu::FileExists(full.c_str()));
    // Again: the folders exist already.
    EXPECT_TRUE(config.CreateDirectoryForNewFile(EFTC_RECORDING, Date(2024, 5, 7), 3, relative, full));

    ASSERT_TRUE(folder.WriteFile("blocker", "x"));
    // The root is now a plain file, under which no folder can be created, so the call has to
    // report failure.
    config.SetRootDir(folder.WPath("blocker"));
    EXPECT_FALSE(config.CreateDirectoryForNewFile(EFTC_RECORDING, Date(2024, 5, 7), 0, relative, full));
}
