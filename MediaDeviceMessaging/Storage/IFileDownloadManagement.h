#pragma once

// What the download agents use of the hub: the sending thread, the acknowledgements of
// received blocks, commands to the sending device and the log. The hub implements it; the
// collection and the file agents do not count it (the hub owns them), media agents do.

#include "Runtime/Sticky.h"
#include "Wire/MessagingEnumerations.h"

class CMessagingConnnectionContext;
class IScheduler;
class IXMLLogger;
struct SBinaryPacketFields;
struct SCaptureDeviceCommand;

class IFileDownloadManagement : public virtual ISticky
{
public:
    // No reference is handed out.
    virtual IScheduler* GetSendingScheduler() = 0;
    // True when it went out (over the connection, else by host type).
    virtual bool SendFileBlocksReceivedPacket(SBinaryPacketFields* packet, CMessagingConnnectionContext* connection,
                                              EStorageHostType hostType) = 0;
    virtual bool SendCommandToDevice(SCaptureDeviceCommand& command, bool ackRequested) = 0;
    // No reference is handed out.
    virtual IXMLLogger* GetLogger() const = 0;

protected:
    ~IFileDownloadManagement() = default;
};
