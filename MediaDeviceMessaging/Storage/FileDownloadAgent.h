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
};
