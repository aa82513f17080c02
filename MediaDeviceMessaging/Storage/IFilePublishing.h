#pragma once

// What a queued "publish file" task uses of the hub. The hub implements it; it is not counted
// (the hub removes the tasks before it goes).

#include <string>

class CMessagingConnnectionContext;

class IFilePublishing
{
public:
    // The result code of the publishing; url is the published file's address.
    virtual int PublishFile(int device, const std::wstring& host, const std::wstring& name, const void* data,
                            int length, std::wstring& url, CMessagingConnnectionContext* requester) = 0;
    // A queued request's task ends (run or aborted).
    virtual void EndQueuedPublishRequest(long long bytes) = 0;

protected:
    ~IFilePublishing() = default;
};
