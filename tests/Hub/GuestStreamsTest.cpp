// Stream identifiers of guest viewers, guest channels and the SDP of their tracks.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "Hub/MessagingProtocolManagement.h"

namespace
{

typedef CMessagingProtocolManagement::SStreamStringParameters SParams;

struct SIdentifierCase
{
    const char* m_pszText;
    bool m_bParses;
    int m_iDevice;
    int m_iVideo;
    int m_iAudio;
    bool m_bMulticast;
    ETransportLayerProtocol m_eTransport;
};

TEST(StreamIdentifier, PartsAndFailures)
{
    const SIdentifierCase cases[] = {
        {"device_12_camera_1_mic_1", true, 12, 0, 0, true, ETLP_ANY},
        {"device_12_camera_2_tcp", true, 12, 1, -1, true, ETLP_TCP},
        {"device_7_mic_1_no_multicast_udp", true, 7, -1, 0, false, ETLP_UDP},
        {"device_5", true, 5, -1, -1, true, ETLP_ANY},
        {"", true, 0, -1, -1, true, ETLP_ANY},
        {"device_1234567890", true, 1234567890, -1, -1, true, ETLP_ANY},
        {"device_12345678901", false, 0, -1, -1, true, ETLP_ANY},
        {"device_5_camera_123456789", true, 5, 123456788, -1, true, ETLP_ANY},
        {"device_5_camera_1234567890", false, 5, -1, -1, true, ETLP_ANY},
        {"device_5_", true, 5, -1, -1, true, ETLP_ANY},
        {"device_5__mic_1", false, 5, -1, -1, true, ETLP_ANY},
        {"_device_5", false, 0, -1, -1, true, ETLP_ANY},
        {"device_5_no_multicastx", true, 5, -1, -1, false, ETLP_ANY},
        {"device_5_no_multi", false, 5, -1, -1, true, ETLP_ANY},
        {"device_5_tcpx", false, 5, -1, -1, true, ETLP_ANY},
        {"device_5_tcp", true, 5, -1, -1, true, ETLP_TCP},
        {"device_5_udp_camera_1", true, 5, 0, -1, true, ETLP_UDP},
        {"Device_5_camera_1", false, 0, -1, -1, true, ETLP_ANY},
        {"device_5?x_camera_0", true, 5, -1, -1, true, ETLP_ANY},
        {"device_x_camera_3_camera_2", true, 0, 1, -1, true, ETLP_ANY},
        {"device_", false, 0, -1, -1, true, ETLP_ANY},
        {"device_5_camera_", false, 5, -1, -1, true, ETLP_ANY},
        {"device_5_other_1", false, 5, -1, -1, true, ETLP_ANY},
    };
    for (const SIdentifierCase& c : cases)
    {
        SParams out;
        EXPECT_EQ(c.m_bParses, CMessagingProtocolManagement::ParseStringStreamIdentifier(
                                   c.m_pszText, static_cast<int>(std::strlen(c.m_pszText)), out))
            << c.m_pszText;
        EXPECT_EQ(c.m_iDevice, out.m_iDeviceID) << c.m_pszText;
        EXPECT_EQ(c.m_iVideo, out.m_iVideoChannelIndex) << c.m_pszText;
        EXPECT_EQ(c.m_iAudio, out.m_iAudioChannelIndex) << c.m_pszText;
        EXPECT_EQ(c.m_bMulticast, out.m_bMulticastAllowed) << c.m_pszText;
        EXPECT_EQ(c.m_eTransport, out.m_eTransport) << c.m_pszText;
    }
}

TEST(StreamIdentifier, LowerCasedRtspPathParses)
{
    std::string text = "Device_5_Camera_1";
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    SParams out;
    ASSERT_TRUE(CMessagingProtocolManagement::ParseStringStreamIdentifier(text.c_str(),
                                                                           static_cast<int>(text.size()), out));
    EXPECT_EQ(5, out.m_iDeviceID);
    EXPECT_EQ(0, out.m_iVideoChannelIndex);
}

TEST(StreamIdentifier, LengthBoundsTheText)
{
    // Only the given length is read: the rest of the buffer is not part of the identifier.
    const char text[] = "device_5_camera_1XYZ";
    SParams out;
    ASSERT_TRUE(CMessagingProtocolManagement::ParseStringStreamIdentifier(text, 17, out));
    EXPECT_EQ(0, out.m_iVideoChannelIndex);
    EXPECT_FALSE(CMessagingProtocolManagement::ParseStringStreamIdentifier(nullptr, 3, out));
    EXPECT_FALSE(CMessagingProtocolManagement::ParseStringStreamIdentifier(text, -1, out));
}

} // namespace
