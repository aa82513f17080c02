// The playback location finder: which locations files of a recording's folder it opens, in
// which order it asks them, and what it answers for a played-back device and moment.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Registry/HistoryTestSupport.h"
#include "Registry/LocationsHistoryResources.h"
#include "Registry/PlaybackLocationFinder.h"
#include "Wire/LocationPlaybackPacket.h"

namespace
{

using historytest::CTempFolder;
using historytest::LocalTime;
using historytest::WriteText;

std::string Line(const char* time, int device, double latitude)
{
    char line[160];
    std::snprintf(line, sizeof(line), "%s vuz:DeviceID=%d vuz:Latitude=%3.6f vuz:Longitude=1.000000\r\n", time, device,
                  latitude);
    return line;
}

class PlaybackLocationFinder : public ::testing::Test
{
protected:
    PlaybackLocationFinder()
    {
        m_Finder.SetDeviceID(7);
        m_Finder.SetFolder(m_Folder.WFolder());
    }

    void Write(const std::string& name, const std::string& text) { WriteText(m_Folder.File(name), text); }
    std::vector<std::wstring> Opened()
    {
        std::vector<std::wstring> paths;
        m_Finder.GetResources()->GetFilePaths(paths);
        return paths;
    }
    // The latitude of a new fix at the local time of 5 March 2024, or -1 without one.
    double At(int day, int hour, int minute, int second)
    {
        SLocationPlaybackPacket packet;
        packet.m_uiChannelIndex = 3;
        packet.m_uiPlaybackKind = 2;
        if (!m_Finder.FindNewLocation(LocalTime(2024, 3, day, hour, minute, second), &packet))
            return -1;
        // The playback fields are left as they were.
        EXPECT_EQ(3u, packet.m_uiChannelIndex);
        EXPECT_EQ(2u, packet.m_uiPlaybackKind);
        EXPECT_EQ(7u, packet.m_uiDeviceID);
        return packet.m_dLatitude;
    }

    CTempFolder m_Folder;
    CPlaybackLocationFinder m_Finder;
};

TEST_F(PlaybackLocationFinder, AFolderWithoutLocationsFilesNeverAnswers)
{
    Write("EventsLog_2024_03_05.txt", Line("2024/03/05 10:00:00", 7, 1));
    m_Finder.Prepare();
    EXPECT_TRUE(Opened().empty());
    EXPECT_EQ(-1, At(5, 10, 0, 0));
    EXPECT_EQ(-1, At(5, 11, 0, 0));
}

// "ServerLocations.txt", the device's own file, then the shared daily files in name order;
// other files stay closed.
TEST_F(PlaybackLocationFinder, OpensTheLocationsFilesInSearchOrder)
{
    for (const char* name : {"LocationsLog_2024_03_05.txt", "DeviceLocations_8.txt", "LocationsLog_2024_03_04.txt",
                             "DeviceLocations_7.txt", "ServerLocations.txt", "LocationsLog_2024_03_03.dat",
                             "Locations_2024_03_04.txt"})
        Write(name, Line("2024/03/05 10:00:00", 7, 1));
    m_Finder.Prepare();
    const std::wstring folder = m_Folder.WFolder();
    EXPECT_EQ((std::vector<std::wstring>{folder + L"ServerLocations.txt", folder + L"DeviceLocations_7.txt",
                                         folder + L"LocationsLog_2024_03_04.txt",
                                         folder + L"LocationsLog_2024_03_05.txt"}),
              Opened());
    // Each Prepare adds what it finds after what is held.
    m_Finder.Prepare();
    EXPECT_EQ(8u, Opened().size());
}

// The first file that knows the moment answers: the device's own file before the shared one,
// the 4 March file before the 5 March one.
TEST_F(PlaybackLocationFinder, TheFirstFileThatKnowsTheMomentAnswers)
{
    Write("LocationsLog_2024_03_05.txt", Line("2024/03/05 10:00:00", 7, 50) + Line("2024/03/05 10:00:30", 7, 51));
    Write("LocationsLog_2024_03_04.txt", Line("2024/03/05 10:00:00", 7, 40) + Line("2024/03/05 10:00:30", 7, 41));
    m_Finder.Prepare();
    EXPECT_EQ(-1, At(5, 9, 59, 59));
    EXPECT_EQ(40, At(5, 10, 0, 0));
    EXPECT_EQ(-1, At(5, 10, 0, 0));
    EXPECT_EQ(-1, At(5, 10, 0, 10));
    EXPECT_EQ(41, At(5, 10, 0, 30));
    m_Finder.Close();

    CPlaybackLocationFinder own;
    Write("DeviceLocations_7.txt", Line("2024/03/05 10:00:00", 7, 70));
    own.SetDeviceID(7);
    own.SetFolder(m_Folder.WFolder());
    own.Prepare();
    SLocationPlaybackPacket packet;
    ASSERT_TRUE(own.FindNewLocation(LocalTime(2024, 3, 5, 10, 0, 5), &packet));
    EXPECT_EQ(70, packet.m_dLatitude);
}

// The latest fix at or before the moment wins: a file whose lines all lie before the moment
// gives way to a file with a newer fix.
TEST_F(PlaybackLocationFinder, AFileThatCoversTheMomentIsPreferred)
{
    Write("LocationsLog_2024_03_04.txt", Line("2024/03/04 22:00:00", 7, 4));
    Write("LocationsLog_2024_03_05.txt", Line("2024/03/05 08:00:00", 8, 0) + Line("2024/03/05 09:00:00", 7, 5));
    m_Finder.Prepare();
    EXPECT_EQ(4, At(4, 23, 0, 0));
    EXPECT_EQ(-1, At(5, 8, 30, 0));
    EXPECT_EQ(5, At(5, 9, 30, 0));
    EXPECT_EQ(-1, At(5, 10, 0, 0));
}

TEST_F(PlaybackLocationFinder, ServerLocationsFileIsRead)
{
    Write("ServerLocations.txt", Line("2024/03/05 10:00:00", 7, 9) + Line("2024/03/05 10:00:00", 8, 8));
    m_Finder.Prepare();
    EXPECT_EQ(9, At(5, 10, 0, 1));
    m_Finder.Close();
    EXPECT_EQ(-1, At(5, 10, 0, 2));
}

} // namespace
