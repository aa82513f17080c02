#pragma once

// Joins the fragments of one video frame into one contiguous buffer. With a stream writer
// attached each complete frame goes to the writer's Write; without one the frame stays in
// the buffer, flagged complete, until the next first fragment.

#include "Runtime/MemBlockPtr.h"
#include "Runtime/StreamWriter.h"

struct SMediaPacket;

class CMediaPacketsStitcher
{
public:
    // Media packet flags read here.
    static constexpr unsigned int FIRST_FRAGMENT = 1;
    static constexpr unsigned int LAST_FRAGMENT = 2;

    // A frame larger than this or made of more fragments is dropped whole; what a device
    // sends can never make the buffer grow further.
    static constexpr int MAX_FRAME_LENGTH = 8 * 1024 * 1024;
    static constexpr unsigned int MAX_FRAGMENTS_PER_FRAME = 8192;

    CMediaPacketsStitcher();
    ~CMediaPacketsStitcher();

    CMediaPacketsStitcher(const CMediaPacketsStitcher&) = delete;
    CMediaPacketsStitcher& operator=(const CMediaPacketsStitcher&) = delete;

    // Takes a reference to the new writer and releases the old one; null detaches.
    void SetStreamWriter(IStreamWriter* writer);

    // False when the fragment was refused (no frame in progress, out of sequence, above
    // the bounds, bad length, no memory) or when the writer took less than the frame.
    bool HandleMediaPacket(const SMediaPacket& packet);

    // Ends the writer's stream when one is attached and forgets the frame in progress.
    void SetEndOfStream();

    // Without a writer: true and the held frame when the last one collected is complete.
    bool HasCompletePacket(void** data, unsigned& length);
    unsigned char* GetInternalDataPtr();
    // Bytes held for a frame whose last fragment has not arrived.
    int GetPendingFrameLength() const { return m_bCollecting ? m_iBufferedLength : 0; }

    // Fragments refused as bad input since construction, and frames given up unfinished.
    unsigned int GetRejectedFragments() const { return m_uiRejectedFragments; }
    unsigned int GetDroppedFrames() const { return m_uiDroppedFrames; }

private:
    // Copies behind the buffered bytes, growing the buffer; false when memory runs out.
    bool Append(const void* data, int length);
    void AbandonFrame();
    // Counts the refused packet and logs it when it starts a run of drops; returns false.
    bool Reject(const SMediaPacket& packet, const char* reason);
    // One warning per run of drops; the next accepted fragment ends the run.
    void LogDrop(const SMediaPacket& packet, const char* reason);

    CMemBlockPtr* m_pBuffer;
    int m_iBufferedLength;
    unsigned int m_uiLastSequenceNumber;
    IStreamWriter* m_pStreamWriter;
    bool m_bComplete;
    // A frame is being collected (also while its fragments so far were empty).
    bool m_bCollecting;
    unsigned int m_uiFrameFragments;
    unsigned int m_uiRejectedFragments;
    unsigned int m_uiDroppedFrames;
    // Inside a run of drops, which has been logged.
    bool m_bDropping;
};
