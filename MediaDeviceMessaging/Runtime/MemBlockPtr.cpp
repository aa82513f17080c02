/*
 * Manages a byte block that is either owned, allocated with malloc and freed here, or static,
 * meaning caller's memory that is only pointed at. m_bStatic tells the two apart and decides
 * whether memory may be freed or reallocated. Create, Resize, AssignStaticBlock and Destroy keep
 * pointer, size and flag in step, and the constructors and assignments build on them. Write works
 * at m_uiPosition and can grow an owned block, while WriteBlock takes its own offset and stays
 * within the present size.
 */
#include "Runtime/MemBlockPtr.h"

#include <stdlib.h>
#include <string.h>

namespace
{
    // The largest size that m_uiSize can hold.
    const unsigned long long kMaxBlockSize = 0xFFFFFFFFull;
}

CMemBlockPtr::CMemBlockPtr() : m_pbData(nullptr), m_uiSize(0), m_uiPosition(0), m_bStatic(false)
{
}

CMemBlockPtr::CMemBlockPtr(StaticBlock, void* data, unsigned int size)
    : m_pbData(static_cast<unsigned char*>(data)), m_uiSize(size), m_uiPosition(0), m_bStatic(true)
{
}

// Delegating to the default constructor comes first because Create calls Destroy, which would
// otherwise free an uninitialised pointer.
CMemBlockPtr::CMemBlockPtr(unsigned int size) : CMemBlockPtr()
{
    Create(size);
}

CMemBlockPtr::CMemBlockPtr(const void* data, unsigned int size) : CMemBlockPtr()
{
    if (Create(size) && size > 0)
        memcpy(m_pbData, data, size);
}

// A copy of a static block points at the same memory; a copy of an owned block gets its own bytes.
CMemBlockPtr::CMemBlockPtr(const CMemBlockPtr& other) : CMemBlockPtr()
{
    if (other.m_bStatic)
    {
        AssignStaticBlock(other.m_pbData, other.m_uiSize);
    }
    else if (Create(other.m_uiSize) && other.m_uiSize > 0)
    {
        memcpy(m_pbData, other.m_pbData, other.m_uiSize);
    }
    m_uiPosition = other.m_uiPosition;
}

CMemBlockPtr& CMemBlockPtr::operator=(const CMemBlockPtr& other)
{
    // Without this test Resize could move the block and leave the source pointer passed to
    // AssignData stale.
    if (this == &other)
        return *this;
    if (other.m_bStatic)
        AssignStaticBlock(other.m_pbData, other.m_uiSize);
    else
        AssignData(other.m_pbData, other.m_uiSize);
    return *this;
}

CMemBlockPtr::~CMemBlockPtr()
{
    Destroy();
}

// The old block is released first, so its contents are lost even when allocation fails. Size 0
// succeeds with a null pointer; new bytes are uninitialised.
bool CMemBlockPtr::Create(unsigned int size)
{
    Destroy();
    if (size == 0)
        return true;
    m_pbData = static_cast<unsigned char*>(malloc(size));
    if (m_pbData == nullptr)
        return false;
    m_uiSize = size;
    return true;
}

void CMemBlockPtr::Destroy()
{
    if (!m_bStatic)
        free(m_pbData);
    m_pbData = nullptr;
    m_uiSize = 0;
    m_uiPosition = 0;
    m_bStatic = false;
}

void CMemBlockPtr::Clear()
{
    Destroy();
}

// Nothing is copied, so the caller's memory must outlive its use here.
void CMemBlockPtr::AssignStaticBlock(void* data, unsigned int size)
{
    Destroy();
    m_pbData = static_cast<unsigned char*>(data);
    m_uiSize = size;
    m_bStatic = true;
}

// data must not point into this object's own block, which Resize may move or free. Size 0 is
// handled apart because Resize returns null for it, as it does on failure.
bool CMemBlockPtr::AssignData(const void* data, unsigned int size)
{
    if (size == 0)
    {
        Resize(0);
        return true;
    }
    if (Resize(size) == nullptr)
        return false;
    memcpy(m_pbData, data, size);
    return true;
}

// Null means failure only for a nonzero size; on failure the block and its size stay as they were.
// A static block is replaced by an owned one and the caller's memory is not freed.
unsigned char* CMemBlockPtr::Resize(unsigned int size)
{
    if (m_bStatic)
    {
        unsigned char* fresh = nullptr;
        if (size > 0)
        {
            fresh = static_cast<unsigned char*>(malloc(size));
            if (fresh == nullptr)
                return nullptr;
        }
        m_pbData = fresh;
        m_uiSize = size;
        m_bStatic = false;
        return m_pbData;
    }
    if (size == 0)
    {
        free(m_pbData);
        m_pbData = nullptr;
        m_uiSize = 0;
        return nullptr;
    }
    // Kept in a separate pointer because a failed realloc leaves the old block allocated, and
    // overwriting m_pbData would leak it.
    unsigned char* grown = static_cast<unsigned char*>(realloc(m_pbData, size));
    if (grown == nullptr)
        return nullptr;
    m_pbData = grown;
    m_uiSize = size;
    return m_pbData;
}

unsigned char* CMemBlockPtr::ResizeIfNeeded(unsigned int size)
{
    if (m_uiSize >= size)
        return m_pbData;
    return Resize(size);
}

int CMemBlockPtr::Write(const void* data, int size)
{
    if (size <= 0)
        return 0;
    // The position may lie beyond a block that was shrunk by Resize.
    unsigned int room = m_uiPosition < m_uiSize ? m_uiSize - m_uiPosition : 0;
    unsigned int count = static_cast<unsigned int>(size);
    if (count <= room)
    {
        memcpy(m_pbData + m_uiPosition, data, count);
        m_uiPosition += count;
        return size;
    }
    if (!m_bStatic)
    {
        // Summed in 64 bits so that position plus count cannot wrap. With size 32, position 30 and
        // 10 bytes to write, wanted is 40 and the doubled size 64 wins; afterwards m_uiSize is 64
        // and the position 40, so the size can exceed what was written.
        unsigned long long wanted = static_cast<unsigned long long>(m_uiPosition) + count;
        unsigned long long grown = m_uiSize == 0 ? 32ull : 2ull * m_uiSize;
        if (grown > kMaxBlockSize)
            grown = kMaxBlockSize;
        if (wanted > grown)
            grown = wanted;
        if (grown <= kMaxBlockSize && Resize(static_cast<unsigned int>(grown)) != nullptr)
        {
            memcpy(m_pbData + m_uiPosition, data, count);
            m_uiPosition += count;
            return size;
        }
    }
    // Reached when a static block is too short or growth failed: only what fits is stored. A
    // static block of 8 at position 6 takes 2 of 5 bytes and returns 2.
    if (room > 0)
        memcpy(m_pbData + m_uiPosition, data, room);
    m_uiPosition = m_uiSize;
    return static_cast<int>(room);
}

int CMemBlockPtr::Read(void* buffer, int size)
{
    if (size <= 0 || m_uiPosition >= m_uiSize)
        return 0;
    // Limits the copy to what lies behind the position: size 8, position 5 and a request for 10
    // give 3 bytes.
    unsigned int count = m_uiSize - m_uiPosition;
    if (static_cast<unsigned int>(size) < count)
        count = static_cast<unsigned int>(size);
    memcpy(buffer, m_pbData + m_uiPosition, count);
    return static_cast<int>(count);
}

bool CMemBlockPtr::SetPosition(unsigned long long position)
{
    // A position equal to the size is allowed, so Write can append. Comparing before the cast
    // keeps large values from being truncated into range.
    if (position > m_uiSize)
        return false;
    m_uiPosition = static_cast<unsigned int>(position);
    return true;
}

unsigned long long CMemBlockPtr::GetPosition()
{
    return m_uiPosition;
}

bool CMemBlockPtr::Flush()
{
    return true;
}

bool CMemBlockPtr::WriteBlock(unsigned long long position, unsigned int length, const void* data)
{
    // All or nothing: with size 16, position 12 accepts 4 bytes and refuses 5. Testing position
    // first keeps the subtraction from wrapping. m_uiPosition is not touched.
    if (position > m_uiSize || length > m_uiSize - position)
        return false;
    if (length > 0)
        memcpy(m_pbData + position, data, length);
    return true;
}
