#pragma once

class IWebServerExtContext;

// One web site of the server. The hub offers it every HTTP request after its own
// identification checks; the program entry owns the extension, which outlives every
// connection. Not reference counted.
class IWebServerExtension
{
public:
    // A GET (withBody) or HEAD request; true when the extension answered it.
    virtual bool Get(IWebServerExtContext* context, const char* url, bool withBody) = 0;
    // A POST with its whole body; true when answered.
    virtual bool Post(IWebServerExtContext* context, const char* url, const void* body, int length) = 0;
    // Asked before a body above the reader's normal limit is collected; true when the
    // extension takes it.
    virtual bool AcceptLargePostContent(IWebServerExtContext* context, const char* url, int length) = 0;
    // Frees what the extension kept in its private-data slot of a connection; called once per
    // slot (null values included) when the connection is destroyed.
    virtual void ReleasePrivateData(void* data) = 0;
    // The connection's output queue has drained: the next piece of a long answer may go.
    virtual void ContinueWriteReliableBuffer(IWebServerExtContext* context) = 0;

protected:
    ~IWebServerExtension() = default;
};
