#pragma once

#include <string>

class CMessagingConnnectionContext;
class CStringsVector;

// What a monitor's connection context takes from the hub: the messages that introduce devices
// and the server to it, and the registry of monitor channels it leaves.
class IMonitorsHub
{
public:
    virtual bool BuildDeviceConnectionMessagesForMonitor(int device, CStringsVector* texts,
                                                         CMessagingConnnectionContext* context) = 0;
    virtual void BuildMixedConnectionMessages(CStringsVector& messages, CMessagingConnnectionContext* context) = 0;
    virtual void BuildNodeAttributesMessage(std::string& text, CMessagingConnnectionContext* context) = 0;
    virtual void EnqueueDeviceIDsForContextMonitors(CMessagingConnnectionContext* context) = 0;
    // The monitor channel leaves the registry and its calls are hung up.
    virtual void LoseMonitorChannel(unsigned int id) = 0;

protected:
    ~IMonitorsHub() = default;
};
