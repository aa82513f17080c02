#pragma once

#include <string>

class CMemBlockPtr;
class CMessagingConnnectionContext;
class IXMLAble;
struct SConnectionChannelContext;

// What a connection context hands the hub of the XML messages it reads from devices and
// monitors, and what it takes to write messages and push notifications.
class IMessagesHub
{
public:
    virtual bool HandleCaptureDeviceStatusMessage(CMessagingConnnectionContext& context,
                                                  SConnectionChannelContext* channel) = 0;
    virtual bool HandleCaptureDeviceStatusExtensionMessage(CMessagingConnnectionContext& context,
                                                           SConnectionChannelContext* channel) = 0;
    virtual bool HandleCaptureDeviceConfigMessage(CMessagingConnnectionContext& context,
                                                  SConnectionChannelContext* channel) = 0;
    virtual bool HandleCaptureDeviceRulesMessage(CMessagingConnnectionContext& context,
                                                 SConnectionChannelContext* channel) = 0;
    virtual bool HandleCaptureDeviceEvent(CMessagingConnnectionContext& context, SConnectionChannelContext* channel) = 0;
    virtual void HandleCaptureDeviceCommandMessage(CMessagingConnnectionContext& context,
                                                   SConnectionChannelContext* channel) = 0;
    virtual bool HandleMaintenanceMessage(CMessagingConnnectionContext& context, SConnectionChannelContext* channel) = 0;
    virtual bool HandleMonitorMessage(CMessagingConnnectionContext& context, SConnectionChannelContext* channel) = 0;
    // The bytes to send for the record; false, with nothing to send, when the block cannot be had.
    virtual bool PrepareMessage(IXMLAble* record, std::string& text, CMemBlockPtr& block, const char** data,
                                int* length) = 0;
    virtual bool EnqueueFCMDataMessage(const std::string& application, const std::string& token, const void* data,
                                       int length) = 0;

protected:
    ~IMessagesHub() = default;
};
