/*
 * Builds the input of a playback test and records its output. WriteRecording lays a list of frames
 * out as a description, a media file and an index whose records hold each frame's offset, time and
 * size. CFakeServices stands on the other side: it lends packets from its own pool, copies what it
 * is asked to send, and drives its two schedulers through Run. The schedulers and the arrival
 * times read the same CManualClock, so time passes only when it is advanced. Frames then joins the
 * received packets again, which lets a test compare them with the frames it wrote.
 */
#pragma once

// Playback without a hub: recordings written by hand (description, index, media file), and
// playback services whose two schedulers run on the manual clock and whose monitor takes
// every packet at once (or later, when the test completes it).

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "Data/EasyXML.h"
#include "Data/SyncXML.h"
#include "Recording/MediaFileIndexRecord.h"
#include "Registry/MediaRecorderConfiguration.h"
#include "Runtime/CalendarTime.h"
#include "Runtime/FileAccess.h"
#include "Runtime/Scheduler.h"
#include "Storage/PlaybackAgent.h"
#include "Storage/StorageTestSupport.h"
#include "Support/ManualClock.h"
#include "Wire/BinaryPacketFields.h"
#include "Wire/BinaryPacketsPool.h"
#include "Wire/MonitorMessage.h"
#include "Wire/XMLMessageEnvelope.h"

namespace playbacktest
{

typedef std::vector<unsigned char> TBytes;

class CManualClockScheduler : public CScheduler
{
protected:
    // The base scheduler gets the undivided clock reading, whereas NowMicroseconds divides the
    // same reading by 1000.
    long long ClockNow() override { return static_cast<long long>(CManualClock::Read()); }
};

inline unsigned long long NowMicroseconds()
{
    // The integer division drops the rest: a reading of 1999 gives 1.
    return CManualClock::Read() / 1000ULL;
}

// One frame of a recording.
struct SFrame
{
    int m_iChannel;               // ESourceChannelType
    unsigned long long m_ullTime; // microseconds since the first frame
    TBytes m_vData;
};

// A frame of size bytes whose bytes tell its number.
inline SFrame MakeFrame(int channel, unsigned long long time, size_t size, int number)
{
    SFrame frame{channel, time, TBytes(size)};
    // The bytes count up from number * 31 and wrap at 256: frame 2 begins 62, 63, 64. Since 31 is
    // odd, numbers 0 to 255 have different first bytes; number 256 repeats the content of number
    // 0.
    for (size_t i = 0; i < size; ++i)
        frame.m_vData[i] = static_cast<unsigned char>((number * 31 + static_cast<int>(i)) & 0xFF);
    return frame;
}

// The defaults describe a video-only recording with an end record, no header and no scrambling, so
// a test sets just the fields it is about.
struct SRecordingLayout
{
    std::wstring m_wsExtension = L".raw";
    int m_iDevice = 7;
    int m_iVideoChannel = 0;   // -1: none
    int m_iAudioChannel = -1;  // -1: none
    int m_iVideoBitrate = 2621440;
    int m_iAudioBitrate = 0;
    int m_iFrameRate = 25;
    std::wstring m_wsStart = L"2026/12/15 08:00:00";
    bool m_bLocal = false;
    int m_iIndexVersion = 2;   // 0 writes ".index"
    TBytes m_vHeader;          // bytes before the first frame
    std::string m_strKey;      // non-empty: the media file is scrambled with it
    bool m_bEndRecord = true;
    // The end record's offset: the end of the media (-1) or this value.
    long long m_llEndOffset = -1;
};

// Writes folder/base.{mfd,mif|index,ext}; folder ends without a separator.
inline bool WriteRecording(const std::string& folder, const std::string& base, const std::vector<SFrame>& frames,
                           const SRecordingLayout& layout)
{
    // A folder that already exists is no error here, so several recordings can share one. A real
    // failure throws instead of returning false.
    std::filesystem::create_directories(folder);
    std::wstring basePath = storagetest::Wide(folder + "/" + base);
    CEasyXML document;
    CEasyXMLNode root = document.AddRoot(L"vuz:MediaFileDescription", g_wszProductNamespaceURI);
    root.SetChildValue(L"vuz:MediaFileExtension", g_wszProductNamespaceURI, layout.m_wsExtension);
    root.SetChildValue(L"vuz:DeviceID", g_wszProductNamespaceURI, layout.m_iDevice);
    root.SetChildValue(L"vuz:StartingTime", g_wszProductNamespaceURI, layout.m_wsStart);
    root.SetAttributeValue(L"vuz:LocalDevice", g_wszProductNamespaceURI, layout.m_bLocal ? L"True" : L"False");
    // The description says only that the media is scrambled; the key itself is not written into
    // it.
    if (!layout.m_strKey.empty())
    {
        CEasyXMLNode encryption = root.AppendChild(L"vuz:Encryption", g_wszProductNamespaceURI);
        encryption.SetAttributeValue(L"vuz:Enable", g_wszProductNamespaceURI, L"True");
    }
    // A negative channel leaves out the whole element, attributes included. Channel 0 is a valid
    // index, hence the test for >= 0.
    if (layout.m_iAudioChannel >= 0)
    {
        SAudioChannelAttributes audio;
        audio.m_iIndex = layout.m_iAudioChannel;
        audio.m_iBitrate = layout.m_iAudioBitrate;
        audio.ToXML(root);
    }
    if (layout.m_iVideoChannel >= 0)
    {
        SVideoChannelAttributes video;
        video.m_iIndex = layout.m_iVideoChannel;
        video.m_iBitrate = layout.m_iVideoBitrate;
        video.m_iFrameRate = layout.m_iFrameRate;
        video.ToXML(root);
    }
    // Without a video channel the type is "Audio File", even when the audio channel is -1 too.
    const wchar_t* type = layout.m_iVideoChannel >= 0 ? (layout.m_iAudioChannel >= 0 ? L"Mixed File" : L"Video File")
                                                    : L"Audio File";
    root.SetChildValue(L"vuz:MediaFileType", g_wszProductNamespaceURI, std::wstring(type));
    if (!document.SaveToFile((basePath + L".mfd").c_str()))
        return false;

    // Starting from the header makes the offsets count from the start of the file. With a 10-byte
    // header and frames of 100 and 50 bytes, the offsets are 10 and 110 and the media ends at 160.
    TBytes media = layout.m_vHeader;
    std::vector<unsigned long long> offsets;
    for (const SFrame& frame : frames)
    {
        offsets.push_back(media.size());
        media.insert(media.end(), frame.m_vData.begin(), frame.m_vData.end());
    }
    // The header is scrambled as well, and the key byte depends on the position in the file, not
    // in the frame: with a 2-byte key, byte 5 is XORed with key byte 1. The length stays the same,
    // so the offsets collected above still hold.
    if (!layout.m_strKey.empty())
        for (size_t o = 0; o < media.size(); ++o)
            media[o] ^= static_cast<unsigned char>(layout.m_strKey[o % layout.m_strKey.size()]);
    CFileAccess file;
    // Write is skipped for empty media, but the file is still created, with no bytes in it.
    if (!file.Open((basePath + layout.m_wsExtension).c_str(), CFileAccess::FM_CREATE_OVERWRITE, false) ||
        (!media.empty() && file.Write(media.data(), static_cast<int>(media.size())) != static_cast<int>(media.size())))
        return false;
    file.Close();

    CFileAccess index;
    if (!index.Open((basePath + (layout.m_iIndexVersion == 0 ? L".index" : L".mif")).c_str(),
                    CFileAccess::FM_CREATE_OVERWRITE, false))
        return false;
    SMediaFileIndexRecord record;
    // The same record object serves the version and every entry after it, so the version is set
    // once, before the first write.
    record.m_iVersion = layout.m_iIndexVersion;
    if (!record.WriteVersion(index))
        return false;
    for (size_t i = 0; i < frames.size(); ++i)
    {
        // Records follow the order of the frames vector and take its times unchanged; nothing is
        // sorted, so a test can write times that go backwards.
        record.m_iChannel = frames[i].m_iChannel;
        record.m_ullOffset = offsets[i];
        record.m_ullTime = frames[i].m_ullTime;
        record.m_uiSize = static_cast<unsigned>(frames[i].m_vData.size());
        record.m_uiFlags = 0;
        if (!record.WriteToFile(index))
            return false;
    }
    if (layout.m_bEndRecord)
    {
        record.m_iChannel = SCT_END_OF_STREAM;
        // An m_llEndOffset of 0 already counts as a given value and points to the start of the
        // media; only a negative one selects the real end.
        record.m_ullOffset = layout.m_llEndOffset >= 0 ? static_cast<unsigned long long>(layout.m_llEndOffset) : media.size();
        // The end record repeats the time of the last frame, or has 0 when there are no frames.
        record.m_ullTime = frames.empty() ? 0 : frames.back().m_ullTime;
        record.m_uiSize = 0;
        if (!record.WriteToFile(index))
            return false;
    }
    return true;
}

// A playback packet as the monitor received it.
struct SReceived
{
    int m_iChannel;
    int m_iAgent;
    unsigned int m_uiPacketNumber;
    unsigned int m_uiFlags;
    unsigned long long m_ullTimestamp;
    unsigned int m_uiIndexPosition;
    unsigned int m_uiCommandIndex;
    unsigned int m_uiFrameCount;
    TBytes m_vData;
    unsigned long long m_ullArrival; // manual clock, microseconds
};

// The protected destructor rules out a plain local object and an outside delete; the instance has
// to live in a derived wrapper that destroys it.
class CFakeServices : public IPlaybackServices
{
public:
    CFakeServices()
        : m_bppPool(64), m_pReading(new AutoDeleteThreadObjectImpl<CManualClockScheduler>()),
          m_pSending(new AutoDeleteThreadObjectImpl<CManualClockScheduler>())
    {
        // These references keep both schedulers alive as long as this object; the destructor gives
        // them back.
        m_pReading->AddRef();
        m_pSending->AddRef();
    }

    IScheduler* GetPlaybackReadingScheduler() override { return m_pReading; }
    IScheduler* GetPlaybackSendingScheduler() override { return m_pSending; }
    SBinaryPacketFields* AllocatePlaybackPacket() override
    {
        // The count is compared before it grows, so m_iRefusedAllocation = 2 refuses the third
        // call. Calls refused through m_bNoPackets are not counted, because the || stops before
        // the increment.
        if (m_bNoPackets || m_iAllocations++ == m_iRefusedAllocation)
            return nullptr;
        SBinaryPacketFields* packet = m_bppPool.GetAvailable();
        if (packet)
            packet->m_bpsStatus = BPS_LOCK;
        return packet;
    }
    bool IsMonitorAvailableForPlayback(unsigned int* chain, unsigned int count) override
    {
        // Only the pointer and the count are tested; the chain's contents are not looked at.
        return m_bAvailable && chain && count > 0;
    }
    void SendPlaybackPacket(SPlaybackMediaPacket& media, SBinaryPacketFields& packet, bool& done) override
    {
        SReceived r;
        r.m_iChannel = media.m_sctChannelType;
        r.m_iAgent = media.m_iChannelIndex;
        r.m_uiPacketNumber = media.m_uiPacketIndex;
        r.m_uiFlags = media.m_uiFlags;
        r.m_ullTimestamp = media.m_ullTimestamp;
        r.m_uiIndexPosition = media.m_uiPlaybackValueA;
        r.m_uiCommandIndex = media.m_uiPlaybackValueD;
        r.m_uiFrameCount = media.m_uiPlaybackValueB;
        if (media.m_pPayload && media.m_iPayloadLength > 0)
        {
            const unsigned char* p = static_cast<const unsigned char*>(media.m_pPayload);
            // The payload is copied, so a recorded packet does not change when its buffer is used
            // again.
            r.m_vData.assign(p, p + media.m_iPayloadLength);
        }
        r.m_ullArrival = NowMicroseconds();
        m_vPackets.push_back(r);
        if (m_bDeferCompletion)
        {
            // The packet is set up as if one transport still had it, and it stays in m_vPending
            // until CompletePending reports that transport done.
            done = false;
            packet.m_iPendingTransports = 1;
            packet.m_bSending = true;
            packet.m_bpsStatus = BPS_SEND_ONCE;
            m_vPending.push_back(&packet);
        }
        else
            done = true;
    }
    // Location packets are reported done at once and leave no trace in m_vPackets.
    void SendPlaybackLocation(SLocationPlaybackPacket&, SBinaryPacketFields&, bool& done) override { done = true; }
    void DistributePlaybackMessage(SMonitorMessage& message) override
    {
        m_vMessages.push_back(message);
        // The stored message must not keep a pointer to the sender's buffer. Its bytes go to
        // m_vMessageData under the same index, and a message without data adds an empty entry so
        // that the indexes stay in step.
        m_vMessages.back().m_pExtraData = nullptr;
        const unsigned char* p = static_cast<const unsigned char*>(message.m_pExtraData);
        m_vMessageData.push_back(p ? TBytes(p, p + message.m_iExtraDataSize) : TBytes());
    }
    CMediaRecorderConfiguration* GetPlaybackRecorderConfiguration() override { return &m_configuration; }

    // Completes the packets a deferred monitor holds.
    void CompletePending()
    {
        // The list is emptied before the loop: a packet deferred while these complete goes into
        // the new list and waits for the next call.
        std::vector<SBinaryPacketFields*> pending;
        pending.swap(m_vPending);
        for (SBinaryPacketFields* packet : pending)
        {
            packet->HandleTransportDone(nullptr, 0, 0);
        }
    }

    // Runs both schedulers on the manual clock for the given time.
    void Run(long long microseconds)
    {
        long long left = microseconds;
        // A pass whose next task is already due does not move the clock, so the guard is what ends
        // a run in which tasks stay due for ever.
        for (int guard = 0; guard < 2000000; ++guard)
        {
            long long a = 0, b = 0;
            bool hasA = m_pReading->GetTimeToNextTask(a);
            bool hasB = m_pSending->GetTimeToNextTask(b);
            // The sending tasks may have scheduled a read.
            hasA = m_pReading->GetTimeToNextTask(a);
            if (!hasA && !hasB)
                break;
            long long next = !hasA ? b : !hasB ? a : std::min(a, b);
            if (next <= 0)
                continue;
            // A task beyond the remaining time is not reached. With a task every 4000, Run(10000)
            // advances 4000 twice, stops with 2000 left and adds those after the loop, so the
            // clock moves by the full 10000.
            if (next > left)
                break;
            CManualClock::Advance(next);
            left -= next;
        }
        if (left > 0)
            CManualClock::Advance(left);
        // Both schedulers get a last turn at the final clock time.
        m_pReading->Poll();
        m_pSending->Poll();
    }

    // The frames put together from the packets received (end packets left out).
    std::vector<TBytes> Frames() const
    {
        std::vector<TBytes> frames;
        for (const SReceived& r : m_vPackets)
        {
            if (r.m_iChannel == SCT_END_OF_STREAM)
                continue;
            // Bit 0 of the flags opens a new frame and packets without it extend the last one:
            // flags 1, 0, 1 give two frames. Data that comes before the first opening packet is
            // dropped.
            if (r.m_uiFlags & 1)
                frames.emplace_back();
            if (!frames.empty())
                frames.back().insert(frames.back().end(), r.m_vData.begin(), r.m_vData.end());
        }
        return frames;
    }
    int EndPackets() const
    {
        return static_cast<int>(std::count_if(m_vPackets.begin(), m_vPackets.end(),
                                              [](const SReceived& r) { return r.m_iChannel == SCT_END_OF_STREAM; }));
    }

    CBinaryPacketsPool m_bppPool;
    IScheduler* m_pReading;
    IScheduler* m_pSending;
    CMediaRecorderConfiguration m_configuration;
    std::vector<SReceived> m_vPackets;
    std::vector<SMonitorMessage> m_vMessages;
    std::vector<TBytes> m_vMessageData;
    std::vector<SBinaryPacketFields*> m_vPending;
    bool m_bAvailable = true;
    bool m_bNoPackets = false;
    bool m_bDeferCompletion = false;
    // The allocation (counted from 0) that finds no free packet.
    int m_iRefusedAllocation = -1;
    int m_iAllocations = 0;

protected:
    ~CFakeServices()
    {
        // The tasks of both schedulers are aborted before either is released, since a task of one
        // may schedule work on the other.
        m_pReading->AbortAll();
        m_pSending->AbortAll();
        m_pReading->Release();
        m_pSending->Release();
    }
};

} // namespace playbacktest
