#pragma once

#include "Runtime/Sticky.h"

class CMessagingConnnectionContext;
class IXMLLogger;

// What an upload agent takes from the hub: the connection context it serves, found again by
// its index, and the logger.
class IFileTransferHub
{
public:
    // The scope holds a reference on a context it returns; null when the index is gone.
    virtual CMessagingConnnectionContext* GetContextByIndex(int index, CStickyScope& scope) = 0;
    virtual IXMLLogger* GetLogger() const = 0;

protected:
    ~IFileTransferHub() = default;
};
