// The hub's handlers of the record elements of received XML messages. The records are not
// served yet: each handler leaves a record at the lowest severity that names it and the
// element it was given.

#include "Hub/MessagingProtocolManagement.h"

#include <string>

#include "Connections/MessagingConnnectionContext.h"
#include "Data/XMLLogMessage.h"

void CMessagingProtocolManagement::LogPendingMessageHandler(const wchar_t* handler,
                                                            CMessagingConnnectionContext& context,
                                                            SConnectionChannelContext* channel)
{
    if (m_bShuttingDown || !LoggerTakes(IBaseLogger::SEV_UNDEFINED))
        return;
    std::wstring element;
    context.GetMessageChildNode(channel).GetName(element);
    CXMLLogMessage record(handler);
    record.AddParameter(L"Element", element.c_str());
    context.AppendMinimalConnectionParameters(record);
    record.Send(m_pxlLogger, IBaseLogger::SEV_UNDEFINED);
}

void CMessagingProtocolManagement::HandleCaptureDeviceConfigMessage(CMessagingConnnectionContext& context,
                                                                    SConnectionChannelContext* channel)
{
    LogPendingMessageHandler(L"HandleCaptureDeviceConfigMessage", context, channel);
}

void CMessagingProtocolManagement::HandleCaptureDeviceStatusMessage(CMessagingConnnectionContext& context,
                                                                    SConnectionChannelContext* channel)
{
    LogPendingMessageHandler(L"HandleCaptureDeviceStatusMessage", context, channel);
}

void CMessagingProtocolManagement::HandleCaptureDeviceRulesMessage(CMessagingConnnectionContext& context,
                                                                   SConnectionChannelContext* channel)
{
    LogPendingMessageHandler(L"HandleCaptureDeviceRulesMessage", context, channel);
}

void CMessagingProtocolManagement::HandleCaptureDeviceEvent(CMessagingConnnectionContext& context,
                                                            SConnectionChannelContext* channel)
{
    LogPendingMessageHandler(L"HandleCaptureDeviceEvent", context, channel);
}

void CMessagingProtocolManagement::HandleMonitorIdentificationMessage(CMessagingConnnectionContext& context,
                                                                      SConnectionChannelContext* channel)
{
    LogPendingMessageHandler(L"HandleMonitorIdentificationMessage", context, channel);
}

void CMessagingProtocolManagement::HandleCaptureDeviceCommandMessage(CMessagingConnnectionContext& context,
                                                                     SConnectionChannelContext* channel)
{
    LogPendingMessageHandler(L"HandleCaptureDeviceCommandMessage", context, channel);
}

void CMessagingProtocolManagement::HandleMonitorMessage(CMessagingConnnectionContext& context,
                                                        SConnectionChannelContext* channel)
{
    LogPendingMessageHandler(L"HandleMonitorMessage", context, channel);
}

void CMessagingProtocolManagement::HandleMaintenanceMessage(CMessagingConnnectionContext& context,
                                                            SConnectionChannelContext* channel)
{
    LogPendingMessageHandler(L"HandleMaintenanceMessage", context, channel);
}

void CMessagingProtocolManagement::HandleCaptureDeviceStatusExtensionMessage(CMessagingConnnectionContext& context,
                                                                             SConnectionChannelContext* channel)
{
    LogPendingMessageHandler(L"HandleCaptureDeviceStatusExtensionMessage", context, channel);
}
