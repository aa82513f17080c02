#pragma once

// A hub with one connected camera (device 9, one H.264 video channel) that any player may
// watch, for the fuzz targets of the RTSP guests; the device's media packets come over its
// own memory connection as framed binary packets.

#include <cstdlib>
#include <string>
#include <vector>

#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Registry/AccessPermissionTables.h"
#include "Streaming/GuestMonitorChannelsMap.h"
#include "Support/DeviceRecordMessages.h"
#include "Wire/BinaryPacketFields.h"
#include "Wire/MediaPacket.h"
#include "Wire/XMLMessageEnvelope.h"

#include "FuzzHubFixture.h"

namespace fuzzsupport
{
const int RTSP_DEVICE = 9;

// A binary packet in the stream framing: magic and little-endian length.
inline std::string FramePacket(const std::string& payload)
{
    std::string frame("\x01\x2A\x53\xE8", 4);
    unsigned int size = static_cast<unsigned int>(payload.size());
    for (int i = 0; i < 4; ++i)
        frame.push_back(static_cast<char>((size >> (8 * i)) & 0xFF));
    return frame + payload;
}

inline std::string VideoPacket(unsigned int serial, unsigned long long time, unsigned int flags, const std::string& bytes)
{
    if (bytes.empty())
        return std::string();
    std::string copy = bytes;
    SMediaPacket media;
    media.m_iDeviceID = RTSP_DEVICE;
    media.m_sctChannelType = SCT_VIDEO_STREAM;
    media.m_iChannelIndex = 0;
    media.m_uiPacketIndex = serial;
    media.m_uiFlags = flags;
    media.m_ullTimestamp = time;
    media.m_pPayload = &copy[0];
    media.m_iPayloadLength = static_cast<int>(copy.size());
    SBinaryPacketFields packet;
    packet.m_bPayloadInside = true;
    if (!packet.AllocateMediaPacket(media))
        return std::string();
    return FramePacket(std::string(packet.m_pPacketPtr, static_cast<size_t>(packet.m_iPacketLength)));
}

struct SRtspGuestFixture : SHubFixture
{
    SRtspGuestFixture() : m_device(m_pHub, &m_logger)
    {
        std::string configText = devicetest::CameraConfigMessage(RTSP_DEVICE);
        std::string statusText = devicetest::CameraStatusMessage(RTSP_DEVICE, L"Camera", 160, 120, 10, 200000);
        m_device.Feed(FramePacket(configText) + FramePacket(statusText));
        Check(m_pHub->HasDevice(RTSP_DEVICE));
        CAccessPermissionTables* tables = m_pHub->GetAccessPermissionTables();
        tables->AllowUnlistedUsers(true);
        tables->SetNumDefaultDeviceAccessPermissionEntries(1);
        tables->SetDefaultDeviceAccessPermissionEntry(0, RTSP_DEVICE, EDAL_LEVEL_PASSIVE);
    }

    // The device sends one packet; its input (the hub's commands) is dropped.
    void SendMedia(const std::string& packet)
    {
        if (!packet.empty())
            m_device.Feed(packet);
        m_device.Connection()->TakeSent();
    }

    // No guest and no RTP port outlives its player's connection.
    void CheckNoGuestLeft()
    {
        char report[256];
        Check(m_pHub->GetGuestMonitorChannelsMap()->ReportState(report, sizeof(report)) == 0);
        Check(m_pHub->GetGuestMonitorChannelsMap()->GetReservedUDPPortPairs() == 0);
    }

    contexttest::CContextHarness m_device;
};

// The RTSP messages and interleaved frames of what a player received; false when a part is
// neither (the stream lost its framing). A message's body is counted by its Content-Length.
inline bool SplitRtspOutput(const std::string& sent, std::vector<std::string>& replies)
{
    size_t at = 0;
    while (at < sent.size())
    {
        if (sent[at] == '$')
        {
            if (at + 4 > sent.size())
                return false;
            size_t length = (static_cast<unsigned char>(sent[at + 2]) << 8) | static_cast<unsigned char>(sent[at + 3]);
            if (at + 4 + length > sent.size() || length < 12 || static_cast<unsigned char>(sent[at + 4]) != 0x80)
                return false;
            at += 4 + length;
            continue;
        }
        if (sent.compare(at, 9, "RTSP/1.0 ") != 0 && sent.compare(at, 9, "HTTP/1.1 ") != 0)
            return false;
        size_t end = sent.find("\r\n\r\n", at);
        if (end == std::string::npos)
            return false;
        size_t body = 0;
        size_t length = sent.find("\r\nContent-Length: ", at);
        if (length != std::string::npos && length < end)
            body = static_cast<size_t>(std::strtoul(sent.c_str() + length + 18, nullptr, 10));
        if (end + 4 + body > sent.size())
            return false;
        replies.push_back(sent.substr(at, end + 4 + body - at));
        at = end + 4 + body;
    }
    return true;
}
} // namespace fuzzsupport
