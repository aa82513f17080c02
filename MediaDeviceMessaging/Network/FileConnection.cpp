/*
 * Presents a CFileAccess as a connection: Send writes to the file, and Receive reads from it and
 * XORs the bytes with an optional repeating key. The file is either lent through SetFileAccessPtr
 * or created and owned through SetOwner, and m_bOwned decides who deletes it and whether Reconnect
 * can work. m_ullPosition follows the file offset and selects the key byte at which each read
 * starts.
 */
#include "Network/FileConnection.h"

#include <climits>
#include <new>

namespace
{
void DeleteOwnedFile(CFileAccess* file)
{
    delete file;
}
} // namespace

CFileConnection::CFileConnection()
    : m_pfaFile(nullptr),
      m_pucKey(nullptr),
      m_ullPosition(0),
      m_uiKeyLength(0),
      m_eMode(CFileAccess::FM_UNDEFINED),
      m_bOwned(false),
      m_bOpenFlag(false)
{
}

CFileConnection::~CFileConnection()
{
    if (m_bOwned)
        DeleteOwnedFile(m_pfaFile);
}

void CFileConnection::SetFileAccessPtr(CFileAccess* file)
{
    if (m_bOwned)
    {
        DeleteOwnedFile(m_pfaFile);
        m_bOwned = false;
    }
    m_pfaFile = file;
    // A lent file may already be partly read, so the key offset starts from its current position.
    m_ullPosition = file != nullptr ? file->GetPosition() : 0;
}

bool CFileConnection::SetOwner(const wchar_t* path, CFileAccess::FileMode mode, bool flag)
{
    // An object already owned is reused for the new path; a lent one is just dropped, not deleted.
    if (!m_bOwned)
    {
        m_pfaFile = new (std::nothrow) CFileAccess();
        if (m_pfaFile == nullptr)
            return false;
        m_bOwned = true;
    }
    // Path, mode and flag are kept for Reconnect to open the file again.
    m_wsPath = path != nullptr ? path : L"";
    m_eMode = mode;
    m_bOpenFlag = flag;
    m_ullPosition = 0;
    return m_pfaFile->Open(path, mode, flag);
}

void CFileConnection::SetEncryptionKey(unsigned char* key, unsigned int length)
{
    // Only the pointer is stored, so the key must outlive its use here. A null key or zero length
    // turns the XOR off.
    m_pucKey = key;
    m_uiKeyLength = length;
}

void CFileConnection::Disconnect()
{
    if (m_pfaFile == nullptr)
        return;
    // An owned object stays after closing, so that Reconnect can reopen it; a lent file is left as
    // it is and only forgotten.
    if (m_bOwned)
        m_pfaFile->Close();
    else
        m_pfaFile = nullptr;
}

int CFileConnection::GetCurrentWriteQueueLength()
{
    return 0;
}

int CFileConnection::Send(const void* data, int size, IDataTransportHandler* handler)
{
    if (m_pfaFile == nullptr)
        return -1;
    int written = m_pfaFile->Write(data, size);
    if (written > 0)
        m_ullPosition += static_cast<unsigned long long>(written);
    // The handler runs before Send returns, with 1 for a short or failed write and 0 for a full
    // one. Without a file it is not called.
    if (handler != nullptr)
        handler->HandleTransportDone(data, size, written != size ? 1 : 0);
    return written;
}

int CFileConnection::Receive(void* buffer, int size)
{
    if (m_pfaFile == nullptr)
        return -1;
    int count = m_pfaFile->Read(buffer, size);
    if (count <= 0)
        return count;
    if (m_pucKey != nullptr && m_uiKeyLength != 0)
    {
        unsigned char* bytes = static_cast<unsigned char*>(buffer);
        // The key is tied to the file offset, not to the call, so the split into reads does not
        // matter. At position 10 with a 4-byte key, k starts at 2 and the bytes use key[2],
        // key[3], key[0] and so on.
        unsigned int k = static_cast<unsigned int>(m_ullPosition % m_uiKeyLength);
        for (int i = 0; i < count; i++)
        {
            bytes[i] ^= m_pucKey[k];
            if (++k == m_uiKeyLength)
                k = 0;
        }
    }
    m_ullPosition += static_cast<unsigned long long>(count);
    return count;
}

IConnection::EConnectionStatus CFileConnection::GetConnectionStatus()
{
    return IsFileOpen() ? CS_CONNECTION_OPEN : CS_CONNECTION_CLOSED;
}

IConnection::EReconnectResult CFileConnection::Reconnect()
{
    // A lent file came without a path, so only an owned one can be reopened.
    if (!m_bOwned || m_pfaFile == nullptr)
        return RR_NOT_POSSIBLE;
    return m_pfaFile->Open(m_wsPath.c_str(), m_eMode, m_bOpenFlag) ? RR_SUCCESS : RR_FAILURE;
}

IConnection::EReadQueueStatus CFileConnection::GetReadQueueStatus()
{
    if (!IsFileOpen())
        return ERQS_ERROR;
    // Takes the position from the file again, which also moves the key offset for the next
    // Receive.
    m_ullPosition = m_pfaFile->GetPosition();
    return m_ullPosition >= m_pfaFile->GetSize() ? ERQS_EMPTY : ERQS_NOT_EMPTY;
}

int CFileConnection::GetAvailableReadQueueLength()
{
    if (!IsFileOpen())
        return 0;
    unsigned long long position = m_pfaFile->GetPosition();
    unsigned long long size = m_pfaFile->GetSize();
    // Past the end nothing is left; more than an int can tell is told as INT_MAX.
    if (position >= size)
        return 0;
    unsigned long long left = size - position;
    return left > static_cast<unsigned long long>(INT_MAX) ? INT_MAX : static_cast<int>(left);
}

int CFileConnection::GetAvailableWriteQueueLength()
{
    return IsFileOpen() ? -1 : 0;
}

int CFileConnection::GetMaxWriteQueueLength()
{
    return IsFileOpen() ? -1 : 0;
}

long long CFileConnection::GetOutputQueueDelayTime()
{
    return 0;
}
