#pragma once

#include <string>

#include "Network/ConnectionInterfaces.h"

// A read-ahead buffer over a connection with exact-length, peek, skip, line, terminator and
// token reads. It never waits: every refill takes only what the connection reports as
// available, so a read that finds too little returns a partial result or the end of the input
// so far, and the caller repeats it at the next input event. Not thread-safe.
class CBufferedConnectionReader
{
public:
    static constexpr unsigned int DEFAULT_BUFFER_SIZE = 131072;

    enum EFindTokenResult
    {
        FTR_UNKNOWN = 0,
        FTR_INVALID_TOKEN_LENGTH = 1,
        FTR_BUFFER_TOO_SMALL = 2,
        FTR_END_OF_INPUT = 3,
        FTR_FOUND = 4
    };

    enum EReadLineResult
    {
        ERLR_UNKNOWN = 0,
        ERLR_NOT_TERMINATED = 1,
        ERLR_END_OF_INPUT = 2,
        ERLR_BUFFER_TOO_SMALL = 3,
        ERLR_CR = 4,
        ERLR_LF = 5,
        ERLR_CRLF = 6
    };

    // Takes a reference on the connection (may be null).
    explicit CBufferedConnectionReader(IConnection* connection = nullptr,
                                       unsigned int size = DEFAULT_BUFFER_SIZE);
    ~CBufferedConnectionReader();

    CBufferedConnectionReader(const CBufferedConnectionReader&) = delete;
    CBufferedConnectionReader& operator=(const CBufferedConnectionReader&) = delete;

    // No held bytes, buffering enabled, stream position 0.
    void Reset();
    void SetConnection(IConnection* connection);
    IConnection* GetConnection() const { return m_pConnection; }
    // When set, the destructor disconnects the connection before releasing it.
    void SetAutoDisconnect(bool autoDisconnect) { m_bAutoDisconnect = autoDisconnect; }
    // When disabled, reads go straight to the connection.
    void EnableBuffer(bool enable) { m_bBufferEnabled = enable; }
    // A new capacity; the old one stays when the memory cannot be had or the unread bytes
    // would not fit. 0 frees the buffer and drops what it held.
    void SetBufferSize(unsigned int size);
    unsigned int GetBufferSize() const { return m_uiBufferSize; }

    // Up to count bytes; with waitAll keeps refilling while the connection has bytes.
    int Read(void* destination, int count, bool waitAll);
    // Copies up to count unread bytes without consuming them.
    int ReadWithoutAdvance(void* destination, int count);
    int Skip(int count, bool waitAll);
    // Drops every held byte; returns how many were unread.
    int SkipInternalBuffer();
    // Drops bytes up to the character (and it, when consumed), adding their number to
    // counted; false when the input ended first.
    bool ReadUntilChar(char c, bool consume, int& counted);
    // Appends to text everything up to the terminator (included or left unread).
    EFindTokenResult ReadStringEndingWith(std::string& text, const char* terminator, bool includeTerminator,
                                          int maxLength);
    // Drops bytes up to the token, which stays unread; skipped tells how many were dropped.
    EFindTokenResult ReadUntilToken(const void* token, int tokenLength, int& skipped);
    // As ReadUntilToken, copying the bytes passed into the destination.
    EFindTokenResult ReadBufferUntilToken(void* destination, int size, const void* token, int tokenLength,
                                          int& copied);
    // Appends one line to line (without its end).
    EReadLineResult ReadLine(std::string& line, int maxLength);
    // Drops input until a refill brings nothing (true) or refills refills were made (false;
    // 0 or less: no limit). The buffer is empty afterwards.
    bool ReadUntilNoMore(int refills);

    IConnection::EConnectionStatus GetConnectionStatus();
    IConnection::EReadQueueStatus GetReadQueueStatus();
    int GetAvailableReadQueueLength();

    // Stream position of the next unread byte.
    unsigned long long GetFilePosition() const;
    // Reset, then count from the given position.
    void SetFilePosition(unsigned long long position);

    // Brings the unread bytes to the front and fills the rest from the connection.
    void UpdateInternalBuffer();
    // The unread held bytes and their number.
    int GetInternalCachedBlock(char** block) const;

private:
    // Receives what the connection has (at most capacity - 1 - offset bytes) at the offset;
    // returns the count received. The held bytes become those before the offset plus these.
    unsigned int Refill(unsigned int offset);
    unsigned int Unread() const { return m_uiBufferedSize - m_uiClientPosition; }
    // Moves the unread bytes to the front of the buffer.
    void Compact();
    void DropHeld();
    // Makes at least length unread bytes held, compacting and appending; false when the
    // connection ran dry first.
    bool HoldAtLeast(unsigned int length);
    EFindTokenResult ScanForToken(char* destination, int size, const void* token, int tokenLength, int& passed);

    IConnection* m_pConnection;
    char* m_pchReceiveBuffer;
    bool m_bBufferEnabled;
    bool m_bAutoDisconnect;
    unsigned int m_uiBufferSize;
    unsigned int m_uiBufferedSize;
    unsigned int m_uiClientPosition;
    unsigned long long m_uiFilePosition;
};
