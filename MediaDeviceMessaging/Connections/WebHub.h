#pragma once

#include <string>

class CMessagingConnnectionContext;
struct SSocialNetwork1ConnectionParams;

// What a connection context takes from the hub for the HTTP requests it reads: their handling
// and what the built-in pages show of the server.
class IWebHub
{
public:
    virtual bool HandleHttpGetQuery(CMessagingConnnectionContext& context, const char* url, bool withBody) = 0;
    virtual bool HandleHttpPost(CMessagingConnnectionContext& context, const char* url, const void* body,
                                int length) = 0;
    // Whether a body above 4,096 bytes may be read into memory.
    virtual bool AcceptLargePostContent(CMessagingConnnectionContext& context, const char* url, int length) = 0;
    virtual void HandleSocialNetwork1WebReply(CMessagingConnnectionContext& context, const char* body, int length,
                                              const SSocialNetwork1ConnectionParams* parameters) = 0;
    virtual const std::wstring& GetLongName() const = 0;
    // Microseconds since the hub was made.
    virtual long long GetUpTime() const = 0;
    virtual void GetRecordingSignatureKey(std::string& publicKey, std::string& basePoint) = 0;

protected:
    ~IWebHub() = default;
};
