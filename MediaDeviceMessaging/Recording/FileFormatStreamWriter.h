#pragma once

// The common base of the media file writers. One writer belongs to one recorder and is reused
// for each file of its sequence: Create opens the media file and its ".mif" index, Close
// finishes both. The base owns the index records, the optional XOR scrambling of the media
// file (every byte of it goes through WriteMediaFile / ReadMediaFile / SetMediaFilePosition,
// so the byte at offset o is always stored as plain[o] ^ key[o % key length]), the optional
// ".sig" signature, the interleaving of an audio and a video channel by timestamp through a
// bounded pending buffer, the splitting of multi-frame ADTS packets and the codec headers.
//
// The owner sets the current channel, timestamp and flags before each Write. One thread at a
// time uses a writer.

#include <string>

#include "Runtime/FileAccess.h"
#include "Runtime/MemBlockPtr.h"
#include "Runtime/StreamWriter.h"
#include "Connections/StreamSource.h"
#include "Wire/MediaChannelAttributes.h"
#include "Wire/MessagingEnumerations.h"

class IRecordingStreamHeaders;
class CRecordingSigner;
class CSafeStreamBuffer;

class CFileFormatStreamWriter : public IStreamWriter
{
public:
    // Bytes the pending buffer holds at most.
    static constexpr int PENDING_BUFFER_SIZE = 1048576;
    // Bytes of a pending record's header: timestamp u64, length u32, flags u32.
    static constexpr int PENDING_RECORD_HEADER = 16;

    CFileFormatStreamWriter();

    CFileFormatStreamWriter(const CFileFormatStreamWriter&) = delete;
    CFileFormatStreamWriter& operator=(const CFileFormatStreamWriter&) = delete;

    // IStreamWriter: Write is the format's; SetEndOfStream closes the file.
    void SetEndOfStream() override;

    // The sink of the interleaving for the formats that use it; nothing here.
    virtual void WriteDelayedPacket(const void* data, int length, ESourceChannelType channel,
                                    unsigned long long timestamp, unsigned flags);
    virtual bool WriteFileHeader() = 0;
    virtual void Close();

    // Opens base + media extension and base + index extension (both created or truncated)
    // and writes the index version word. True only when both opened; a media file that
    // opened stays open when the index fails.
    bool Create(const std::wstring& base, const std::wstring& mediaExtension, const std::wstring& indexExtension);
    // Takes a reference to the hub and releases the previous one.
    void SetProtocolManagement(IRecordingStreamHeaders* hub);
    // Reorders by timestamp when both channels are present (creating the pending buffer once).
    void SetChannels(int device, int audioIndex, int videoIndex);
    // An empty key turns scrambling off.
    void EncryptFile(bool enable, const std::wstring& key);
    // The frame durations from the channel attributes.
    void Prepare();

    // Fetches the missing codec headers from the hub; false while one is still missing.
    bool VerifyMP4HeadersAvailable();
    // The same for the chosen channels only (a format whose audio needs no header).
    bool VerifyStreamHeadersAvailable(bool audio, bool video);

    void DelayCurrentPacketByTimestamp(const void* data, int length);
    // Audio packets of AAC (or of a codec not named) are split at their ADTS headers; other
    // audio packets and video frames are interleaved whole.
    void SplitMultiFramePacket(const void* data, int length);
    static bool IsADTSCodec(EMediaCodec codec) { return codec == EMC_AAC_AUDIO || codec == EMC_UNDEFINED; }
    virtual void FlushDelayedPackets();

    // One index record: time relative to the first timestamp, offset = the media position
    // plus offsetAdjust.
    bool WriteIndexRecord(ESourceChannelType channel, unsigned flags, int offsetAdjust, unsigned long long timestamp,
                          unsigned size);
    // The closing record (channel "End Of Stream") and the file closed.
    void CloseIndexFile();

    int WriteMediaFile(const void* data, int length);
    // The bytes read (unscrambled), or a negative value.
    int ReadMediaFile(void* buffer, int length);
    bool SetMediaFilePosition(unsigned long long position);
    unsigned long long GetLastMediaFilePosition();

    bool Flush();
    bool IsValid() const { return m_faMediaFile.IsValid(); }
    void ResetFileCounters();
    int ReportState(char* buffer, int size);

    // Signing: the owner sets the flag and the pass phrase before Prepare. The ".sig" signs
    // the SHA-1 of the finished file's plain bytes as they lie on disk, so anyone holding the
    // file, the key (when scrambled) and the public key can check it.
    void SetSignFile(bool sign) { m_bSign = sign; }
    void SetSignaturePassPhrase(const std::string& passPhrase) { m_strPassPhrase = passPhrase; }
    // Closed files are signed on the signer's thread (a reference is held); without one, Close
    // signs on the calling thread.
    void SetSigner(CRecordingSigner* signer);

    // Media writes of the current file that fell short.
    int GetWriteErrors() const { return m_iWriteErrors; }
    // Write errors of every file this writer closed, for the recorder's status.
    unsigned long long GetTotalWriteErrors() const { return m_ullTotalWriteErrors + m_iWriteErrors; }
    const std::wstring& GetBasePath() const { return m_wsBasePath; }
    // The timestamp the current file's index times count from; 0 before the first write.
    unsigned long long GetFirstTimestamp() const { return m_ullFirstTimestamp; }
    unsigned long long GetIndexFilePosition() { return m_faIndexFile.IsValid() ? m_faIndexFile.GetPosition() : 0; }

    // After a failed write: the media and index files cut back to lengths the owner saw
    // written whole, the packets held for interleaving dropped and the error count cleared,
    // so that Close ends a consistent file. False when a file could not be cut.
    bool RollBackAfterWriteError(unsigned long long mediaLength, unsigned long long indexLength);

    // What the owner fills in before each Write.
    ESourceChannelType m_esctCurrentChannel;
    unsigned long long m_ullCurrentTimestamp;
    unsigned int m_uiCurrentFlags;
    int m_iFileFormat;
    // Filled by the owner while it writes the description.
    SVideoChannelAttributes m_vcaVideoAttributes;
    SAudioChannelAttributes m_acaAudioAttributes;

protected:
    ~CFileFormatStreamWriter();

    // The codec header of one channel from the hub; its length, 0 or less when missing.
    // Tests give headers of their own here.
    virtual int RequestStreamHeader(const SStreamSource& source, CMemBlockPtr& header, bool& missing);

    // The plain write of bytes (scrambled already) to the open media file: what the file took,
    // negative on an error. Tests put a failing disk here.
    virtual int WriteMediaBytes(const void* data, int length);

    // Signs the finished, closed media file into base path + ".sig".
    void SignClosedFile();

    IRecordingStreamHeaders* m_pHub;
    CRecordingSigner* m_pSigner = nullptr;
    std::string m_strKey;
    std::string m_strPassPhrase;
    int m_iDevice;
    int m_iAudioIndex;
    int m_iVideoIndex;
    int m_iWriteErrors;
    unsigned long long m_ullTotalWriteErrors;
    int m_iKeyLength;
    int m_iKeyPosition;
    bool m_bSign;
    bool m_bEncrypt;
    bool m_bAudioHeaderMissing;
    bool m_bVideoHeaderMissing;
    CFileAccess m_faMediaFile;
    CMemBlockPtr m_mbpScratch;
    CFileAccess m_faIndexFile;
    std::wstring m_wsBasePath;
    std::wstring m_wsIndexPath;
    std::wstring m_wsMediaPath;
    ESourceChannelType m_esctPendingChannel;
    unsigned long long m_ullFirstTimestamp;
    CSafeStreamBuffer* m_pPendingBuffer;
    CMemBlockPtr m_mbpAudioHeader;
    CMemBlockPtr m_mbpVideoHeader;
    int m_iFrameCount;
    int m_iVideoIn;
    int m_iVideoOut;
    int m_iAudioIn;
    int m_iAudioOut;
    unsigned int m_uiAudioFrameDuration;
    unsigned int m_uiVideoFrameDuration;
    int m_iAudioHeaderSize;
    int m_iVideoHeaderSize;
    bool m_bHasAudio;
    bool m_bHasVideo;
    bool m_bReorder;
    bool m_bHeadersWritten;

private:
    // Stores the current frame as a pending record; false (frame dropped) when no room.
    bool StorePending(const void* data, int length);
    void ResetPending();
};
