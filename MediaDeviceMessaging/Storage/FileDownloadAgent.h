#pragma once

// One file download from a peer into this server, as the session control sees it. The
// storage subsystem makes the agents; the collection hands them out locked.

#include "Runtime/Sticky.h"

class CMessagingConnnectionContext;

class CFileDownloadAgent : public ILockable
{
public:
    virtual ~CFileDownloadAgent() = default;

    // The connection the file arrives on.
    virtual CMessagingConnnectionContext* GetConnectionContext() const = 0;
    // A received data block goes into the file at its offset.
    virtual void HandleDownloadedBlock(unsigned long long offset, int length, const void* payload) = 0;
    // Every byte of the file arrived.
    virtual bool IsDownloadComplete() = 0;
};
