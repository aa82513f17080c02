#pragma once

#include "Runtime/Sticky.h"

class CFileUploadAgent;
class CWSMemBlockUploadAgent;

// The view a web extension has of one HTTP connection. Reference counted.
class IWebServerExtContext : public ISticky
{
public:
    // Raw bytes to the connection; true when they were accepted for sending, false when the
    // connection refused them (gone, or its queue is full).
    virtual bool Write(const void* data, int length) = 0;
    // A whole reply, its head and its body (bodyLength may be 0), in one write where the
    // connection can; true when both were accepted. This form writes them one after the other.
    virtual bool WriteReply(const void* head, int headLength, const void* body, int bodyLength)
    {
        return Write(head, headLength) && (bodyLength == 0 || Write(body, bodyLength));
    }
    // The private-data slot of the extension now being served on this connection; it starts
    // null and is made on first use.
    virtual void** GetPrivateDataPtr() = 0;
    // The multipart boundary of the request being read, or null.
    virtual const char* GetContentBoundary() = 0;
    // The connection's index in the connections set.
    virtual int GetContextID() = 0;
    // The request's Host, Authorization and Cookie headers, or null.
    virtual const char* GetHost() = 0;
    virtual const char* GetAuthorization() = 0;
    // The Range header as the first byte and the count (0: to the end); false without one.
    virtual bool GetHTTPRange(unsigned long long& first, unsigned long long& count) = 0;
    virtual const char* GetCookies() = 0;
    // Attaches a storage upload agent to the connection (not owned).
    virtual void SetFileUploadAgent(CFileUploadAgent* agent) = 0;
    // Free bytes in the connection's reliable write queue.
    virtual int GetAvailableWriteQueueLength() = 0;
    // The request's Origin and Referer headers, or null.
    virtual const char* GetOrigin() { return nullptr; }
    virtual const char* GetReferer() { return nullptr; }
    // The connection runs inside TLS.
    virtual bool IsSecureConnection() { return false; }
    // The answer to the current request goes on in pieces written later (true) or is whole
    // (false): a connection that ends after its answer waits for the whole of it.
    virtual void SetReplyContinues(bool) {}
    // The rest of the current answer's body, which the connection holds and writes through this
    // context as its write queue drains (the agent's own context is left unset). False when the
    // connection cannot hold one: the caller then writes the body itself.
    virtual bool SetReplyBody(CWSMemBlockUploadAgent*) { return false; }
    // Called while accepting a large body (IWebServerExtension::AcceptLargePostContent): the
    // body goes to this open file as it arrives instead of into memory, and Post then gets a
    // null body with the length. The file stays the caller's; false when not supported.
    virtual bool SetRequestBodyFile(int) { return false; }
    // The answer to the current request may be framed by no page: its head carries
    // NO_FRAMING_LINES. Ends with the request.
    virtual void DenyFraming() {}

    // The header lines that keep every other page from framing an answer.
    static constexpr const char* NO_FRAMING_LINES =
        "X-Frame-Options: DENY\r\nContent-Security-Policy: frame-ancestors 'none'\r\n";

protected:
    ~IWebServerExtContext() = default;
};
