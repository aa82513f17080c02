#pragma once

// Shared by the media recorder tests: a hub whose device records come from the test, a
// recorder set up the way the recorders collection sets one up, device media packets made
// from an H.264 stream and PCM samples, and the file sets a recording left in a root.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Recording/MediaRecorder.h"
#include "Registry/MediaRecorderConfiguration.h"
#include "Runtime/Sticky.h"
#include "Wire/MediaPacket.h"
#include "WriterTestSupport.h"

namespace recordertest
{
using writertest::TBytes;

const int DEVICE = 12;

// Device records handed in by the test; no connection needed.
class CRecordsHub : public CMessagingProtocolManagement
{
public:
    bool GetLastDeviceConfig(int device, CCaptureDeviceConfiguration& configuration) override
    {
        if (!m_bHasRecords || device != m_cdcConfiguration.m_iDeviceID)
            return false;
        configuration = m_cdcConfiguration;
        return true;
    }
    bool GetLastDeviceStatus(int device, CCaptureDeviceStatus& status) override
    {
        if (!m_bHasRecords || device != m_cdsStatus.m_iDeviceID)
            return false;
        status = m_cdsStatus;
        return true;
    }
    bool m_bHasRecords = true;
    CCaptureDeviceConfiguration m_cdcConfiguration;
    CCaptureDeviceStatus m_cdsStatus;
};

// One H.264 video channel of 320x240 at 25 frames and one PCM audio channel of 8 kHz mono.
inline void FillDeviceRecords(CRecordsHub& hub, int device = DEVICE)
{
    hub.m_cdcConfiguration.m_iDeviceID = device;
    CCaptureDeviceStatus& status = hub.m_cdsStatus;
    status.m_iDeviceID = device;
    status.m_wsDeviceName = L"Gate";
    status.m_vVideoChannels.resize(1);
    CCaptureDeviceStatus::SVideoChannelStatus& video = status.m_vVideoChannels[0];
    video.m_bEnabled = true;
    video.m_wsName = L"Front";
    video.m_emcCodec = EMC_H264_VIDEO;
    video.m_Encoders[0].m_iWidth = 320;
    video.m_Encoders[0].m_iHeight = 240;
    video.m_Encoders[0].m_iFrameRate = 25;
    status.m_vAudioChannels.resize(1);
    CCaptureDeviceStatus::SAudioChannelStatus& audio = status.m_vAudioChannels[0];
    audio.m_bEnabled = true;
    audio.m_wsName = L"Mic";
    audio.m_emcCodec = EMC_PCM_AUDIO;
    audio.m_iSampleRate = 8000;
    audio.m_iNumChannels = 1;
    audio.m_iChannelSampleSize = 2;
}

// A hub with device records, a configuration with a root, and recorders on them.
class CRecorderBench
{
public:
    explicit CRecorderBench(const std::string& root) : m_pHub(new AutoDeleteThreadObjectImpl<CRecordsHub>())
    {
        m_pHub->AddRef();
        m_pHub->InitializeResources();
        FillDeviceRecords(*m_pHub);
        m_mrcConfiguration.SetRootDir(std::wstring(root.begin(), root.end()));
    }
    ~CRecorderBench()
    {
        for (CMediaRecorder* recorder : m_vRecorders)
            recorder->Release();
        m_pHub->ReleaseAllResources();
        m_pHub->Release();
    }
    CRecorderBench(const CRecorderBench&) = delete;
    CRecorderBench& operator=(const CRecorderBench&) = delete;

    CMediaRecorder* NewRecorder(int video, int audio)
    {
        CMediaRecorder* recorder = new AutoDeleteThreadObjectImpl<CMediaRecorder>();
        recorder->AddRef();
        recorder->SetIdentifier(static_cast<int>(m_vRecorders.size()));
        recorder->SetDeviceID(DEVICE);
        recorder->SetVideoChannel(video);
        recorder->SetAudioChannel(audio);
        recorder->SetConfiguration(&m_mrcConfiguration);
        recorder->SetProtocolManagement(m_pHub);
        recorder->SetRecordingReasons(CMediaRecorder::REASON_MANUAL);
        recorder->SetCreateRetryInterval(0);
        m_vRecorders.push_back(recorder);
        return recorder;
    }

    CRecordsHub* m_pHub;
    CMediaRecorderConfiguration m_mrcConfiguration;
    std::vector<CMediaRecorder*> m_vRecorders;
};

// Device media packets of one channel, with their payloads kept.
class CPacketSource
{
public:
    CPacketSource(ESourceChannelType type, int channel = 0) : m_eType(type), m_iChannel(channel) {}

    SMediaPacket Packet(const TBytes& payload, unsigned long long timestamp, unsigned flags)
    {
        m_vPayloads.push_back(payload);
        SMediaPacket packet;
        packet.m_iDeviceID = DEVICE;
        packet.m_sctChannelType = m_eType;
        packet.m_iChannelIndex = m_iChannel;
        packet.m_uiPacketIndex = ++m_uiSerial;
        packet.m_uiFlags = flags;
        packet.m_ullTimestamp = timestamp;
        packet.m_pPayload = m_vPayloads.back().data();
        packet.m_iPayloadLength = static_cast<int>(payload.size());
        return packet;
    }
    // Whole frames of one fragment.
    SMediaPacket Frame(const TBytes& payload, unsigned long long timestamp, unsigned flags = 0)
    {
        return Packet(payload, timestamp, flags | 3);
    }

private:
    ESourceChannelType m_eType;
    int m_iChannel;
    unsigned int m_uiSerial = 0;
    std::vector<TBytes> m_vPayloads;
};

// One access unit of an Annex B stream: its NAL units with 4-byte start codes.
struct SAccessUnit
{
    std::vector<TBytes> m_vNalUnits;
    bool m_bKey = false;
};

// Groups the NAL units of an Annex B stream into access units, one per slice; parameter
// sets and SEI go with the slice after them.
inline std::vector<SAccessUnit> AccessUnits(const TBytes& stream)
{
    std::vector<SAccessUnit> units(1);
    for (const TBytes& nal : mediatest::SplitNalUnits(stream))
    {
        if (nal.empty())
            continue;
        TBytes unit = {0, 0, 0, 1};
        unit.insert(unit.end(), nal.begin(), nal.end());
        int type = nal[0] & 0x1F;
        units.back().m_vNalUnits.push_back(unit);
        if (type == 5)
            units.back().m_bKey = true;
        if (type >= 1 && type <= 5)
            units.emplace_back();
    }
    if (units.back().m_vNalUnits.empty())
        units.pop_back();
    return units;
}

// The packets a device sends for one access unit: parameter sets with flag 0x10, a slice
// larger than 1000 bytes in fragments.
inline std::vector<SMediaPacket> DevicePackets(CPacketSource& source, const SAccessUnit& unit,
                                               unsigned long long timestamp)
{
    std::vector<SMediaPacket> packets;
    for (const TBytes& nal : unit.m_vNalUnits)
    {
        int type = nal[4] & 0x1F;
        unsigned flags = (type == 7 || type == 8) ? 0x10 | 8 : (type == 5 ? 8 : 0);
        if (nal.size() <= 1000)
        {
            packets.push_back(source.Frame(nal, timestamp, flags));
            continue;
        }
        for (size_t at = 0; at < nal.size(); at += 1000)
        {
            size_t end = std::min(nal.size(), at + 1000);
            unsigned fragment = (at == 0 ? 1 : 0) | (end == nal.size() ? 2 : 0);
            packets.push_back(source.Packet(TBytes(nal.begin() + static_cast<long>(at), nal.begin() + static_cast<long>(end)),
                                            timestamp, flags | fragment));
        }
    }
    return packets;
}

// 16-bit mono PCM samples of a square tone.
inline TBytes Tone(int samples)
{
    TBytes pcm(static_cast<size_t>(samples) * 2);
    for (int i = 0; i < samples; ++i)
    {
        int v = (i % 20 < 10) ? 6000 : -6000;
        pcm[2 * i] = static_cast<unsigned char>(v & 0xFF);
        pcm[2 * i + 1] = static_cast<unsigned char>((v >> 8) & 0xFF);
    }
    return pcm;
}

// The base paths (folder + base name) of every description under root, sorted.
inline std::vector<std::string> DescribedSets(const std::string& root)
{
    std::vector<std::string> sets;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(root, error);
         it != std::filesystem::recursive_directory_iterator(); it.increment(error))
    {
        std::string path = it->path().string();
        if (path.size() > 4 && path.compare(path.size() - 4, 4, ".mfd") == 0)
            sets.push_back(path.substr(0, path.size() - 4));
    }
    std::sort(sets.begin(), sets.end());
    return sets;
}

inline std::wstring Wide(const std::string& text)
{
    return std::wstring(text.begin(), text.end());
}

inline unsigned long long FileSize(const std::string& path)
{
    std::error_code error;
    auto size = std::filesystem::file_size(path, error);
    return error ? 0 : static_cast<unsigned long long>(size);
}
} // namespace recordertest
