// The software updates catalogue over a scratch folder of packages: ".ldr" files built byte
// by byte and ".tgz" archives made with GNU tar and gzip.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Data/EasyXML.h"
#include "Data/ExternalTools.h"
#include "Data/SyncXML.h"
#include "Storage/SoftwareUpdatesConfiguration.h"
#include "Storage/SoftwareUpdatesMap.h"

namespace
{

int Version(int a, int b, int c, int d)
{
    return static_cast<int>((static_cast<unsigned int>(a) << 24) | (static_cast<unsigned int>(b) << 16) |
                            (static_cast<unsigned int>(c) << 8) | static_cast<unsigned int>(d));
}

// The 16-byte record of a ".ldr" package.
std::string LoaderRecord(unsigned int version, unsigned int application, unsigned int platform)
{
    std::string record("\x01\x2F\x38\xA5", 4);
    for (int i = 3; i >= 0; --i)
        record.push_back(static_cast<char>((version >> (8 * i)) & 0xFF));
    for (unsigned int value : {application, platform})
        for (int i = 0; i < 4; ++i)
            record.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    return record;
}

// size bytes of filler with the record at the offset.
std::string LoaderFile(size_t size, size_t offset, const std::string& record)
{
    std::string bytes(size, '\x5A');
    bytes.replace(offset, record.size(), record);
    // A record that reaches past the end makes the string longer, so it is cut back to size here:
    // with size 15 and offset 0 the record loses its last byte. The offset itself must not exceed
    // size, or replace throws.
    bytes.resize(size);
    return bytes;
}

// Each test gets its own map and its own scratch folder, so no catalogue or package carries over
// from one test to the next.
class SoftwareUpdatesMap : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name into its argument, so this has to be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/vuz_updates_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        m_root = pattern;
        // Widening character by character is enough because the path is plain ASCII.
        m_map.GetConfigPtr()->m_wsRootDirectory = std::wstring(m_root.begin(), m_root.end());
        m_map.GetConfigPtr()->m_bEnableSoftwareUpdates = true;
    }
    void TearDown() override
    {
        std::error_code error;
        // The overload with an error code does not throw, so a failed clean-up does not fail the
        // test.
        std::filesystem::remove_all(m_root, error);
    }

    std::string Path(const std::string& name) const { return m_root + "/" + name; }
    void Write(const std::string& name, const std::string& bytes)
    {
        // Truncating lets a loop over cases write the same name again without remains of a longer
        // package. The stream closes on return, so the bytes are in the file before a Rebuild.
        std::ofstream out(Path(name), std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    // A gzip-compressed tar archive of the version file under the member name, made by the
    // tools; prefixBlocks zero blocks go before the archive.
    void WriteArchive(const std::string& name, const std::string& text, const std::string& member = "partitions.txt",
                      int prefixBlocks = 0)
    {
        // The work folder lies inside the scanned folder, but it is removed again before this
        // helper returns, ahead of the next Rebuild.
        std::string work = Path("work");
        std::filesystem::create_directories(work);
        {
            // The inner block closes the stream, so the text is written out before tar reads the
            // file.
            std::ofstream out(work + "/partitions.txt", std::ios::binary | std::ios::trunc);
            out << text;
        }
        // tar stores the file under another name through --transform. Without -P it would strip a
        // leading "/" or "../" from the member, and the cases about such names would test an
        // ordinary one.
        std::string transform = member == "partitions.txt" ? std::string()
                                                           : " -P --transform 's,^partitions.txt$," + member + ",'";
        // A tar block is 512 bytes, so 100 blocks are 51,200 zero bytes. The braces in the command
        // send them and the archive through one gzip, as a single stream.
        std::string zeros = prefixBlocks > 0 ? "head -c " + std::to_string(prefixBlocks * 512) + " /dev/zero; " : "";
        std::string command = "{ " + zeros + "tar -cf - -C " + tooltest::Quote(work) + transform +
                              " partitions.txt; } | gzip -c > " + tooltest::Quote(Path(name));
        std::string output;
        ASSERT_EQ(0, tooltest::Run("bash -c " + tooltest::Quote(command), &output)) << output;
        std::filesystem::remove_all(work);
    }
    std::vector<SSoftwareUpdateFileEntry> Entries()
    {
        // A null array asks for the number of entries; the second call fills an array of that
        // size. The final resize keeps only as many as that call returned.
        int count = m_map.GetSoftwareUpdateFileEntries(nullptr, 0);
        std::vector<SSoftwareUpdateFileEntry> entries(static_cast<size_t>(count));
        if (count > 0)
            entries.resize(static_cast<size_t>(m_map.GetSoftwareUpdateFileEntries(entries.data(), count)));
        return entries;
    }

    std::string m_root;
    CSoftwareUpdatesMap m_map;
};

// Checks the defaults, the written element, the reading back and Reset, in that order, on the two
// settings.
TEST(SoftwareUpdatesConfiguration, WritesAndReadsItsElement)
{
    CSoftwareUpdatesConfiguration configuration;
    EXPECT_FALSE(configuration.m_bEnableSoftwareUpdates);
    EXPECT_TRUE(configuration.m_wsRootDirectory.empty());
    EXPECT_EQ(11, configuration.GetXMLMessageType());
    void** data = nullptr;
    EXPECT_EQ(0, configuration.GetExtraBinaryData(&data));

    configuration.m_bEnableSoftwareUpdates = true;
    // The ampersand makes the round trip test escaping: it must be escaped in the XML text and
    // come back as a single character.
    configuration.m_wsRootDirectory = L"/srv/updates & more";
    CEasyXML document;
    CEasyXMLNode root = document.AddRoot(L"vuz:ServerParameters", g_wszProductNamespaceURI);
    configuration.ToXML(root);
    std::string text;
    document.GetXML(text);
    EXPECT_NE(std::string::npos, text.find("<vuz:SoftwareUpdatesConfig>")) << text;
    EXPECT_NE(std::string::npos, text.find("<vuz:RootDirectory>/srv/updates &amp; more</vuz:RootDirectory>")) << text;
    EXPECT_NE(std::string::npos, text.find("<vuz:EnableSoftwareUpdates>True</vuz:EnableSoftwareUpdates>")) << text;

    CSoftwareUpdatesConfiguration read;
    // FromXML is given the configuration's own element, so that is looked up under the root first.
    CEasyXMLNode element = root.GetChildByName(L"vuz:SoftwareUpdatesConfig");
    read.FromXML(element);
    EXPECT_TRUE(read.m_bEnableSoftwareUpdates);
    EXPECT_EQ(L"/srv/updates & more", read.m_wsRootDirectory);
    read.Reset();
    EXPECT_FALSE(read.m_bEnableSoftwareUpdates);
    EXPECT_TRUE(read.m_wsRootDirectory.empty());
}

// Where the record lies in the file: found through the 1,024-byte windows that keep the last
// 15 bytes of the one before; a tail of 15 bytes or less is never read.
TEST_F(SoftwareUpdatesMap, FindsTheLoaderRecordThroughItsWindows)
{
    // Windows advance by 1024 - 15 = 1009 bytes. In the 2048-byte file the first covers 0 to 1023
    // and the second 1009 to 2032, so a record at 1020 to 1035 is whole in the second. In the
    // 1030-byte file 6 bytes remain after the first window; that is not more than 15, so the
    // record at 1014 to 1029 is missed.
    struct SCase
    {
        size_t m_size;
        size_t m_offset;
        bool m_found;
    } cases[] = {
        {16, 0, true},      // the record alone
        {15, 0, false},     // too short for a record
        {1024, 1008, true}, // the last 16 bytes of the first window
        {2048, 1020, true}, // across the first boundary
        {2048, 1009, true}, // begins in the kept bytes
        {4096, 2030, true}, // across the second boundary (windows at 0, 1009, 2018)
        {1030, 1014, false}, // in the 6-byte tail, which is not read
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "size " << c.m_size << " offset " << c.m_offset);
        std::filesystem::remove(Path("package.ldr"));
        Write("package.ldr", LoaderFile(c.m_size, c.m_offset, LoaderRecord(Version(1, 2, 3, 4), 2, 6)));
        // Rebuild succeeds whether or not the package holds a record; a file without one just adds
        // no entry.
        EXPECT_TRUE(m_map.Rebuild());
        std::vector<SSoftwareUpdateFileEntry> entries = Entries();
        ASSERT_EQ(c.m_found ? 1u : 0u, entries.size());
        if (!c.m_found)
            continue;
        EXPECT_EQ(EZELAPPT_DEVICE_APPLICATION, entries[0].m_ezelaptApplicationType);
        EXPECT_EQ(EHWSWPT_LINUX_x86, entries[0].m_ehwswptPlatform);
        EXPECT_EQ(Version(1, 2, 3, 4), entries[0].m_iVersion);
        EXPECT_EQ(L"package.ldr", entries[0].m_wsFileName);
        // The size offered is that of the whole file, not of the record or of what was read.
        EXPECT_EQ(static_cast<int>(c.m_size), entries[0].m_iSize);
    }
}

// Application 13 and platform 24 are kept as they are, while 14 and 25 both turn into 0 and the
// package still counts. A bad version is treated differently: zero or a negative number drops the
// package.
TEST_F(SoftwareUpdatesMap, LoaderTypesOutOfTheTablesAndVersionsNotAboveZero)
{
    struct SCase
    {
        unsigned int m_version;
        unsigned int m_application;
        unsigned int m_platform;
        bool m_counted;
        int m_keptApplication;
        int m_keptPlatform;
    } cases[] = {
        {0x01000000u, 13, 24, true, 13, 24},
        {0x01000000u, 14, 25, true, 0, 0},
        {0x01000000u, 0xFFFFFFFFu, 0x80000000u, true, 0, 0}, // unsigned: large values too
        {0, 2, 6, false, 0, 0},
        {0x80000001u, 2, 6, false, 0, 0}, // negative as a signed number
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "application " << c.m_application << " version " << c.m_version);
        Write("package.ldr", LoaderFile(64, 8, LoaderRecord(c.m_version, c.m_application, c.m_platform)));
        m_map.Rebuild();
        std::vector<SSoftwareUpdateFileEntry> entries = Entries();
        ASSERT_EQ(c.m_counted ? 1u : 0u, entries.size());
        if (!c.m_counted)
            continue;
        EXPECT_EQ(c.m_keptApplication, static_cast<int>(entries[0].m_ezelaptApplicationType));
        EXPECT_EQ(c.m_keptPlatform, static_cast<int>(entries[0].m_ehwswptPlatform));
    }
}

TEST_F(SoftwareUpdatesMap, OnlyTheFirstLoaderRecordCounts)
{
    Write("package.ldr", LoaderRecord(0, 2, 6) + LoaderRecord(Version(2, 0, 0, 0), 2, 6));
    m_map.Rebuild();
    EXPECT_TRUE(Entries().empty());
}

TEST_F(SoftwareUpdatesMap, ReadsTheVersionFileOfAnArchive)
{
    // The three fields are separated by single spaces, and whatever follows the space after the
    // platform is ignored.
    WriteArchive("package.tgz", "6.5.0.2 Device_Application Linux_x86 and the rest\n");
    ASSERT_TRUE(m_map.Rebuild());
    std::vector<SSoftwareUpdateFileEntry> entries = Entries();
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ(EZELAPPT_DEVICE_APPLICATION, entries[0].m_ezelaptApplicationType);
    EXPECT_EQ(EHWSWPT_LINUX_x86, entries[0].m_ehwswptPlatform);
    EXPECT_EQ(Version(6, 5, 0, 2), entries[0].m_iVersion);
    EXPECT_EQ(L"package.tgz", entries[0].m_wsFileName);
    EXPECT_EQ(static_cast<int>(std::filesystem::file_size(Path("package.tgz"))), entries[0].m_iSize);
}

// Only the first 100 bytes of the version file are read: the space after the platform must
// be among them.
TEST_F(SoftwareUpdatesMap, ReadsTheFirst100BytesOfTheVersionFile)
{
    // With both spaces around it and the one in the middle this is 58 characters long. The version
    // takes 7, so 35 zeros make exactly 100 and the closing space is the last byte read. With 36
    // zeros it is byte 101 and the package is lost.
    const std::string names = " Wireless_Sensors_Configuration_Utility Linux_DAVINCI_v13 ";
    for (int zeros : {35, 36})
    {
        SCOPED_TRACE(zeros);
        std::string text = std::string(static_cast<size_t>(zeros), '0') + "6.5.0.2" + names + "tail";
        WriteArchive("package.tgz", text);
        m_map.Rebuild();
        std::vector<SSoftwareUpdateFileEntry> entries = Entries();
        ASSERT_EQ(zeros == 35 ? 1u : 0u, entries.size());
        if (zeros == 35)
        {
            EXPECT_EQ(EZELAPPT_WSDS_CONFIG_UTILITY, entries[0].m_ezelaptApplicationType);
            EXPECT_EQ(EHWSWPT_LINUX_DAVINCI_V13, entries[0].m_ehwswptPlatform);
            // The padding zeros belong to the first number, which still reads as 6.
            EXPECT_EQ(Version(6, 5, 0, 2), entries[0].m_iVersion);
        }
    }
}

TEST_F(SoftwareUpdatesMap, SkipsArchivesWhoseVersionFileIsMissingOrMalformed)
{
    // Each case breaks one thing. Two spaces in a row give an empty field instead of counting as
    // one separator, and "Linux x86" ends the platform at "Linux". The last three keep a valid
    // text and change only the member's name, which has to be exactly partitions.txt.
    struct SCase
    {
        const char* m_what;
        std::string m_text;
        std::string m_member;
    } cases[] = {
        {"no space after the platform", "6.5.0.2 Device_Application Linux_x86", "partitions.txt"},
        {"an empty field", "6.5.0.2  Device_Application Linux_x86 ", "partitions.txt"},
        {"an unknown application", "6.5.0.2 Device_Program_X Linux_x86 ", "partitions.txt"},
        {"an unknown platform", "6.5.0.2 Device_Application Linux x86 ", "partitions.txt"},
        {"three version numbers", "6.5.0 Device_Application Linux_x86 ", "partitions.txt"},
        {"another member only", "6.5.0.2 Device_Application Linux_x86 ", "version.txt"},
        {"a member above the archive", "6.5.0.2 Device_Application Linux_x86 ", "../partitions.txt"},
        {"an absolute member", "6.5.0.2 Device_Application Linux_x86 ", "/partitions.txt"},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_what);
        WriteArchive("package.tgz", c.m_text, c.m_member);
        // A package that cannot be used is skipped and does not make the whole scan fail.
        EXPECT_TRUE(m_map.Rebuild());
        EXPECT_TRUE(Entries().empty());
    }
    // Not an archive at all.
    Write("package.tgz", std::string(4000, '\x17'));
    m_map.Rebuild();
    EXPECT_TRUE(Entries().empty());
}

// A corrupt archive of empty headers ends the search after a bounded number of them.
TEST_F(SoftwareUpdatesMap, StopsAfterABoundedNumberOfArchiveHeaders)
{
    const std::string text = "1.0.0.1 Console Win32 ";
    // 100 zero blocks stand for 100 empty headers before the real one. The search goes on past
    // them, although a tar archive normally ends with such blocks.
    WriteArchive("near.tgz", text, "partitions.txt", 100);
    m_map.Rebuild();
    EXPECT_EQ(1u, Entries().size());
    // Without this removal the near package would still fill the catalogue, and the check on the
    // far one could not tell them apart.
    std::filesystem::remove(Path("near.tgz"));
    // The distance is taken from the limit itself, so the real header stays out of reach if the
    // limit changes.
    WriteArchive("far.tgz", text, "partitions.txt", CSoftwareUpdatesMap::MAX_ARCHIVE_HEADERS + 10);
    m_map.Rebuild();
    EXPECT_TRUE(Entries().empty());
}

// The key is the application type together with the platform. Three of the five packages share the
// key of application 2 and platform 6, so three entries remain.
TEST_F(SoftwareUpdatesMap, KeepsTheNewestPackageOfEachKey)
{
    // 1.10.0.0 is above 1.2.0.0: its second byte, 10, is above 2.
    Write("older.ldr", LoaderFile(100, 0, LoaderRecord(Version(1, 2, 0, 0), 2, 6)));
    Write("newer.ldr", LoaderFile(200, 50, LoaderRecord(Version(1, 10, 0, 0), 2, 6)));
    // The same version as an archive: the package met first, the ".ldr", stays.
    WriteArchive("same.tgz", "1.10.0.0 Device_Application Linux_x86 ");
    // Another key.
    WriteArchive("console.tgz", "2.0.0.0 Console Win32 ");
    Write("program.ldr", LoaderFile(32, 16, LoaderRecord(Version(3, 0, 0, 0), 1, 6)));
    ASSERT_TRUE(m_map.Rebuild());
    std::vector<SSoftwareUpdateFileEntry> entries = Entries();
    ASSERT_EQ(3u, entries.size());
    // In key order: application type, then platform.
    EXPECT_EQ(EZELAPPT_DEVICE_PROGRAM, entries[0].m_ezelaptApplicationType);
    EXPECT_EQ(L"program.ldr", entries[0].m_wsFileName);
    EXPECT_EQ(EZELAPPT_DEVICE_APPLICATION, entries[1].m_ezelaptApplicationType);
    EXPECT_EQ(L"newer.ldr", entries[1].m_wsFileName);
    EXPECT_EQ(Version(1, 10, 0, 0), entries[1].m_iVersion);
    // The size belongs to the package that won: 200 bytes, not the 100 of older.ldr.
    EXPECT_EQ(200, entries[1].m_iSize);
    EXPECT_EQ(EZELAPPT_CONSOLE_APPLICATION, entries[2].m_ezelaptApplicationType);
    EXPECT_EQ(EHWSWPT_WIN32, entries[2].m_ehwswptPlatform);

    // A short array gets the first entries.
    SSoftwareUpdateFileEntry first[2];
    EXPECT_EQ(2, m_map.GetSoftwareUpdateFileEntries(first, 2));
    EXPECT_EQ(L"newer.ldr", first[1].m_wsFileName);
    // A real array with room for 0 entries gives 0, unlike the null array in Entries, which gives
    // the total.
    EXPECT_EQ(0, m_map.GetSoftwareUpdateFileEntries(first, 0));
}

TEST_F(SoftwareUpdatesMap, OffersOnlyANewerPackageWhileEnabled)
{
    Write("package.ldr", LoaderFile(300, 100, LoaderRecord(Version(6, 5, 0, 2), 2, 6)));
    ASSERT_TRUE(m_map.Rebuild());
    struct SCase
    {
        EZELApplicationType m_application;
        EHWSWPlatformType m_platform;
        int m_version;
        bool m_offered;
    } cases[] = {
        {EZELAPPT_DEVICE_APPLICATION, EHWSWPT_LINUX_x86, Version(6, 5, 0, 1), true},
        {EZELAPPT_DEVICE_APPLICATION, EHWSWPT_LINUX_x86, Version(6, 5, 0, 2), false}, // the same version
        {EZELAPPT_DEVICE_APPLICATION, EHWSWPT_LINUX_x86, Version(6, 6, 0, 0), false},
        {EZELAPPT_DEVICE_APPLICATION, EHWSWPT_LINUX_x86, Version(200, 0, 0, 0), true}, // negative: below
        {EZELAPPT_DEVICE_APPLICATION, EHWSWPT_WIN32, 0, false},
        {EZELAPPT_DEVICE_PROGRAM, EHWSWPT_LINUX_x86, 0, false},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.m_application << "/" << c.m_platform << " " << c.m_version);
        // The preset text proves that FindUpdate clears the directory itself on an offer.
        std::wstring directory = L"left";
        std::wstring file;
        int size = 0;
        EXPECT_EQ(c.m_offered, m_map.FindUpdate(c.m_application, c.m_platform, c.m_version, directory, file, size));
        if (c.m_offered)
        {
            EXPECT_TRUE(directory.empty());
            EXPECT_EQ(L"package.ldr", file);
            EXPECT_EQ(300, size);
        }
    }
    // Disabled: never an offer, but the catalogue is still there.
    m_map.GetConfigPtr()->m_bEnableSoftwareUpdates = false;
    std::wstring directory;
    std::wstring file;
    int size = 0;
    EXPECT_FALSE(m_map.FindUpdate(EZELAPPT_DEVICE_APPLICATION, EHWSWPT_LINUX_x86, 1, directory, file, size));
    EXPECT_EQ(1u, Entries().size());
    // The setting does not stop a rebuild either: the scan still runs and finds the package.
    EXPECT_TRUE(m_map.Rebuild());
    EXPECT_EQ(1u, Entries().size());
}

TEST_F(SoftwareUpdatesMap, RebuildStartsFromAnEmptyCatalogue)
{
    Write("package.ldr", LoaderFile(64, 0, LoaderRecord(Version(1, 0, 0, 0), 2, 6)));
    ASSERT_TRUE(m_map.Rebuild());
    EXPECT_EQ(1u, Entries().size());
    std::filesystem::remove(Path("package.ldr"));
    EXPECT_EQ(1u, Entries().size()); // not seen before the next rebuild
    // A folder without packages is a success with an empty catalogue.
    EXPECT_TRUE(m_map.Rebuild());
    EXPECT_TRUE(Entries().empty());

    // The package is put back so that the empty results below come from the changed folder
    // setting, and so that the last step has something to find.
    Write("package.ldr", LoaderFile(64, 0, LoaderRecord(Version(1, 0, 0, 0), 2, 6)));
    // A folder that cannot be listed: an empty catalogue.
    m_map.GetConfigPtr()->m_wsRootDirectory = L"/nonexistent/updates";
    EXPECT_TRUE(m_map.Rebuild());
    EXPECT_TRUE(Entries().empty());
    // No folder at all.
    m_map.GetConfigPtr()->m_wsRootDirectory.clear();
    // An empty folder setting is the case that returns false, while a folder that cannot be listed
    // returns true. Both leave the catalogue empty.
    EXPECT_FALSE(m_map.Rebuild());
    EXPECT_TRUE(Entries().empty());
    // The folder with its separator.
    m_map.GetConfigPtr()->m_wsRootDirectory = std::wstring(m_root.begin(), m_root.end()) + L"/";
    EXPECT_TRUE(m_map.Rebuild());
    EXPECT_EQ(1u, Entries().size());
}

// Only regular files are read: a pipe that nobody writes would hold the scan for ever, a link
// could lead out of the folder.
TEST_F(SoftwareUpdatesMap, ReadsOnlyRegularFiles)
{
    ASSERT_EQ(0, mkfifo(Path("pipe.ldr").c_str(), 0600));
    ASSERT_EQ(0, mkfifo(Path("pipe.tgz").c_str(), 0600));
    // This file lies beside the scratch folder, not in it, so TearDown does not reach it and the
    // test removes it at the end.
    std::string outside = m_root + "_outside.ldr";
    {
        std::ofstream out(outside, std::ios::binary);
        out << LoaderFile(64, 0, LoaderRecord(Version(1, 0, 0, 0), 2, 6));
    }
    std::filesystem::create_symlink(outside, Path("link.ldr"));
    // The key, application 3 and platform 5, differs from that of the link's target. If the link
    // were followed, there would be two entries and not one that hides the other.
    Write("package.ldr", LoaderFile(64, 0, LoaderRecord(Version(1, 0, 0, 0), 3, 5)));
    EXPECT_TRUE(m_map.Rebuild());
    std::vector<SSoftwareUpdateFileEntry> entries = Entries();
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ(L"package.ldr", entries[0].m_wsFileName);
    std::filesystem::remove(outside);
}

// Readers and rebuilds at once (run under TSan too).
class SoftwareUpdatesMapThreads : public SoftwareUpdatesMap
{
};

// Label "threads": SoftwareUpdatesMapThreads.*
TEST_F(SoftwareUpdatesMapThreads, ReadersAndRebuildsDoNotOverlap)
{
    // Both packages stay unchanged during the test, so a reader must get the same answers at any
    // moment. A rebuild that let its emptied or half-filled catalogue be seen would show up as a
    // missing offer or a count other than 2.
    Write("a.ldr", LoaderFile(2048, 1500, LoaderRecord(Version(2, 0, 0, 0), 2, 6)));
    WriteArchive("b.tgz", "3.0.0.0 Console Win32 ");
    ASSERT_TRUE(m_map.Rebuild());
    std::atomic<bool> done{false};
    // The threads only count wrong answers; the one check is made in the main thread after they
    // have ended.
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i)
        readers.emplace_back([&]() {
            while (!done)
            {
                std::wstring directory;
                std::wstring file;
                int size = 0;
                if (!m_map.FindUpdate(EZELAPPT_DEVICE_APPLICATION, EHWSWPT_LINUX_x86, 1, directory, file, size) ||
                    file != L"a.ldr" || size != 2048)
                    ++wrong;
                // There is room for 4 entries, so a count above 2 would be noticed as well.
                SSoftwareUpdateFileEntry entries[4];
                if (m_map.GetSoftwareUpdateFileEntries(entries, 4) != 2)
                    ++wrong;
            }
        });
    std::thread rebuilder([&]() {
        for (int i = 0; i < 20; ++i)
            m_map.Rebuild();
    });
    // The rebuilds are waited for first, so that the readers keep running through all 20. The flag
    // has to be set before the readers are joined, because their loops end only on it.
    rebuilder.join();
    done = true;
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(0, wrong.load());
}

} // namespace
