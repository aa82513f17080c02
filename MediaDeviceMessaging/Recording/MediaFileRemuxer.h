#pragma once

// Reading a stored recording frame by frame through its ".mif" index, and writing frames of
// recordings into a new file of the same container through that container's writer, so that
// joined recordings and cut sections are whole files that players read (an MP4 gets its own
// moov, an AVI its own counts and idx1, an FLV its own tag times).
//
// The stored bytes of a frame are turned back into what a device sent (H.264 NAL units behind
// start codes, ADTS frames, PCM) and handed to the writer with the frame's flags and a time
// the caller chooses. Codec headers come from the source file's own container.

#include <string>
#include <vector>

#include "Recording/MediaFileIndexRecord.h"
#include "Runtime/FileAccess.h"
#include "Wire/MediaChannelAttributes.h"
#include "Wire/MessagingEnumerations.h"

class CFileFormatStreamWriter;

class CMediaFileSource
{
public:
    CMediaFileSource() = default;
    CMediaFileSource(const CMediaFileSource&) = delete;
    CMediaFileSource& operator=(const CMediaFileSource&) = delete;

    // The container a media file extension names (case-insensitive): ".flv", ".avi", ".mp4",
    // ".wav"; anything else is a raw stream.
    static EMediaFileFormat FormatOfExtension(const std::wstring& extension);

    // Opens basePath + ".mfd", basePath + ".mif" (may be missing) and the media file. key
    // unscrambles a file whose description says it is scrambled; such a file without a key
    // does not open. False when the description or the media file does not open.
    bool Open(const std::wstring& basePath, const std::wstring& key);
    void Close();

    // The next index record (the version word already read); false at the end.
    bool ReadRecord(SMediaFileIndexRecord& record);
    bool SetRecordPosition(unsigned long long index);
    unsigned long long GetRecordsCount();
    // The stored bytes of a frame, unscrambled.
    bool ReadMedia(unsigned long long offset, unsigned int size, std::vector<unsigned char>& out);
    // The codec headers of the container before the first frame (offset of the first frame).
    void LoadCodecHeaders(unsigned long long firstFrameOffset);
    // Whether the writer of the format can make a playable file of the frames: H.264 in a
    // container needs the decoder configuration (an MP4 still being written has none yet).
    bool HasNeededCodecHeaders() const;

    std::wstring m_wsBasePath;
    std::wstring m_wsExtension;
    EMediaFileFormat m_emffFormat = EMFF_RAW;
    int m_iDevice = 0;
    bool m_bScrambled = false;
    int m_iVideoChannel = -1;
    int m_iAudioChannel = -1;
    SVideoChannelAttributes m_vcaVideo;
    SAudioChannelAttributes m_acaAudio;
    bool m_bHasIndex = false;
    int m_iIndexVersion = 0;
    CFileAccess m_faIndex;
    CFileAccess m_faMedia;
    std::string m_strKey;
    // AVC decoder configuration record and AudioSpecificConfig; empty when the file has none.
    std::vector<unsigned char> m_vVideoHeader;
    std::vector<unsigned char> m_vAudioHeader;
};

class CMediaFileRemuxOutput
{
public:
    CMediaFileRemuxOutput() = default;
    ~CMediaFileRemuxOutput();
    CMediaFileRemuxOutput(const CMediaFileRemuxOutput&) = delete;
    CMediaFileRemuxOutput& operator=(const CMediaFileRemuxOutput&) = delete;

    // Formats whose files are rewritten through their writer (not joined by bytes).
    static bool IsRemuxedFormat(EMediaFileFormat format);

    // Creates base + the source's extension and base + ".mif" with the source's channels,
    // attributes and codec headers, scrambled with key when it is not empty.
    bool Open(const std::wstring& base, const CMediaFileSource& source, const std::wstring& key);
    // Whether frames of the source can go into this file: same container, channels, codec
    // attributes and codec headers.
    bool Accepts(const CMediaFileSource& source) const;
    // One stored frame of the source at time (microseconds from the start of this file).
    bool AppendFrame(const CMediaFileSource& source, const SMediaFileIndexRecord& record,
                     const std::vector<unsigned char>& stored, unsigned long long time);
    // Finishes the media file and its index; false when a write of either failed.
    bool Close();
    bool IsOpen() const { return m_pWriter != nullptr; }

private:
    bool WritePacket(ESourceChannelType channel, unsigned flags, unsigned long long time, const unsigned char* data,
                     int length);
    bool WriteToWriter(ESourceChannelType channel, unsigned flags, unsigned long long time, const unsigned char* data,
                       int length);
    bool AppendVideoNALs(const unsigned char* data, int length, bool lengthPrefixed, unsigned recordFlags,
                         unsigned long long time);
    bool AppendAAC(const CMediaFileSource& source, const unsigned char* raw, int length, unsigned long long time);

    CFileFormatStreamWriter* m_pWriter = nullptr;
    EMediaFileFormat m_emffFormat = EMFF_RAW;
    std::wstring m_wsExtension;
    int m_iVideoChannel = -1;
    int m_iAudioChannel = -1;
    SVideoChannelAttributes m_vcaVideo;
    SAudioChannelAttributes m_acaAudio;
    std::vector<unsigned char> m_vVideoHeader;
    std::vector<unsigned char> m_vAudioHeader;
    std::vector<unsigned char> m_vPacket;

    // Audio frames that came before the first picture, at most MAX_HELD_AUDIO.
    static constexpr size_t MAX_HELD_AUDIO = 512;
    struct SHeldAudio
    {
        unsigned long long m_ullTime;
        std::vector<unsigned char> m_vData;
    };
    std::vector<SHeldAudio> m_vHeld;
    bool m_bPictureSeen = false;
};
