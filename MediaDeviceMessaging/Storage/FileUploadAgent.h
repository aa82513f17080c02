#pragma once

// One file upload from this server to a peer, as the session control drives it. The storage
// subsystem makes the agents; the collection hands them out locked.

#include <string>

#include "Runtime/Sticky.h"
#include "Wire/MessagingEnumerations.h"

class CMessagingConnnectionContext;

class CFileUploadAgent : public ILockable
{
public:
    virtual ~CFileUploadAgent() = default;

    // The peer answered a block: the upload goes on.
    virtual void HandleResponse() = 0;
    virtual void SetUploadProtocol(int protocol) = 0;
    virtual void SetConnection(CMessagingConnnectionContext* context) = 0;
    virtual void SetReceiveToken(unsigned int token) = 0;
    virtual bool Open(EFileTransferCategory category, const std::wstring& directory, const std::wstring& name) = 0;
    virtual bool SetUploadLimits(unsigned long long offset, unsigned long long size) = 0;
    virtual bool StartUpload() = 0;
};
