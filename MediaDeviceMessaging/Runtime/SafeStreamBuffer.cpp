#include "Runtime/SafeStreamBuffer.h"

#include <climits>
#include <cstring>
#include <new>

#include "Runtime/MutexProtection.h"
#include "Runtime/StateReport.h"
#include "Runtime/TextConversions.h"

namespace
{
const unsigned long kWaitForever = 0xFFFFFFFFUL;
}  // namespace

CSafeStreamBuffer::CSafeStreamBuffer()
    : m_pBuffer(nullptr),
      m_iBufferSize(0),
      m_iReadPos(0),
      m_iWritePos(0),
      m_iDataEnd(0),
      m_bHasData(false),
      m_bEndOfStream(false),
      m_bEnabled(true),
      m_bFrozen(false),
      m_bReaderRestart(true),
      m_bWriterRestart(true),
      m_ullBytesWritten(0),
      m_ullBytesRead(0),
      m_pRetiredBuffer(nullptr),
      m_uResetCount(0),
      m_bReaderCopying(false)
{
}

CSafeStreamBuffer::~CSafeStreamBuffer()
{
    delete[] m_pBuffer;
    delete[] m_pRetiredBuffer;
}

// ---- State helpers (lock held) ----

int CSafeStreamBuffer::ReadableLocked() const
{
    if (!m_bHasData)
        return 0;
    if (m_iReadPos < m_iWritePos)
        return m_iWritePos - m_iReadPos;
    return m_iDataEnd - m_iReadPos + m_iWritePos;
}

int CSafeStreamBuffer::ContiguousReadableLocked() const
{
    if (!m_bHasData)
        return 0;
    if (m_iReadPos < m_iWritePos)
        return m_iWritePos - m_iReadPos;
    return m_iDataEnd - m_iReadPos;
}

// A reader that has drained the tail continues at the start. Besides the reader's own
// commits this also covers a wrapped block committed into an empty ring (data end = read
// position), which otherwise would show a zero-length block at the read position.
void CSafeStreamBuffer::WrapDrainedReaderLocked()
{
    if (!m_bHasData || m_iReadPos < m_iWritePos || m_iReadPos != m_iDataEnd)
        return;
    m_iReadPos = 0;
    m_iDataEnd = m_iWritePos;
    if (m_iReadPos == m_iWritePos)
    {
        m_bHasData = false;
        m_weDataEvent.Reset();
    }
}

// Consumes length bytes at the read position; the caller has checked the contiguous length.
void CSafeStreamBuffer::ConsumeLocked(int length)
{
    bool inTail = m_iReadPos >= m_iWritePos;
    m_iReadPos += length;
    if (inTail && m_iReadPos == m_iDataEnd)
    {
        m_iReadPos = 0;
        m_iDataEnd = m_iWritePos;
    }
    if (m_iReadPos == m_iWritePos)
    {
        m_bHasData = false;
        m_weDataEvent.Reset();
    }
    m_ullBytesRead += static_cast<unsigned long long>(length);
}

// The data event is signalled from the commit that ends an empty spell until the ring is
// empty again (every reset of the event also clears the has-data flag), so a commit into a
// ring that already holds data finds it signalled.
void CSafeStreamBuffer::MarkHasDataLocked()
{
    if (m_bHasData)
        return;
    m_bHasData = true;
    m_weDataEvent.Signal();
}

// Publishes length bytes at the write position; the caller has checked the room.
void CSafeStreamBuffer::AdvanceWriterLocked(int length)
{
    m_iWritePos += length;
    if (m_iWritePos > m_iDataEnd)
        m_iDataEnd = m_iWritePos;
    if (m_iWritePos >= m_iBufferSize)
        m_iWritePos = 0;
    MarkHasDataLocked();
    m_ullBytesWritten += static_cast<unsigned long long>(length);
}

// Replaces the storage by one length bytes larger with the unread data in order at its
// start, and returns the free block after the data.
char* CSafeStreamBuffer::GrowLocked(int length, int maximumSize)
{
    if (length > INT_MAX - m_iBufferSize)
        return nullptr;
    int newSize = m_iBufferSize + length;
    if (maximumSize > 0 && newSize > maximumSize)
        return nullptr;
    char* storage = new (std::nothrow) char[newSize];
    if (storage == nullptr)
        return nullptr;
    int used = 0;
    if (m_bHasData)
    {
        if (m_iReadPos < m_iWritePos)
        {
            used = m_iWritePos - m_iReadPos;
            std::memcpy(storage, m_pBuffer + m_iReadPos, static_cast<size_t>(used));
        }
        else
        {
            int tail = m_iDataEnd - m_iReadPos;
            std::memcpy(storage, m_pBuffer + m_iReadPos, static_cast<size_t>(tail));
            std::memcpy(storage + tail, m_pBuffer, static_cast<size_t>(m_iWritePos));
            used = tail + m_iWritePos;
        }
    }
    if (m_iReadPos != 0)
        m_bReaderRestart = true;
    RetireStorageLocked(m_pBuffer);
    m_pBuffer = storage;
    m_iBufferSize = newSize;
    m_iReadPos = 0;
    m_iWritePos = used;
    m_iDataEnd = used;
    if (used == 0)
        m_bHasData = false;
    return m_pBuffer + used;
}

// The consumer may be copying out of the old storage without the lock, so it is kept until
// the consumer next takes the lock. When an earlier storage is still kept, the consumer has
// not taken the lock since, so it never saw this one and it can go at once.
void CSafeStreamBuffer::RetireStorageLocked(char* storage)
{
    if (storage == nullptr)
        return;
    if (m_pRetiredBuffer == nullptr)
        m_pRetiredBuffer = storage;
    else
        delete[] storage;
}

void CSafeStreamBuffer::FreeRetiredStorageLocked()
{
    delete[] m_pRetiredBuffer;
    m_pRetiredBuffer = nullptr;
}

// ---- Setup and measures ----

bool CSafeStreamBuffer::SetBufferSize(int size)
{
    CFunctionSwitch fs("SSB::SBS");
    CMutexProtection lock(m_meLock, kWaitForever);
    if (size == m_iBufferSize)
        return true;
    if (size < m_iDataEnd || size < 0)
        return false;
    char* storage = nullptr;
    if (size > 0)
    {
        storage = new (std::nothrow) char[size];
        if (storage == nullptr)
            return false;
        if (m_iDataEnd > 0)
            std::memcpy(storage, m_pBuffer, static_cast<size_t>(m_iDataEnd));
    }
    RetireStorageLocked(m_pBuffer);
    m_pBuffer = storage;
    m_iBufferSize = size;
    // Positions stay; a write position at the new end wraps like any other.
    if (m_iWritePos >= size)
    {
        if (m_bHasData)
            m_iWritePos = 0;
        else
            m_iReadPos = m_iWritePos = m_iDataEnd = 0;
    }
    return true;
}

int CSafeStreamBuffer::GetReadQueueLength()
{
    CMutexProtection lock(m_meLock, kWaitForever);
    return ReadableLocked();
}

int CSafeStreamBuffer::GetAvailableSizeToWrite()
{
    CMutexProtection lock(m_meLock, kWaitForever);
    if (m_iWritePos < m_iReadPos)
        return m_iReadPos - m_iWritePos;
    if (m_bHasData && m_iWritePos == m_iReadPos)
        return 0;
    return m_iBufferSize - m_iWritePos + m_iReadPos;
}

int CSafeStreamBuffer::GetLargestAvailableBlockSizeToWrite()
{
    CMutexProtection lock(m_meLock, kWaitForever);
    if (m_iWritePos < m_iReadPos)
        return m_iReadPos - m_iWritePos;
    if (m_iWritePos == m_iReadPos)
        return m_bHasData ? 0 : m_iBufferSize;
    int tail = m_iBufferSize - m_iWritePos;
    return tail > m_iReadPos ? tail : m_iReadPos;
}

int CSafeStreamBuffer::PrintState(char* buffer, int size, const char* name)
{
    CFunctionSwitch fs("SSB::PS");
    CMutexProtection lock(m_meLock, kWaitForever);
    const char* state = !m_bEnabled ? "Disabled" : (m_bFrozen ? "Frozen" : "Enabled");
    int bufferSize = m_iBufferSize;
    int dataEnd = m_iDataEnd;
    int hasData = m_bHasData ? 1 : 0;
    int writePos = m_iWritePos;
    int readPos = m_iReadPos;
    lock.Unlock();
    return mu::SNPrintF(buffer, size, "%s: %s Size=%d Used=%d HasData=%d WrtPtr=%d RdPtr=%d\r\n",
                        name != nullptr ? name : "", state, bufferSize, dataEnd, hasData, writePos, readPos);
}

void CSafeStreamBuffer::Reset()
{
    CFunctionSwitch fs("SSB::Reset");
    CMutexProtection lock(m_meLock, kWaitForever);
    // The bytes Read is copying would be free for the writer once the ring is empty.
    while (m_bReaderCopying)
    {
        lock.Unlock();
        m_weReaderCopied.Wait(kWaitForever);
        lock.Lock(kWaitForever);
    }
    m_bReaderRestart = true;
    m_bWriterRestart = true;
    m_iReadPos = 0;
    m_iWritePos = 0;
    m_iDataEnd = 0;
    m_ullBytesWritten = 0;
    m_ullBytesRead = 0;
    m_bHasData = false;
    m_bEndOfStream = false;
    m_bEnabled = true;
    m_bFrozen = false;
    ++m_uResetCount;
    m_weDataEvent.Reset();
}

// ---- Producer side ----

int CSafeStreamBuffer::Write(const void* data, int length)
{
    CFunctionSwitch fs("SSB::Write");
    if (data == nullptr || length <= 0)
        return 0;
    const char* source = static_cast<const char*>(data);

    CMutexProtection lock(m_meLock, kWaitForever);
    if (!m_bEnabled)
        return 0;
    m_bWriterRestart = false;
    char* storage = m_pBuffer;
    int size = m_iBufferSize;
    int readPos = m_iReadPos;
    int writePos = m_iWritePos;
    bool hasData = m_bHasData;
    bool frozen = m_bFrozen;
    lock.Unlock();

    int placed = 0;
    while (placed < length && !frozen && !(hasData && readPos == writePos) && size > 0)
    {
        int roomEnd = writePos < readPos ? readPos : size;
        int count = length - placed;
        if (count > roomEnd - writePos)
            count = roomEnd - writePos;
        if (count <= 0)
            break;
        std::memcpy(storage + writePos, source + placed, static_cast<size_t>(count));

        lock.Lock(kWaitForever);
        if (m_bWriterRestart || m_pBuffer != storage)
        {
            // A reset forgets everything written so far; replaced storage (which kept every
            // committed byte) only loses this copy.
            if (m_bWriterRestart)
                placed = 0;
            m_bWriterRestart = false;
        }
        else
        {
            AdvanceWriterLocked(count);
            placed += count;
        }
        storage = m_pBuffer;
        size = m_iBufferSize;
        readPos = m_iReadPos;
        writePos = m_iWritePos;
        hasData = m_bHasData;
        frozen = m_bFrozen;
        lock.Unlock();
    }
    return placed;
}

char* CSafeStreamBuffer::AllocateBlock(int length)
{
    CFunctionSwitch fs("SSB::AB");
    CMutexProtection lock(m_meLock, kWaitForever);
    if (!m_bEnabled || m_bFrozen || length <= 0 || length > m_iBufferSize)
        return nullptr;
    m_bWriterRestart = false;
    if (m_iWritePos < m_iReadPos)
        return m_iReadPos - m_iWritePos >= length ? m_pBuffer + m_iWritePos : nullptr;
    if (m_bHasData && m_iWritePos == m_iReadPos)
        return nullptr;
    if (m_iBufferSize - m_iWritePos >= length)
        return m_pBuffer + m_iWritePos;
    if (m_iReadPos >= length)
        return m_pBuffer;  // the commit completes the wrap
    if (m_bHasData)
        return nullptr;
    m_iReadPos = 0;
    m_iWritePos = 0;
    m_iDataEnd = 0;
    return m_pBuffer;
}

char* CSafeStreamBuffer::AllocateBlockResizeIfNeeded(int length, int maximumSize)
{
    CFunctionSwitch fs("SSB::ABRIN");
    CMutexProtection lock(m_meLock, kWaitForever);
    if (!m_bEnabled || m_bFrozen || length <= 0)
        return nullptr;
    m_bWriterRestart = false;
    if (m_iWritePos < m_iReadPos)
    {
        if (m_iReadPos - m_iWritePos >= length)
            return m_pBuffer + m_iWritePos;
        return GrowLocked(length, maximumSize);
    }
    if (m_bHasData && m_iWritePos == m_iReadPos)
        return nullptr;
    if (length <= m_iBufferSize)
    {
        if (m_iBufferSize - m_iWritePos >= length)
            return m_pBuffer + m_iWritePos;
        if (m_iReadPos >= length)
            return m_pBuffer;
    }
    if (length > m_iBufferSize || m_bHasData)
        return GrowLocked(length, maximumSize);
    m_iReadPos = 0;
    m_iWritePos = 0;
    m_iDataEnd = 0;
    return m_pBuffer;
}

bool CSafeStreamBuffer::CommitWrittenBlock(void* block, int committed, int allocated)
{
    CFunctionSwitch fs("SSB::CWB1");
    if (committed == 0)
        return true;
    if (committed < 0 || allocated < committed)
        return false;
    CMutexProtection lock(m_meLock, kWaitForever);
    if (!m_bEnabled || m_bFrozen || m_bWriterRestart || allocated > m_iBufferSize)
        return false;
    char* at = static_cast<char*>(block);
    if (m_iWritePos < m_iReadPos)
    {
        if (at != m_pBuffer + m_iWritePos || m_iReadPos - m_iWritePos < allocated)
            return false;
        AdvanceWriterLocked(committed);
        return true;
    }
    if (m_bHasData && m_iWritePos == m_iReadPos)
        return false;
    if (m_iBufferSize - m_iWritePos < allocated)
    {
        if (at != m_pBuffer || m_iReadPos < allocated)
            return false;
        m_iDataEnd = m_iWritePos;
        m_iWritePos = committed;
        MarkHasDataLocked();
        m_ullBytesWritten += static_cast<unsigned long long>(committed);
        return true;
    }
    if (at != m_pBuffer + m_iWritePos)
        return false;
    AdvanceWriterLocked(committed);
    return true;
}

bool CSafeStreamBuffer::CommitWrittenBlock(void* block, int length)
{
    return CommitWrittenBlock(block, length, length);
}

void CSafeStreamBuffer::SetEndOfStream()
{
    CMutexProtection lock(m_meLock, kWaitForever);
    m_bEndOfStream = true;
    m_weDataEvent.Signal();
}

// ---- Consumer side ----

char* CSafeStreamBuffer::PollBlockToRead(int& size)
{
    CFunctionSwitch fs("SSB::PBTR");
    CMutexProtection lock(m_meLock, kWaitForever);
    m_bReaderRestart = false;
    FreeRetiredStorageLocked();
    size = 0;
    if (!m_bEnabled || m_bFrozen || !m_bHasData)
        return nullptr;
    WrapDrainedReaderLocked();
    size = ContiguousReadableLocked();
    return size > 0 ? m_pBuffer + m_iReadPos : nullptr;
}

bool CSafeStreamBuffer::CommitReadBlock(void* block, int length)
{
    CFunctionSwitch fs("SSB::CRB");
    if (length == 0)
        return true;
    CMutexProtection lock(m_meLock, kWaitForever);
    if (!m_bEnabled || m_bFrozen || m_bReaderRestart || length < 0 || length > m_iBufferSize)
        return false;
    FreeRetiredStorageLocked();
    if (!m_bHasData || static_cast<char*>(block) != m_pBuffer + m_iReadPos)
        return false;
    if (length > ContiguousReadableLocked())
        return false;
    ConsumeLocked(length);
    return true;
}

int CSafeStreamBuffer::Read(void* buffer, int minimum, int capacity)
{
    CFunctionSwitch fs("SSB::Read");
    if (buffer == nullptr || capacity <= 0)
        return 0;
    char* target = static_cast<char*>(buffer);

    CMutexProtection lock(m_meLock, kWaitForever);
    if (!m_bEnabled)
        return 0;
    m_bReaderRestart = false;
    unsigned int resetCount = m_uResetCount;
    int done = 0;
    for (;;)
    {
        FreeRetiredStorageLocked();
        WrapDrainedReaderLocked();
        if (m_bHasData && !m_bFrozen)
        {
            const char* source = m_pBuffer + m_iReadPos;
            int count = ContiguousReadableLocked();
            if (count > capacity - done)
                count = capacity - done;
            m_bReaderCopying = true;
            m_weReaderCopied.Reset();
            lock.Unlock();
            std::memcpy(target + done, source, static_cast<size_t>(count));
            lock.Lock(kWaitForever);
            m_bReaderCopying = false;
            m_weReaderCopied.Signal();
            if (m_bReaderRestart)
            {
                // After a reset nothing this call read counts; after a growth the data moved
                // and only this copy is repeated.
                m_bReaderRestart = false;
                if (resetCount != m_uResetCount)
                {
                    resetCount = m_uResetCount;
                    done = 0;
                }
                continue;
            }
            ConsumeLocked(count);
            done += count;
            if (done >= capacity)
                break;
            continue;
        }
        if (m_bEndOfStream || done >= minimum)
            break;
        lock.Unlock();
        m_weDataEvent.Wait(kWaitForever);
        lock.Lock(kWaitForever);
        if (m_bReaderRestart)
        {
            m_bReaderRestart = false;
            if (resetCount != m_uResetCount)
            {
                resetCount = m_uResetCount;
                done = 0;
            }
        }
    }
    return done;
}

bool CSafeStreamBuffer::IsStreaming()
{
    CMutexProtection lock(m_meLock, kWaitForever);
    return m_bEnabled && !(m_bEndOfStream && !m_bHasData);
}

// ---- Transport completion ----

bool CSafeStreamBuffer::HandleTransportDone(const void* data, int length, int /*result*/)
{
    CFunctionSwitch fs("SSB::HTD");
    if (length <= 0)
        return false;
    CMutexProtection lock(m_meLock, kWaitForever);
    if (m_pBuffer == nullptr)
        return false;
    const char* at = static_cast<const char*>(data);

    // A send from the read position.
    if (m_bHasData && at == m_pBuffer + m_iReadPos)
    {
        int limit = m_iReadPos < m_iWritePos ? m_iWritePos - m_iReadPos : m_iDataEnd - m_iReadPos;
        if (length > limit)
            return false;
        ConsumeLocked(length);
        return true;
    }
    // A receive at the write position.
    if (at == m_pBuffer + m_iWritePos)
    {
        int limit = m_iWritePos < m_iReadPos ? m_iReadPos - m_iWritePos : m_iBufferSize - m_iWritePos;
        if (length > limit)
            return false;
        AdvanceWriterLocked(length);
        return true;
    }
    if (at != m_pBuffer)
        return false;
    if (m_bHasData && m_iReadPos >= m_iWritePos)
    {
        // A send that the reader began at the start: only once the tail is drained, or the
        // unread tail would be skipped.
        if (length > m_iWritePos || m_iReadPos != m_iDataEnd)
            return false;
        m_iReadPos = length;
        m_iDataEnd = m_iWritePos;
        if (m_iReadPos == m_iWritePos)
        {
            m_bHasData = false;
            m_weDataEvent.Reset();
        }
        m_ullBytesRead += static_cast<unsigned long long>(length);
        return true;
    }
    // A receive that the writer began at the start (the wrap).
    if (length > m_iReadPos)
        return false;
    m_iDataEnd = m_iWritePos;
    m_iWritePos = length;
    MarkHasDataLocked();
    m_ullBytesWritten += static_cast<unsigned long long>(length);
    return true;
}
