#pragma once

#include "Runtime/DataTransportHandler.h"
#include "Runtime/MutualExclusion.h"
#include "Runtime/StreamReader.h"
#include "Runtime/StreamWriter.h"
#include "Runtime/WinEvent.h"

// A byte ring through which one producer thread hands a stream to one consumer thread.
// Bytes are copied without the lock; the lock guards only positions, flags and totals.
//
// Readable data runs from the read position to the write position while the read position
// is before it; once the writer has wrapped (or the ring is full) it runs from the read
// position to the data end and then from the start to the write position. The tail beyond
// the data end stays empty until the reader wraps. The has-data flag tells a full ring from
// an empty one when both positions are equal.
//
// Besides the copying Write and Read there is a zero-copy block interface: the producer
// fills a block from AllocateBlock in place and commits it, the consumer uses the block from
// PollBlockToRead in place and commits what it consumed. A transport that moved bytes in
// the ring's own memory commits by address through HandleTransportDone.
//
// Abstract: made counted by AutoDeleteThreadObjectImpl or AutoDeleteSimpleObjectImpl, or
// used as the base of another class.
class CSafeStreamBuffer : public IStreamReader, public IStreamWriter, public IDataTransportHandler
{
public:
    CSafeStreamBuffer();

    CSafeStreamBuffer(const CSafeStreamBuffer&) = delete;
    CSafeStreamBuffer& operator=(const CSafeStreamBuffer&) = delete;

    // IStreamReader. Read waits on the data event without limit until minimum bytes were
    // read or the stream ended; 0 when disabled or capacity <= 0.
    int Read(void* buffer, int minimum, int capacity) override;
    bool IsStreaming() override;
    // IStreamWriter. Write copies what fits and never waits; 0 when disabled.
    int Write(const void* data, int length) override;
    void SetEndOfStream() override;
    // IDataTransportHandler: commits length bytes that a transport sent from the read
    // position or received at the write position (or at the start of the storage). The
    // result is not looked at. True when something was committed.
    bool HandleTransportDone(const void* data, int length, int result) override;

    // Gives the ring size bytes of storage, keeping its data and positions. True at once for
    // the current size; false when size is below the data end or the allocation fails.
    bool SetBufferSize(int size);
    int GetReadQueueLength();
    // Free room that Write can fill.
    int GetAvailableSizeToWrite();
    // The largest contiguous free block.
    int GetLargestAvailableBlockSizeToWrite();
    // "%s: %s Size=%d Used=%d HasData=%d WrtPtr=%d RdPtr=%d\r\n"; returns the length.
    int PrintState(char* buffer, int size, const char* name);
    // Empties the ring, re-enables it and tells both sides to restart what they are copying.
    // Waits for a copy that Read is making, since the writer may refill the ring at once.
    void Reset();

    // Producer side. A block is not reserved: commit it before allocating again.
    char* AllocateBlock(int length);
    // As AllocateBlock, growing the storage by length bytes when no contiguous block exists
    // (only while the grown size stays within maximumSize, when that is above 0).
    char* AllocateBlockResizeIfNeeded(int length, int maximumSize);
    // Publishes the first committed bytes of a block obtained for allocated bytes.
    bool CommitWrittenBlock(void* block, int committed, int allocated);
    bool CommitWrittenBlock(void* block, int length);

    // Consumer side. Never waits: the contiguous readable block and its size, or null and 0.
    char* PollBlockToRead(int& size);
    // Consumes length bytes of the block PollBlockToRead returned.
    bool CommitReadBlock(void* block, int length);

protected:
    ~CSafeStreamBuffer();

private:
    int ReadableLocked() const;
    int ContiguousReadableLocked() const;
    void WrapDrainedReaderLocked();
    void ConsumeLocked(int length);
    void MarkHasDataLocked();
    void AdvanceWriterLocked(int length);
    char* GrowLocked(int length, int maximumSize);
    void RetireStorageLocked(char* storage);
    void FreeRetiredStorageLocked();

    char* m_pBuffer;            // owned storage, or null
    int m_iBufferSize;          // storage length; 0 without storage
    int m_iReadPos;
    int m_iWritePos;
    int m_iDataEnd;             // where valid data in the tail stops
    bool m_bHasData;            // full rather than empty when the positions are equal
    bool m_bEndOfStream;
    bool m_bEnabled;
    bool m_bFrozen;
    bool m_bReaderRestart;      // set by Reset (and by a growth that moves unread data);
    bool m_bWriterRestart;      // cleared by each side when it next takes the lock
    unsigned long long m_ullBytesWritten;
    unsigned long long m_ullBytesRead;
    // Storage replaced while the consumer may still be copying out of it; freed when the
    // consumer next takes the lock.
    char* m_pRetiredBuffer;
    // Counts Reset calls, so that a restarted Read can tell a reset (drop what this call
    // read) from a growth (only the copy in progress is repeated).
    unsigned int m_uResetCount;
    // Read is copying out of the storage without the lock; Reset waits until it is not.
    bool m_bReaderCopying;
    CMutualExclusion m_meLock;
    CWinEvent m_weDataEvent;    // signalled on each commit and at the end of the stream, reset when empty
    CWinEvent m_weReaderCopied; // signalled when Read's copy ends
};
