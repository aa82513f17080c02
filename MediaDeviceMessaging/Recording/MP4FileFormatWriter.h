#pragma once

// One H.264 video channel and/or one AAC audio channel as an ISO base media file:
// ftyp | free | mdat | moov. Samples are appended to the mdat as they come; the moov is
// built at Close from the recording's index file. When the media data reach 4 GiB the free
// box and the mdat header become one 16-byte large-size mdat header, and chunk offsets go
// into co64. Every byte, size patches included, goes through the base's media byte path.
//
// A video sample is one access unit: the NAL units of a frame (4-byte length prefixed)
// gathered until a frame of another timestamp begins; parameter sets stay out (they are in
// the avcC). Audio samples are raw AAC frames without their ADTS headers. The file starts
// with the first video key frame; earlier frames of both channels are dropped.
//
// A file whose writing stopped before Close has no moov and plays nowhere; at start-up such
// a file is rebuilt from its ".mif" (RepairInterruptedRecording), with the codec headers the
// mdat keeps in front of its first sample; one that cannot be rebuilt is named
// (IsInterruptedRecording).

#include <string>
#include <vector>

#include "Recording/FileFormatStreamWriter.h"
#include "Recording/MediaFileIndexRecord.h"

class CEasyXMLNode;

class CMP4FileFormatWriter : public CFileFormatStreamWriter
{
public:
    // Seconds from 1904-01-01 to 1970-01-01.
    static constexpr unsigned long long MP4_EPOCH_OFFSET = 2082844800ULL;
    // Bytes of one access unit at most; a larger one is dropped whole.
    static constexpr int MAX_ACCESS_UNIT = 8 * 1024 * 1024;

    CMP4FileFormatWriter();

    // The base's ADTS splitting and interleaving; always the whole length.
    int Write(const void* data, int length) override;
    void WriteDelayedPacket(const void* data, int length, ESourceChannelType channel, unsigned long long timestamp,
                            unsigned flags) override;
    bool WriteFileHeader() override;
    void Close() override;

    // The media file at path (scrambled with key when key is not empty) lacks a complete
    // top-level box structure with a moov: it was not closed.
    static bool IsIncompleteFile(const std::wstring& path, const std::string& key);
    // For a set whose description names an MP4 media file that is incomplete: logs a
    // Warning naming the file and returns true. key is the configured scrambling key.
    static bool IsInterruptedRecording(const std::wstring& basePath, const std::wstring& key);
    // Makes an incomplete MP4 media file of the set at basePath playable again: the samples
    // that its ".mif" lists whole stay, the mdat gets its size and a moov is built from the
    // index and the codec headers the file holds in front of its first sample. True when
    // the file was rebuilt (a Warning names it). key is the configured scrambling key.
    static bool RepairInterruptedRecording(const std::wstring& basePath, const std::wstring& key);

    // Marks the codec headers kept in the mdat, in front of the first sample, for a repair.
    static constexpr char HEADERS_MARK[5] = "VUZH";

protected:
    ~CMP4FileFormatWriter() = default;

    // Box primitives: sizes are patched through the base's media byte path.
    bool PushAtom(const char* type, bool withFree = false);
    bool PopAtom();
    bool Write8(unsigned int value);
    bool Write16(unsigned int value);
    bool Write24(unsigned int value);
    bool Write32(unsigned int value);
    bool Write64(unsigned long long value);
    bool WriteBytes(const void* data, size_t length);
    bool WriteZeros(int count);
    static int descrLength(int n);
    bool WriteDescr(int tag, int n);
    int GetTrackID(ESourceChannelType channel) const;

    void Reset();

    // Samples read back from the index file.
    struct SSample
    {
        unsigned long long m_ullTime;
        unsigned long long m_ullOffset;
        unsigned int m_uiSize;
        bool m_bKey;
    };
    struct STrack
    {
        std::vector<SSample> m_vSamples;
        // Sample durations in the track's timescale, one per sample.
        std::vector<unsigned long long> m_vDurations;
        unsigned int m_uiTimescale = 1000000;
        unsigned long long m_ullDuration = 0;      // in the timescale
        unsigned long long m_ullStart = 0;         // first sample time, in the timescale
        unsigned long long m_ullEndMicroseconds = 0;
    };
    bool ReadIndexSamples(STrack& video, STrack& audio);
    void ComputeTiming(STrack& track, bool audio);
    bool WriteMoov();
    bool WriteTrack(const STrack& track, bool audio);
    bool WriteSampleTables(const STrack& track, bool audio);
    bool WriteEsds(const STrack& track);
    bool WriteTable(const std::vector<unsigned char>& table);

    // One sample: index record, then the bytes.
    void StoreSample(ESourceChannelType channel, unsigned flags, unsigned long long timestamp, const unsigned char* data,
                     unsigned int size);
    void StartFile(unsigned long long timestamp);
    void HandleVideoFrame(const unsigned char* data, int length, unsigned long long timestamp, unsigned flags);
    void HandleAudioFrame(const unsigned char* data, int length, unsigned long long timestamp, unsigned flags);
    // Writes the gathered access unit, when it holds a slice, and empties it.
    void EmitAccessUnit();
    void NoteEnd(unsigned long long timestamp, unsigned int frameDuration);
    // The codec headers as bytes no sample refers to: the mark, then the avcC and the
    // AudioSpecificConfig, each behind a 32-bit length. Written once, before the first sample.
    void WriteHeadersForRepair();
    bool m_bRepairHeadersWritten = false;
    // The repair of one incomplete file: samples are the whole ones its index lists, end
    // where the last of them ends.
    bool RebuildFrom(const std::wstring& path, const std::wstring& indexPath, CEasyXMLNode& description,
                     const std::string& key, const std::vector<SMediaFileIndexRecord>& samples,
                     unsigned long long end, bool video, bool audio);

    std::vector<unsigned long long> m_vBoxStack;
    bool m_bStarted;
    bool m_bHeadersPending;
    bool m_bWaitingForKeyFrame;
    unsigned long long m_ullCreationTime;
    unsigned long long m_ullLastEnd;
    int m_iVideoTrackID;
    int m_iAudioTrackID;
    int m_iTrackCount;

    // The access unit being gathered.
    std::vector<unsigned char> m_vAccessUnit;
    bool m_bUnitHasSlice;
    bool m_bUnitKey;
    unsigned long long m_ullUnitTimestamp;
    // Times of the last stored sample per channel; older frames are dropped.
    unsigned long long m_ullLastVideoTime;
    unsigned long long m_ullLastAudioTime;
    bool m_bVideoStored;
    bool m_bAudioStored;
    // Parameter sets and the ADTS header seen in the stream, for headers the hub lacks.
    std::vector<unsigned char> m_vSeenSPS;
    std::vector<unsigned char> m_vSeenPPS;
    unsigned char m_ucAdts[4];
    bool m_bAdtsSeen;
};
