// The old files remover: its name tests, its thresholds, the oldest-first walk over the
// recordings and downloads trees and their device folders, what it never deletes, the full
// disk, and the deletion of whole trees.

#include <gtest/gtest.h>

#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "Registry/MediaRecorderConfiguration.h"
#include "Recording/OldFilesRemover.h"
#include "Support/KeepingLogger.h"
#include "StorageTestSupport.h"

namespace
{

using storagetest::CScratchFolder;
using storagetest::Exists;
using storagetest::TreeBytes;
using storagetest::Wide;
using storagetest::WriteFile;

// Decimal gigabyte. In the walk tests a file of n bytes counts as n times this, so tiny files can
// fill or free a large volume.
const unsigned long long GB = 1000000000ULL;

// Picks the static name test a table row goes to, so that one table can cover all eight tests.
enum ENameTest
{
    NT_LOCATIONS,
    NT_EVENTS,
    NT_DEBUG,
    NT_TRANSFERS,
    NT_IMAGE,
    NT_MODEM,
    NT_NAMED,
    NT_AUTO_PATH
};

// One row of the name table. Where m_iDevice is 0 or more, the name test must store that number
// even when it rejects the name; with -1 the number is not compared.
struct SNameCase
{
    ENameTest m_eTest;
    const wchar_t* m_wszName;
    bool m_bAccepted;
    int m_iDevice;
};

// Sends the row to its name test. The device is preset to -1, a value no compared row expects, so
// a name test that forgets to store a number shows up as a mismatch. The last three tests take no
// device argument and leave the -1 in place.
bool RunNameTest(const SNameCase& c, int& device)
{
    device = -1;
    switch (c.m_eTest)
    {
    case NT_LOCATIONS: return COldFilesRemover::IsLocationsLogFile(c.m_wszName, device);
    case NT_EVENTS: return COldFilesRemover::IsEventsLogFile(c.m_wszName, device);
    case NT_DEBUG: return COldFilesRemover::IsDebugLogFile(c.m_wszName, device);
    case NT_TRANSFERS: return COldFilesRemover::IsTransfersListFile(c.m_wszName, device);
    case NT_IMAGE: return COldFilesRemover::IsAutoImageFile(c.m_wszName, device);
    case NT_MODEM: return COldFilesRemover::IsModemDiagnosticsLogFile(c.m_wszName);
    case NT_NAMED: return COldFilesRemover::IsNamedRecordingFile(c.m_wszName);
    case NT_AUTO_PATH: return COldFilesRemover::IsAutoGenFile(c.m_wszName);
    }
    // Reached only for a value outside the enumerators, since each case above returns.
    return false;
}

TEST(OldFilesRemoverNames, AutomaticAndUserNamedFiles)
{
    // Device -1: the test gives no number.
    const SNameCase cases[] = {
        {NT_LOCATIONS, L"LocationsLog_2012_05_31.txt", true, 0},
        {NT_LOCATIONS, L"ServerLocations.txt", true, 0},
        {NT_LOCATIONS, L"DeviceLocations_12.txt", true, 12},
        {NT_LOCATIONS, L"Locations_12.txt", false, 0},
        {NT_EVENTS, L"EventsLog_2012_05_31.txt", true, 0},
        {NT_EVENTS, L"ServerEvents.txt", true, 0},
        {NT_EVENTS, L"DeviceEvents_7.txt", true, 7},
        {NT_EVENTS, L"deviceevents_7.txt", false, 0},
        {NT_DEBUG, L"DebugLog_2012_05_31.txt", true, 0},
        {NT_DEBUG, L"ServerLog.txt", true, 0},
        {NT_DEBUG, L"DeviceLog_3.txt", true, 3},
        {NT_DEBUG, L"Exception_1.txt", true, 0},
        {NT_DEBUG, L"Debug.txt", false, 0},
        {NT_TRANSFERS, L"transfers_list_12.txt", true, 12},
        {NT_TRANSFERS, L"transfers_list_.txt", true, 0},
        {NT_TRANSFERS, L"Transfers_list_12.txt", false, 0},
        {NT_IMAGE, L"StillImage_000000000427.jpg", true, 427},
        {NT_IMAGE, L"StillImage_123456789", false, 0},
        {NT_IMAGE, L"Gate_Motion_5.jpg", true, 5},
        {NT_IMAGE, L"Cam_Image_9.jpg", true, 9},
        {NT_IMAGE, L"12_00_00_0007_1.jpg", true, 7},
        {NT_IMAGE, L"12_00_0_0007_1.jpg", false, 0},
        {NT_IMAGE, L"front.jpg", false, 0},
        {NT_MODEM, L"DIAG1234.log", true, -1},
        {NT_MODEM, L"DIAG12.log", true, -1},
        {NT_MODEM, L"DIAG1.log", false, -1},
        {NT_MODEM, L"20120531120000.bin", true, -1},
        {NT_MODEM, L"2012053112000a.bin", false, -1},
        {NT_MODEM, L"dmlog_1.dml", true, -1},
        {NT_MODEM, L"dmlog_.dml", false, -1},
        {NT_NAMED, L"12_00_00_Front Door_Video 1.mp4", true, -1},
        {NT_NAMED, L"12_00_00_Front Door_Video 1.mfd", true, -1},
        {NT_NAMED, L"12_00_00_0007_1.mp4", true, -1},
        {NT_NAMED, L"12_00_00_FrontDoor.mp4", false, -1},
        {NT_NAMED, L"12_00_00_Front_Door.mp4.partial", false, -1},
        {NT_NAMED, L"Front Door.mp4", false, -1},
        {NT_NAMED, L"12_00_00_Front_Door", false, -1},
        {NT_AUTO_PATH, L"/r/2012/05 May/31/12_00_00_0007_1.mp4", true, -1},
        {NT_AUTO_PATH, L"/r/2012/05 May/31/12_00_00_0007_1.mfd", true, -1},
        {NT_AUTO_PATH, L"/r/2012/05 May/31/12_00_00_0007_1.mif", true, -1},
        {NT_AUTO_PATH, L"/r/2012/05 May/31/DeviceEvents_7.txt", true, -1},
        {NT_AUTO_PATH, L"/r/2012/05 May/31/DIAG1234.log", true, -1},
        {NT_AUTO_PATH, L"/r/2012/05 May/31/transfers_list_3.xml", true, -1},
        {NT_AUTO_PATH, L"/r/2012/05 May/31/Front Door.mp4", false, -1},
        {NT_AUTO_PATH, L"/r/2012/05 May/31/12_00_00_Front_Door.mp4", false, -1},
        {NT_AUTO_PATH, L"/r/2012/05 May/31/12_00_00_0007_1", false, -1},
        {NT_AUTO_PATH, L"/r/2012.05/12_00_00_0007_1", false, -1},
        {NT_AUTO_PATH, L"/r/2012/05 May/31/.mp4", false, -1},
        {NT_AUTO_PATH, L"/r/2012/05 May/31/12_00_00_0007_1.mp4.partial", false, -1},
        {NT_AUTO_PATH, L"/r/2012/05 May/31/DeviceEvents_7", false, -1},
        {NT_AUTO_PATH, L"C:\\r\\31\\12_00_00_0007_1.avi", true, -1},
    };
    for (const SNameCase& c : cases)
    {
        // Copies the name character by character into a narrow string, which is enough because the
        // table's names are plain ASCII. A failure then names the row it came from.
        SCOPED_TRACE(std::string(c.m_wszName, c.m_wszName + wcslen(c.m_wszName)));
        int device = -1;
        EXPECT_EQ(c.m_bAccepted, RunNameTest(c, device));
        // Rejected rows with 0 are compared too: Locations_12.txt must be refused and still leave
        // 0, not the preset -1 and not 12.
        if (c.m_iDevice >= 0)
        {
            EXPECT_EQ(c.m_iDevice, device);
        }
    }
}

// The low mark is a twentieth of the total. The high mark is a tenth, or low plus the split
// threshold when that is positive. For 1000 GB and a split of 10 GB this gives 50 and 60 GB. A
// split of 950 GB would put the high mark at the total itself, so 70 % is used, while one byte
// less still gives 1000 GB - 1.
TEST(OldFilesRemoverThresholds, IntegerThresholdsOfLargeVolumes)
{
    // One volume size and split threshold with the marks expected from them. The two marks mean
    // nothing when m_bUsable is false.
    struct SCase
    {
        unsigned long long m_ullTotal;
        long long m_llSplit;
        bool m_bUsable;
        unsigned long long m_ullLow;
        unsigned long long m_ullHigh;
    };
    // The largest 64-bit value. Together with the 9.6e18 row it catches overflow: multiplying such
    // a total by 7 before dividing by 10 would wrap, and the expected 6.72e18 would be missed.
    const unsigned long long MAX = ~0ULL;
    const SCase cases[] = {
        {1000 * GB, 0, true, 50 * GB, 100 * GB},
        {1000 * GB, -5, true, 50 * GB, 100 * GB},
        {1000 * GB, static_cast<long long>(10 * GB), true, 50 * GB, 60 * GB},
        // low + threshold reaches the total: 70 %.
        {1000 * GB, static_cast<long long>(960 * GB), true, 50 * GB, 700 * GB},
        {1000 * GB, static_cast<long long>(950 * GB), true, 50 * GB, 700 * GB},
        {1000 * GB, static_cast<long long>(950 * GB - 1), true, 50 * GB, 1000 * GB - 1},
        // Above 4 GiB: nothing is cut to 32 bits.
        {6442450944ULL, 0, true, 322122547ULL, 644245094ULL},
        {0x100000000ULL * 20 + 20, 0, true, 0x100000001ULL, 0x200000002ULL},
        {MAX, 0, true, MAX / 20, MAX / 10},
        {MAX, 0x7FFFFFFFFFFFFFFFLL, true, MAX / 20, MAX / 20 + 0x7FFFFFFFFFFFFFFFULL},
        {9600000000000000000ULL, 0x7FFFFFFFFFFFFFFFLL, true, 480000000000000000ULL, 6720000000000000000ULL},
        {10, 0, true, 0, 1},
        {0, 0, false, 0, 0},
        {5, 0, false, 0, 0},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.m_ullTotal) + " / " + std::to_string(c.m_llSplit));
        // Both marks start at 1 so that an expected 0 proves a write: a total of 10 gives low 10 /
        // 20 = 0 and high 10 / 10 = 1.
        unsigned long long low = 1;
        unsigned long long high = 1;
        EXPECT_EQ(c.m_bUsable, COldFilesRemover::ComputeThresholds(c.m_ullTotal, c.m_llSplit, low, high));
        if (c.m_bUsable)
        {
            EXPECT_EQ(c.m_ullLow, low);
            EXPECT_EQ(c.m_ullHigh, high);
        }
    }
}

// A 1,000 GB volume where every byte of the scratch trees stands for one GB.
class OldFilesRemoverWalk : public ::testing::Test, public IOldFilesRemoverHost
{
protected:
    // The fixture is itself the remover's host, so the test decides which files count as being
    // written and counts the reports of a full disk. Both roots are created before the remover is
    // pointed at them.
    OldFilesRemoverWalk() : m_logger(IBaseLogger::SEV_STATUS)
    {
        m_sRecordings = m_scratch / "Recordings";
        m_sDownloads = m_scratch / "Downloads";
        std::filesystem::create_directories(m_sRecordings);
        std::filesystem::create_directories(m_sDownloads);
        m_configuration.SetRootDir(Wide(m_sRecordings));
        m_configuration.SetDownloadsRoot(Wide(m_sDownloads));
        // The defaults for the tests below: recordings with a name in the file name are kept, and
        // a split threshold of 0 puts the marks at 50 and 100 GB free. A test that needs other
        // values changes the configuration before it calls the remover.
        m_configuration.m_bUseNamesInFiles = false;
        m_configuration.m_llFileSizeSplitThreshold = 0;
        m_remover.SetConfiguration(&m_configuration);
        m_remover.SetLogger(&m_logger);
        m_remover.SetHost(this);
        // Works out the free space from the trees on every call, so each deleted file shows up in
        // the next measurement. It answers for the recordings root only; a question about any
        // other folder counts as a failed measurement.
        m_remover.SetDiskSpaceProbe([this](const wchar_t* folder, unsigned long long& total,
                                           unsigned long long& free) {
            ++m_iQueries;
            if (m_bProbeFails || std::wstring(folder) != Wide(m_sRecordings))
                return false;
            total = 1000 * GB;
            unsigned long long used = m_ullOtherUsed + (TreeBytes(m_sRecordings) + TreeBytes(m_sDownloads)) * GB;
            // Stops at 0 when the trees outgrow the volume, because the unsigned subtraction would
            // otherwise wrap to a huge amount of free space.
            free = used >= total ? 0 : total - used;
            return true;
        });
    }

    // The paths are compared as whole strings, so a test must insert the full path in the form the
    // remover passes.
    bool IsFileBeingWritten(const std::wstring& path) override { return m_setWritten.count(path) > 0; }
    void HandleStorageFull() override { ++m_iFullReports; }

    // Makes the free space the given number of GB.
    void SetFree(unsigned long long freeGB)
    {
        // Whatever the trees do not hold is booked as used elsewhere. With 50 bytes in the trees,
        // SetFree(50) books 900 GB. Call it after writing the files, since a file added later
        // takes its size off the free space again. Free space and trees together must not exceed
        // 1000 GB, or the subtraction wraps.
        m_ullOtherUsed = 1000 * GB - freeGB * GB - (TreeBytes(m_sRecordings) + TreeBytes(m_sDownloads)) * GB;
    }
    // Reads the deletions back from the log, which gives their order as well as their names. The
    // log is not cleared between runs, so after a second run the list would begin with the files
    // of the first.
    std::vector<std::string> DeletedFiles() const
    {
        std::vector<std::string> names;
        // Find gives a negative position when nothing more matches; starting one past the last hit
        // keeps the same entry from being found twice.
        for (int at = m_logger.Find(L"Old file remover deleted file"); at >= 0;
             at = m_logger.Find(L"Old file remover deleted file", at + 1))
        {
            std::wstring path = m_logger.Parameter(static_cast<size_t>(at), L"Name");
            std::wstring name = path.substr(path.rfind(L'/') + 1);
            names.push_back(std::string(name.begin(), name.end()));
        }
        return names;
    }

    // The order of these members matters. They are destroyed from the bottom up, so the remover
    // goes before the configuration and the logger it holds pointers to, and the scratch folder
    // goes after all of them.
    CScratchFolder m_scratch;
    std::string m_sRecordings;
    std::string m_sDownloads;
    testsupport::CKeepingLogger m_logger;
    CMediaRecorderConfiguration m_configuration;
    COldFilesRemover m_remover;
    // Bytes in use outside the two trees; SetFree sets it and the probe adds the trees to it.
    unsigned long long m_ullOtherUsed = 0;
    bool m_bProbeFails = false;
    int m_iQueries = 0;
    int m_iFullReports = 0;
    // Full paths that IsFileBeingWritten reports as still open.
    std::set<std::wstring> m_setWritten;
};

TEST_F(OldFilesRemoverWalk, OldestFirstAcrossRootsAndDeviceFoldersThenResumes)
{
    // The files are spread so that no single folder holds the order: by time they run Device 7,
    // recordings, downloads, Device 7, and June comes last. June's 08:00 is the earliest clock
    // time, so sorting by time of day alone would fail.
    WriteFile(m_sRecordings + "/2012/05 May/31/10_00_00_0001_1.mp4", 10);
    WriteFile(m_sRecordings + "/Device 7/2012/05 May/31/09_00_00_0007_1.mp4", 10);
    WriteFile(m_sRecordings + "/Device 7/2012/05 May/31/11_00_00_0007_1.mp4", 10);
    WriteFile(m_sDownloads + "/2012/05 May/31/10_30_00_0002_1.mp4", 10);
    WriteFile(m_sRecordings + "/2012/06 June/01/08_00_00_0001_1.mp4", 10);
    // Low 50 GB, high 50 + 40 GB: four files of 10 GB bring 50 GB free up to 90 GB.
    m_configuration.m_llFileSizeSplitThreshold = static_cast<long long>(40 * GB);
    // The trees hold 50 GB here. Free space equal to the low mark already starts a run; the next
    // test shows that 51 GB does not.
    SetFree(50);
    EXPECT_TRUE(m_remover.RemoveOldFiles());
    const std::vector<std::string> first = {"09_00_00_0007_1.mp4", "10_00_00_0001_1.mp4", "10_30_00_0002_1.mp4",
                                            "11_00_00_0007_1.mp4"};
    EXPECT_EQ(first, DeletedFiles());
    EXPECT_EQ(4, m_remover.m_iNumFilesDeleted);
    EXPECT_EQ(90 * GB, m_remover.m_uiNumBytesFree);
    // June survives because the walk stops as soon as the high mark of 90 GB is reached.
    EXPECT_TRUE(Exists(m_sRecordings + "/2012/06 June/01/08_00_00_0001_1.mp4"));

    // Free again at 50 GB: the next run goes on from where the walk stopped, closing the
    // emptied day folders before June.
    SetFree(50);
    EXPECT_TRUE(m_remover.RemoveOldFiles());
    EXPECT_FALSE(Exists(m_sRecordings + "/2012/06 June/01/08_00_00_0001_1.mp4"));
    EXPECT_FALSE(Exists(m_sRecordings + "/2012/05 May"));
    EXPECT_FALSE(Exists(m_sRecordings + "/Device 7"));
    EXPECT_FALSE(Exists(m_sDownloads + "/2012"));
    // The roots themselves stay.
    EXPECT_TRUE(Exists(m_sRecordings));
    EXPECT_TRUE(Exists(m_sDownloads));
    // The second run had only June's 10 GB to delete and ended at 60 GB free. That misses the high
    // mark of 90 but lies above the low mark of 50, so the disk does not count as full.
    EXPECT_EQ(0, m_iFullReports);
}

TEST_F(OldFilesRemoverWalk, NothingToDoAboveTheLowMarkAndNothingWithoutAMeasurement)
{
    WriteFile(m_sRecordings + "/2012/05 May/31/10_00_00_0001_1.mp4", 1);
    // One GB above the low mark of 50: the run succeeds without deleting, although the high mark
    // of 100 is far away.
    SetFree(51);
    EXPECT_TRUE(m_remover.RemoveOldFiles());
    EXPECT_TRUE(Exists(m_sRecordings + "/2012/05 May/31/10_00_00_0001_1.mp4"));
    SetFree(10);
    // With 10 GB free a deletion would be due, but without a measurement the remover must fail and
    // leave the files alone.
    m_bProbeFails = true;
    EXPECT_FALSE(m_remover.RemoveOldFiles());
    EXPECT_TRUE(Exists(m_sRecordings + "/2012/05 May/31/10_00_00_0001_1.mp4"));
    // A remover that was given no configuration, host or probe reports failure too.
    COldFilesRemover unconfigured;
    EXPECT_FALSE(unconfigured.RemoveOldFiles());
}

TEST_F(OldFilesRemoverWalk, OnlyAutomaticallyNamedFilesInsideTheRootsAndNeverOneBeingWritten)
{
    const std::string day = m_sRecordings + "/2012/05 May/31/";
    // The deleted files can bring only 4 GB, from 1 to about 5 GB free. The high mark stays out of
    // reach, so the walk has to look at every file and each survivor was passed over on purpose.
    const char* deleted[] = {"12_00_00_0007_1.mp4", "12_00_00_0007_1.mfd", "DeviceEvents_7.txt", "DIAG1234.log"};
    const char* kept[] = {"Front Door.mp4", "noextension", "12_00_00_Front_Door.mp4", "12_30_00_0007_1.mp4",
                          "12_00_00_0008_1.mp4.partial"};
    for (const char* name : deleted)
        WriteFile(day + name, 1);
    for (const char* name : kept)
        WriteFile(day + name, 1);
    // This name passes as automatic, so being written is the only thing that protects it.
    m_setWritten.insert(Wide(day + "12_30_00_0007_1.mp4"));
    // A link inside the tree to a file and a folder outside it.
    const std::string outside = m_scratch / "Outside";
    WriteFile(outside + "/13_00_00_0007_1.mp4", 1);
    // The link has an automatic recording's name, so its name alone would make it a candidate.
    // What must hold is that the file it points to survives.
    ASSERT_EQ(0, symlink((outside + "/13_00_00_0007_1.mp4").c_str(), (day + "13_00_00_0007_1.mp4").c_str()));
    // A walk that followed this link would find a deletable name outside the root.
    ASSERT_EQ(0, symlink(outside.c_str(), (day + "Linked").c_str()));
    SetFree(1);
    EXPECT_TRUE(m_remover.RemoveOldFiles());
    for (const char* name : deleted)
        EXPECT_FALSE(Exists(day + name)) << name;
    for (const char* name : kept)
        EXPECT_TRUE(Exists(day + name)) << name;
    EXPECT_TRUE(Exists(outside + "/13_00_00_0007_1.mp4"));
    EXPECT_TRUE(Exists(day + "Linked"));

    // Still below the low mark: reported full. With space back and names in files, the
    // named recording goes too, nothing else.
    EXPECT_TRUE(m_remover.IsStorageFull());
    // This run at 60 GB is needed to leave the full state. Without it the next run at 1 GB would
    // be refused before it looked at a single file.
    SetFree(60);
    m_remover.RemoveOldFiles();
    m_configuration.m_bUseNamesInFiles = true;
    SetFree(1);
    m_remover.RemoveOldFiles();
    EXPECT_FALSE(Exists(day + "12_00_00_Front_Door.mp4"));
    EXPECT_TRUE(Exists(day + "Front Door.mp4"));
    EXPECT_TRUE(Exists(day + "12_30_00_0007_1.mp4"));
    EXPECT_TRUE(Exists(day + "12_00_00_0008_1.mp4.partial"));
    EXPECT_TRUE(Exists(outside + "/13_00_00_0007_1.mp4"));
}

// Follows the full state through its whole cycle: entered when a run ends below the low mark, held
// while space stays short, and left by a run that measures enough space.
TEST_F(OldFilesRemoverWalk, AFullDiskIsReportedAndNothingMoreIsDeletedUntilSpaceComesBack)
{
    WriteFile(m_sRecordings + "/2012/05 May/31/10_00_00_0001_1.mp4", 1);
    WriteFile(m_sRecordings + "/2012/05 May/31/Front Door.mp4", 1);
    SetFree(20);
    // Deleting every automatic file leaves 21 GB free: below the low mark of 50 GB.
    EXPECT_TRUE(m_remover.RemoveOldFiles());
    // The run itself succeeded, as it deleted what it could; the shortage shows only in the flag
    // and in the report to the host.
    EXPECT_TRUE(m_remover.IsStorageFull());
    EXPECT_EQ(1, m_iFullReports);

    // A newer recording is not sacrificed while the disk stays full.
    WriteFile(m_sRecordings + "/2012/05 May/31/11_00_00_0001_1.mp4", 1);
    // Now the call fails at once and reports again, which makes two reports. The new file has also
    // taken the free space from 21 back to 20 GB.
    EXPECT_FALSE(m_remover.RemoveOldFiles());
    EXPECT_TRUE(Exists(m_sRecordings + "/2012/05 May/31/11_00_00_0001_1.mp4"));
    EXPECT_EQ(2, m_iFullReports);

    // Space came back: the remover works again.
    SetFree(60);
    EXPECT_TRUE(m_remover.RemoveOldFiles());
    EXPECT_FALSE(m_remover.IsStorageFull());
    EXPECT_EQ(2, m_iFullReports);
    // Below the low mark again, but with the full state gone the automatic recording may be
    // deleted. The user's file stays as before.
    SetFree(45);
    EXPECT_TRUE(m_remover.RemoveOldFiles());
    EXPECT_FALSE(Exists(m_sRecordings + "/2012/05 May/31/11_00_00_0001_1.mp4"));
    EXPECT_TRUE(Exists(m_sRecordings + "/2012/05 May/31/Front Door.mp4"));
}

// The return value counts removed entries, folders and links included, so the numbers below also
// prove that nothing else was touched.
TEST_F(OldFilesRemoverWalk, RemoveAllFilesStaysInsideTheRoot)
{
    WriteFile(m_sRecordings + "/2012/05 May/31/Front Door.mp4", 1);
    WriteFile(m_sRecordings + "/2012/05 May/31/10_00_00_0001_1.mp4", 1);
    WriteFile(m_sRecordings + "/top.txt", 1);
    const std::string outside = m_scratch / "Outside";
    WriteFile(outside + "/keep.mp4", 1);
    ASSERT_EQ(0, symlink(outside.c_str(), (m_sRecordings + "/Linked").c_str()));

    // Three ways of naming something other than a real subdirectory: a path that climbs out, a
    // link that leads out, and the root itself under another name. Each is refused with 0 removed.
    EXPECT_EQ(0, m_remover.RemoveAllFiles(L"../Outside", EFTC_RECORDING));
    EXPECT_EQ(0, m_remover.RemoveAllFiles(L"Linked", EFTC_RECORDING));
    EXPECT_EQ(0, m_remover.RemoveAllFiles(L".", EFTC_RECORDING));
    EXPECT_TRUE(Exists(outside + "/keep.mp4"));

    // A subdirectory goes with everything under it, whatever the names.
    EXPECT_EQ(5, m_remover.RemoveAllFiles(L"2012/", EFTC_RECORDING));
    EXPECT_FALSE(Exists(m_sRecordings + "/2012"));

    // The root's contents go, the root and what the link points to stay.
    WriteFile(m_sRecordings + "/2013/01 January/01/a.mp4", 1);
    // An empty subdirectory means the whole root. The six entries are top.txt, the link Linked,
    // the folders 2013, 01 January and 01, and a.mp4. The link counts as one entry and is removed
    // without being followed.
    EXPECT_EQ(6, m_remover.RemoveAllFiles(L"", EFTC_RECORDING));
    EXPECT_TRUE(Exists(m_sRecordings));
    EXPECT_FALSE(Exists(m_sRecordings + "/top.txt"));
    EXPECT_FALSE(Exists(m_sRecordings + "/Linked"));
    EXPECT_TRUE(Exists(outside + "/keep.mp4"));

    // Without a configuration there is no root to work in, so nothing is removed.
    COldFilesRemover unconfigured;
    EXPECT_EQ(0, unconfigured.RemoveAllFiles(L"", EFTC_RECORDING));
}

} // namespace
