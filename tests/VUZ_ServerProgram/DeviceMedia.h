#pragma once

// A device's media for the end-to-end tests: H.264 and AAC that ffmpeg makes (3 s, 10
// frames/s, 44.1 kHz), cut into device packets, and a device on the messaging port that
// registers with one video, one audio channel and one input port, streams that media and
// reports where it is.

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>
#include <utility>

#include "Data/ExternalTools.h"
#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Support/MediaToolSupport.h"
#include "Support/ServerFraming.h"
#include "VUZ_ServerProgram/ServerPeer.h"
#include "Wire/BinaryPacketFields.h"
#include "Wire/LocationPacket.h"
#include "Wire/MaintenanceMessage.h"
#include "Wire/MediaPacket.h"

namespace servertest
{

// Fragments of a video unit are at most this long, as a device cuts them.
const size_t VIDEO_FRAGMENT = 900;

typedef mediatest::TBytes TBytes;

// What ffmpeg made, cut into device packets.
struct SDevicePacket
{
    ESourceChannelType m_esctChannel;
    unsigned long long m_ullTime;
    unsigned m_uiFlags;
    TBytes m_vData;
};

// How a device packs its H.264 into units (a unit is one or more device packets from a
// first to a last fragment).
enum class EVideoPacking
{
    // Every NAL unit in a unit of its own.
    NalUnitPerUnit,
    // A whole picture in one unit: before a key picture its SPS, PPS and SEI, each behind its
    // own 4-byte start code.
    PicturePerUnit,
};

struct SSourceOptions
{
    EVideoPacking m_ePacking = EVideoPacking::NalUnitPerUnit;
    // Whether the device itself flags the units that carry parameter sets (0x10); a device as
    // the protocol describes it leaves that to the server.
    bool m_bFlagParameterSets = true;
    // An SEI (HRD timing) before every picture, as encoders with HRD signalling write it.
    bool m_bSEIPerPicture = false;
};

class CSourceMedia
{
public:
    bool Make(const mediatest::CTempDir& dir, std::string& why) { return Make(dir, why, SSourceOptions()); }

    bool Make(const mediatest::CTempDir& dir, std::string& why, const SSourceOptions& options)
    {
        const std::string ffmpeg = "ffmpeg -v error -nostdin -y ";
        std::string output;
        const std::string hrd =
            options.m_bSEIPerPicture ? "-x264-params nal-hrd=vbr:vbv-maxrate=300:vbv-bufsize=300 " : "";
        if (tooltest::Run(ffmpeg + "-f lavfi -i testsrc2=size=160x120:rate=10 -t 3 -c:v libx264 -profile:v baseline "
                                   "-g 10 " + hrd + "-bitexact -flags +bitexact -fflags +bitexact -bsf:v h264_mp4toannexb -f h264 " +
                              tooltest::Quote(dir.File("v.h264")),
                          &output) != 0)
        {
            why = "ffmpeg cannot encode H.264: " + output;
            return false;
        }
        if (tooltest::Run(ffmpeg + "-f lavfi -i sine=frequency=440:sample_rate=44100 -t 3 -ac 1 -c:a aac -bitexact "
                                   "-flags +bitexact -f adts " +
                              tooltest::Quote(dir.File("a.aac")),
                          &output) != 0)
        {
            why = "ffmpeg cannot encode AAC: " + output;
            return false;
        }
        unsigned long long frame = 0;
        SDevicePacket picture{SCT_VIDEO_STREAM, 0, 0, {}};
        for (const TBytes& unit : mediatest::SplitNalUnits(mediatest::ReadFile(dir.File("v.h264"))))
        {
            if (unit.empty())
                continue;
            int type = unit[0] & 0x1F;
            unsigned flags = 0;
            if ((type == 7 || type == 8) && options.m_bFlagParameterSets)
                flags |= 0x10;
            if (type == 5 || type == 7 || type == 8)
                flags |= 8;
            SDevicePacket* packet = &picture;
            if (options.m_ePacking == EVideoPacking::NalUnitPerUnit)
            {
                m_vPackets.push_back({SCT_VIDEO_STREAM, frame * 100000, 0, {}});
                packet = &m_vPackets.back();
            }
            packet->m_ullTime = frame * 100000;
            packet->m_uiFlags |= flags;
            packet->m_vData.insert(packet->m_vData.end(), {0, 0, 0, 1});
            packet->m_vData.insert(packet->m_vData.end(), unit.begin(), unit.end());
            if (type == 1 || type == 5)
            {
                if (options.m_ePacking == EVideoPacking::PicturePerUnit)
                {
                    m_vPackets.push_back(picture);
                    picture = SDevicePacket{SCT_VIDEO_STREAM, 0, 0, {}};
                }
                ++frame;
                ++m_iVideoFrames;
            }
        }
        TBytes adts = mediatest::ReadFile(dir.File("a.aac"));
        size_t o = 0;
        while (o + 7 <= adts.size())
        {
            size_t length = ((adts[o + 3] & 3) << 11) | (adts[o + 4] << 3) | (adts[o + 5] >> 5);
            if (length < 7 || o + length > adts.size())
                break;
            m_vPackets.push_back(
                {SCT_AUDIO_STREAM, static_cast<unsigned long long>(m_iAudioFrames) * 1024ull * 1000000 / 44100, 0, {}});
            m_vPackets.back().m_vData.assign(adts.begin() + static_cast<long>(o),
                                             adts.begin() + static_cast<long>(o + length));
            m_llAudioBytes += static_cast<long long>(length) - 7;
            ++m_iAudioFrames;
            o += length;
        }
        std::stable_sort(m_vPackets.begin(), m_vPackets.end(), [](const SDevicePacket& a, const SDevicePacket& b) {
            return a.m_ullTime < b.m_ullTime;
        });
        m_dSeconds = static_cast<double>(m_iVideoFrames) / 10.0;
        if (m_iVideoFrames != 30 || m_iAudioFrames < 100)
        {
            why = "unexpected media from ffmpeg";
            return false;
        }
        return true;
    }

    std::vector<SDevicePacket> m_vPackets;
    int m_iVideoFrames = 0;
    double m_dSeconds = 0;
    int m_iAudioFrames = 0;
    // AAC bytes without their ADTS headers.
    long long m_llAudioBytes = 0;
};

// The node attributes a device program sends first, over TCP.
inline SMaintenanceMessage DeviceProgramAttributes()
{
    SMaintenanceMessage attributes;
    attributes.m_emtType = SMaintenanceMessage::MMT_NODE_ATTRIBUTES;
    attributes.m_wsApplicationName = L"Device Program";
    attributes.m_wsVersion = L"6.5";
    attributes.m_etlpTransportProtocol = ETLP_TCP;
    return attributes;
}

// A device named "Gate" with web interfaces (name and required level) registers over the
// peer's connection.
inline bool RegisterWebDevice(CPeer& peer, int device,
                              const std::vector<std::pair<std::wstring, EDeviceAccessLevel>>& interfaces)
{
    SMaintenanceMessage attributes = DeviceProgramAttributes();
    CCaptureDeviceConfiguration configuration;
    configuration.m_iDeviceID = device;
    configuration.m_vWebInterfaces.resize(interfaces.size());
    for (size_t i = 0; i < interfaces.size(); ++i)
    {
        configuration.m_vWebInterfaces[i].m_wsName = interfaces[i].first;
        configuration.m_vWebInterfaces[i].m_edalRequiredAccessLevel = interfaces[i].second;
    }
    CCaptureDeviceStatus status;
    status.m_iDeviceID = device;
    status.m_wsDeviceName = L"Gate";
    return peer.Connected() && peer.Send(Frame(Text(attributes)) + Frame(Text(configuration)) + Frame(Text(status))) &&
           ServerHasRead(peer);
}

// The device side: one TCP connection, its records, and its media sent from a given time
// on, with sequence numbers that go on across sends.
class CMediaDevice
{
public:
    CMediaDevice(int device, unsigned long long baseTime, const wchar_t* name)
        : m_iDevice(device), m_ullBaseTime(baseTime), m_wsName(name)
    {
    }

    bool Register(int portValue)
    {
        if (!m_peer.Connected())
            return false;
        SMaintenanceMessage attributes = DeviceProgramAttributes();
        CCaptureDeviceConfiguration configuration;
        configuration.m_iDeviceID = m_iDevice;
        configuration.m_wsPassword = m_wsPassword;
        configuration.m_vInputPorts.resize(1);
        configuration.m_vInputPorts[0].m_iDefaultValue = 0;
        configuration.m_vInputPorts[0].m_iDefaultVideoChannel = 0;
        configuration.m_vInputPorts[0].m_iDefaultAudioChannel = 0;
        configuration.m_iNumVideoChannels = m_iDeclaredVideoChannels;
        configuration.m_iNumAudioChannels = m_iDeclaredAudioChannels;
        configuration.m_wsHardwareID = m_wsHardwareID;
        configuration.m_wsDeviceModel = m_wsModel;
        configuration.m_wsSoftwareVersion = m_wsSoftware;
        configuration.m_vImageSizes = m_vImageSizes;
        configuration.m_iMaxVideoFrameRate = m_iMaxVideoFrameRate;
        configuration.m_iMaxVideoBitrate = m_iMaxVideoBitrate;
        std::string status = Status(portValue);
        // The records are taken once a test message behind them is answered.
        return m_peer.Send(Frame(Text(attributes)) + Frame(Text(configuration)) + Frame(status)) &&
               ServerHasRead(m_peer);
    }
    std::string Status(int portValue) const
    {
        CCaptureDeviceStatus status;
        status.m_iDeviceID = m_iDevice;
        status.m_wsDeviceName = m_wsName;
        status.m_vVideoChannels.resize(1);
        status.m_vVideoChannels[0].m_bEnabled = true;
        status.m_vVideoChannels[0].m_emcCodec = EMC_H264_VIDEO;
        status.m_vVideoChannels[0].m_iAttachedAudioChannel = 0;
        status.m_vVideoChannels[0].m_Encoders[EMSD_BROADCAST].m_iFrameRate = 10;
        status.m_vVideoChannels[0].m_Encoders[EMSD_BROADCAST].m_iBitrate = 200000;
        status.m_vVideoChannels[0].m_Encoders[EMSD_BROADCAST].m_iWidth = 160;
        status.m_vVideoChannels[0].m_Encoders[EMSD_BROADCAST].m_iHeight = 120;
        status.m_vAudioChannels.resize(1);
        status.m_vAudioChannels[0].m_bEnabled = true;
        status.m_vAudioChannels[0].m_emcCodec = EMC_AAC_AUDIO;
        status.m_vAudioChannels[0].m_iSampleRate = 44100;
        status.m_vAudioChannels[0].m_iNumChannels = 1;
        status.m_vAudioChannels[0].m_iBitrate = 64000;
        status.m_vInputPorts.resize(1);
        status.m_vInputPorts[0].m_iValue = portValue;
        status.m_vInputPorts[0].m_wsName = L"Gate";
        return Text(status);
    }
    bool SendStatus(int portValue) { return m_peer.Send(Frame(Status(portValue))); }
    // A valid position fix on the device's own connection, as its GPS reports it.
    bool SendPosition(double latitude, double longitude)
    {
        SLocationPacket location;
        location.m_uiDeviceID = static_cast<unsigned int>(m_iDevice);
        location.m_uiFlags = SLocationPacket::LF_POSITION_VALID;
        location.m_dLatitude = latitude;
        location.m_dLongitude = longitude;
        SBinaryPacketFields packet;
        packet.m_bPayloadInside = true;
        return packet.AllocateLocationPacket(location) &&
               m_peer.Send(Frame(std::string(packet.m_pPacketPtr, static_cast<size_t>(packet.m_iPacketLength))));
    }

    // The media in real time (quicker by the factor), from the time offset on; sent, when
    // given, is told each packet once it has gone.
    bool Stream(const CSourceMedia& media, unsigned long long offset, double speed = 2.0,
                const std::function<void(const SDevicePacket&)>& sent = nullptr)
    {
        auto started = std::chrono::steady_clock::now();
        for (const SDevicePacket& p : media.m_vPackets)
        {
            auto due = started + std::chrono::microseconds(static_cast<long long>(p.m_ullTime / speed));
            while (std::chrono::steady_clock::now() < due)
                m_peer.Read(5);
            if (!SendPacket(p, offset))
                return false;
            if (sent)
                sent(p);
        }
        m_peer.Read(100);
        return true;
    }
    CPeer& Peer() { return m_peer; }
    void Close() { m_peer.Close(); }
    // The channel counts the configuration declares (guests may watch only declared channels).
    void DeclareChannels(int video, int audio)
    {
        m_iDeclaredVideoChannels = video;
        m_iDeclaredAudioChannels = audio;
    }
    // The image sizes (each with its maximum frame rate), the largest frame rate and the largest
    // bitrate (bit/s) the configuration offers.
    void DeclareVideoCapabilities(const std::vector<CCaptureDeviceConfiguration::SImageSize>& sizes, int maxFrameRate,
                                  int maxBitrate)
    {
        m_vImageSizes = sizes;
        m_iMaxVideoFrameRate = maxFrameRate;
        m_iMaxVideoBitrate = maxBitrate;
    }
    // The password the device logs in with (none by default).
    void SetPassword(const std::wstring& password) { m_wsPassword = password; }
    // What the configuration names the device by: its hardware identifier, model and software.
    void DeclareIdentity(const std::wstring& hardwareID, const std::wstring& model, const std::wstring& software)
    {
        m_wsHardwareID = hardwareID;
        m_wsModel = model;
        m_wsSoftware = software;
    }

private:
    bool SendPacket(const SDevicePacket& p, unsigned long long offset)
    {
        std::string bytes;
        size_t step = p.m_esctChannel == SCT_VIDEO_STREAM ? VIDEO_FRAGMENT : p.m_vData.size();
        for (size_t o = 0; o < p.m_vData.size(); o += step)
        {
            size_t length = std::min(step, p.m_vData.size() - o);
            std::string payload(reinterpret_cast<const char*>(p.m_vData.data() + o), length);
            SMediaPacket media;
            media.m_iDeviceID = m_iDevice;
            media.m_sctChannelType = p.m_esctChannel;
            media.m_iChannelIndex = 0;
            media.m_uiPacketIndex = p.m_esctChannel == SCT_VIDEO_STREAM ? m_uiVideo++ : m_uiAudio++;
            media.m_uiFlags = p.m_uiFlags | (o == 0 ? 1u : 0u) | (o + length >= p.m_vData.size() ? 2u : 0u);
            media.m_ullTimestamp = m_ullBaseTime + offset + p.m_ullTime;
            media.m_pPayload = &payload[0];
            media.m_iPayloadLength = static_cast<int>(length);
            SBinaryPacketFields packet;
            packet.m_bPayloadInside = true;
            if (!packet.AllocateMediaPacket(media))
                return false;
            bytes += Frame(std::string(packet.m_pPacketPtr, static_cast<size_t>(packet.m_iPacketLength)));
        }
        return m_peer.Send(bytes);
    }

    int m_iDevice;
    unsigned long long m_ullBaseTime;
    std::wstring m_wsName;
    std::wstring m_wsPassword;
    std::wstring m_wsHardwareID;
    std::wstring m_wsModel;
    std::wstring m_wsSoftware;
    std::vector<CCaptureDeviceConfiguration::SImageSize> m_vImageSizes;
    int m_iMaxVideoFrameRate = 0;
    int m_iMaxVideoBitrate = 0;
    CPeer m_peer;
    unsigned int m_uiVideo = 0;
    unsigned int m_uiAudio = 0;
    int m_iDeclaredVideoChannels = 0;
    int m_iDeclaredAudioChannels = 0;
};

} // namespace servertest
