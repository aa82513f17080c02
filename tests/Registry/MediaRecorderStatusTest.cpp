/*
 * Checks how a recorder's list of recordings is written to XML, read back and searched by device
 * and channel. One helper hangs the status under a new root and returns the text; the other parses
 * text and passes its root straight to the reader, so the written text has one level more than the
 * text that is read. The query test builds one fixed list and runs the lookup functions over it,
 * which answer with a recording identifier or -1. An index of -1 stands for a channel that the
 * recording does not have.
 */
#include <gtest/gtest.h>

#include <string>

#include "Data/EasyXML.h"
#include "Data/SyncXML.h"
#include "Registry/MediaRecorderStatus.h"

namespace
{

const char NS[] = "xmlns:vuz=\"http://www.zededer.com/vuz\"";

SMediaRecorderStatus::SRecordingProperties Entry(int id, int device, int video, int audio, bool manual)
{
    SMediaRecorderStatus::SRecordingProperties entry;
    entry.m_iRecordingID = id;
    entry.m_iDeviceID = device;
    entry.m_iVideoChannel = video;
    entry.m_iAudioChannel = audio;
    entry.m_bManual = manual;
    return entry;
}

std::string ToText(SMediaRecorderStatus& status)
{
    CEasyXML document;
    CEasyXMLNode root = document.AddRoot(L"vuz:ServerParameters", g_wszProductNamespaceURI);
    ToXML(status, root);
    std::string text;
    document.GetXML(text);
    return text;
}

// Returns false, with status untouched, when the text gives no valid root. The root itself goes to
// FromXML, so the text has to begin with the status element and not with a parent as ToText writes
// it.
bool FromText(SMediaRecorderStatus& status, const std::string& text)
{
    CEasyXML document;
    CEasyXMLNode root = document.LoadFromText(text.data(), static_cast<int>(text.size()));
    if (!root.IsValid())
        return false;
    FromXML(status, root);
    return true;
}

} // namespace

TEST(MediaRecorderStatus, WrittenAndReadBack)
{
    SMediaRecorderStatus status;
    EXPECT_EQ(std::string("<vuz:ServerParameters ") + NS +
                  "><vuz:MediaRecorderStatus><vuz:Recordings/></vuz:MediaRecorderStatus></vuz:ServerParameters>",
              ToText(status));

    status.m_vRecordings.push_back(Entry(3, 12, 0, -1, true));
    status.m_vRecordings.push_back(Entry(4, 13, -1, 1, false));
    std::string text = ToText(status);
    EXPECT_EQ(std::string("<vuz:ServerParameters ") + NS +
                  "><vuz:MediaRecorderStatus><vuz:Recordings>"
                  "<vuz:Recording vuz:Identifier=\"3\" vuz:Manual=\"True\"><vuz:DeviceID>12</vuz:DeviceID>"
                  "<vuz:VideoChannel vuz:Index=\"0\"/><vuz:AudioChannel vuz:Index=\"-1\"/></vuz:Recording>"
                  "<vuz:Recording vuz:Identifier=\"4\" vuz:Manual=\"False\"><vuz:DeviceID>13</vuz:DeviceID>"
                  "<vuz:VideoChannel vuz:Index=\"-1\"/><vuz:AudioChannel vuz:Index=\"1\"/></vuz:Recording>"
                  "</vuz:Recordings></vuz:MediaRecorderStatus></vuz:ServerParameters>",
              text);

    // The element itself is read; the list is replaced, other children are skipped.
    SMediaRecorderStatus read;
    // A leftover entry: if reading appended to the list instead of replacing it, the size checked
    // below would be 3.
    read.m_vRecordings.push_back(Entry(9, 9, 9, 9, true));
    ASSERT_TRUE(FromText(read, std::string("<vuz:MediaRecorderStatus ") + NS +
                                   "><vuz:Recordings><vuz:Recording vuz:Identifier=\"3\" vuz:Manual=\"True\">"
                                   "<vuz:DeviceID>12</vuz:DeviceID><vuz:VideoChannel vuz:Index=\"0\"/>"
                                   "<vuz:AudioChannel vuz:Index=\"-1\"/></vuz:Recording><vuz:Other/>"
                                   "<vuz:Recording vuz:Identifier=\"4\"><vuz:DeviceID>13</vuz:DeviceID>"
                                   "</vuz:Recording></vuz:Recordings></vuz:MediaRecorderStatus>"));
    ASSERT_EQ(2u, read.m_vRecordings.size());
    EXPECT_EQ(3, read.m_vRecordings[0].m_iRecordingID);
    EXPECT_TRUE(read.m_vRecordings[0].m_bManual);
    EXPECT_EQ(0, read.m_vRecordings[0].m_iVideoChannel);
    // The second recording has neither a Manual attribute nor channel elements and must still
    // become an entry.
    EXPECT_EQ(4, read.m_vRecordings[1].m_iRecordingID);
    EXPECT_EQ(13, read.m_vRecordings[1].m_iDeviceID);
}

TEST(MediaRecorderStatus, Queries)
{
    SMediaRecorderStatus status;
    status.m_vRecordings.push_back(Entry(1, 12, 0, 0, false));    // video and audio
    status.m_vRecordings.push_back(Entry(2, 12, 0, -1, true));    // the same video again, manual
    status.m_vRecordings.push_back(Entry(3, 12, -1, 1, false));   // audio only
    status.m_vRecordings.push_back(Entry(4, 14, 2, -1, false));

    struct SCase
    {
        ESourceChannelType m_eType;
        int m_iDevice;
        int m_iIndex;
        bool m_bManualOnly;
        int m_iFound;
    };
    // The first match in list order wins: video 0 of device 12 is in recordings 1 and 2, so the
    // plain search gives 1. With m_bManualOnly set, recording 1 is passed over and the manual
    // recording 2 is found.
    const SCase channels[] = {
        {SCT_VIDEO_STREAM, 12, 0, false, 1},   // video counts inside a recording with audio
        {SCT_VIDEO_STREAM, 12, 0, true, 2},
        {SCT_AUDIO_STREAM, 12, 0, false, -1},  // audio counts only in an audio-only recording
        {SCT_AUDIO_STREAM, 12, 1, false, 3},
        {SCT_AUDIO_STREAM, 12, 1, true, -1},
        {SCT_VIDEO_STREAM, 14, 2, false, 4},
        {SCT_VIDEO_STREAM, 13, 2, false, -1},
        {SCT_MIXED_CHANNELS, 12, 0, false, -1},
        {SCT_UNDEFINED, 12, 0, false, -1},
    };
    for (const SCase& c : channels)
        EXPECT_EQ(c.m_iFound, FindChannel(status, c.m_iDevice, c.m_eType, c.m_iIndex, c.m_bManualOnly))
            << c.m_eType << " " << c.m_iDevice << " " << c.m_iIndex;

    EXPECT_EQ(2, FindVideoChannel(status, 12, 0, true, false));
    // Audio 0 of device 12 lies beside video in recording 1. This lookup finds it, while
    // FindChannel answers -1 for the same channel in the table above.
    EXPECT_EQ(1, FindAudioChannel(status, 12, 0, false, false));
    EXPECT_EQ(-1, FindAudioChannel(status, 12, 0, true, false));
    // Both indexes have to match, and -1 is compared like any other index: {0, -1} gives 2
    // although recording 1 has video 0 as well. The last flag turns recording 1 away because it is
    // not manual.
    EXPECT_EQ(1, FindRecording(status, 12, 0, 0, false));
    EXPECT_EQ(-1, FindRecording(status, 12, 0, 0, true));
    EXPECT_EQ(2, FindRecording(status, 12, 0, -1, false));
    EXPECT_EQ(3, FindRecording(status, 12, -1, 1, false));
    EXPECT_EQ(-1, FindRecording(status, 12, 1, -1, false));
}
