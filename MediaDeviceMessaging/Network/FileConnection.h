#pragma once

#include <string>

#include "Network/ConnectionInterfaces.h"
#include "Runtime/FileAccess.h"

// A file presented as a connection: Send writes to it and Receive reads from it, so that
// code written for connections (the buffered reader above all) can run over a file. The
// file is borrowed from its owner or opened by path and owned. Bytes read can be unscrambled
// with a repeating XOR key. Created through AutoDeleteSimpleObjectImpl or
// AutoDeleteThreadObjectImpl, which supply the reference count. No lock of its own.
class CFileConnection : public IConnection
{
public:
    CFileConnection();
    ~CFileConnection();

    CFileConnection(const CFileConnection&) = delete;
    CFileConnection& operator=(const CFileConnection&) = delete;

    // Attaches a file the caller keeps open and alive for the connection's lifetime; counting
    // starts at its current position. A file owned until now is closed and deleted.
    void SetFileAccessPtr(CFileAccess* file);
    // Opens a file of the connection's own (a borrowed one is dropped, left open); counting
    // starts at 0. Returns whether it opened.
    bool SetOwner(const wchar_t* path, CFileAccess::FileMode mode, bool flag);
    // The key stays the caller's and must outlive the connection; null or 0 means no key.
    void SetEncryptionKey(unsigned char* key, unsigned int length);

    // An owned file is closed (Reconnect reopens it); a borrowed one is only detached.
    void Disconnect() override;
    int GetCurrentWriteQueueLength() override;
    // Writes at once; -1 without a file. The handler hears 0, or 1 when not every byte was written.
    int Send(const void* data, int size, IDataTransportHandler* handler) override;
    // Reads at once; -1 without a file, 0 at the end.
    int Receive(void* buffer, int size) override;
    EConnectionStatus GetConnectionStatus() override;
    EReconnectResult Reconnect() override;
    EReadQueueStatus GetReadQueueStatus() override;
    // Bytes from the file's position to its end (0 past the end).
    int GetAvailableReadQueueLength() override;
    int GetAvailableWriteQueueLength() override;
    int GetMaxWriteQueueLength() override;
    long long GetOutputQueueDelayTime() override;

private:
    bool IsFileOpen() const { return m_pfaFile != nullptr && m_pfaFile->IsValid(); }

    CFileAccess* m_pfaFile;
    const unsigned char* m_pucKey;
    unsigned long long m_ullPosition;
    unsigned int m_uiKeyLength;
    CFileAccess::FileMode m_eMode;
    std::wstring m_wsPath;
    bool m_bOwned;
    bool m_bOpenFlag;
};
