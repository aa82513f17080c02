// The hub's handling of device events and of the small device packets (positions, signal,
// battery and the like): which device records they change, who is told and which access a
// remote monitor needs to receive them.

#include "Hub/MessagingProtocolManagement.h"

#include <string>

#include "Connections/ConnectionChannelContext.h"
#include "Connections/MessagingConnnectionContext.h"
#include "Data/EasyXML.h"
#include "Data/XMLLogMessage.h"
#include "DeviceModel/CaptureDeviceStatusExtension.h"
#include "Registry/CaptureDeviceChannel.h"
#include "Registry/CaptureDeviceChannelsMap.h"
#include "Registry/DeviceLocationMap.h"
#include "Registry/MediaRecorderConfiguration.h"
#include "Registry/MonitorChannelsMap.h"
#include "Registry/MonitorChannelsVector.h"
#include "Registry/MonitorHandlersVector.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/Scheduler.h"
#include "Runtime/StateReport.h"
#include "Runtime/Sticky.h"
#include "Streaming/StreamingMap.h"
#include "Wire/BatteryStatusReport.h"
#include "Wire/BinaryPacketFields.h"
#include "Wire/CaptureDeviceEvent.h"
#include "Wire/LocationPacket.h"
#include "Wire/VisualMotionSensing.h"
#include "Wire/WifiStatusPacket.h"
#include "Wire/XMLMessageEnvelope.h"

namespace
{
// A smaller global time is only a time of day.
const unsigned int MIN_CALENDAR_GLOBAL_TIME = 86400;

// Both the flag and the value must agree. The comparison is strict: 43200, which is noon as a time
// of day, fails, and so does 86400 itself.
bool CarriesGlobalTime(const SLocationPacket& location)
{
    return (location.m_uiFlags & SLocationPacket::LF_GLOBAL_TIME_VALID) &&
           location.m_uiGlobalTime > MIN_CALENDAR_GLOBAL_TIME;
}
} // namespace

// ---- Events ----

bool CMessagingProtocolManagement::HandleCaptureDeviceEvent(CMessagingConnnectionContext& context,
                                                            SConnectionChannelContext* channel)
{
    CFunctionSwitch fs("MPM::HCDE");
    LogPendingMessageHandler(L"HandleCaptureDeviceEvent", context, channel);
    // An event is refused while the hub shuts down, before the device channels exist, or from a
    // connection that is not enabled for device information.
    if (m_bShuttingDown || !m_pcdcmDeviceChannels || !context.IsDeviceInformationEnabled())
        return false;
    CEasyXMLNode element = context.GetMessageChildNode(channel);
    int device = 0;
    if (!element.GetAttributeValue(L"vuz:DeviceID", device))
        return false;
    CStickyScope scope;
    // Null here means the device is offline, which some events allow. The scope keeps a found
    // channel alive to the end of the method.
    CCaptureDeviceChannel* deviceChannel = m_pcdcmDeviceChannels->FindDevice(device, scope);
    SCaptureDeviceEvent event;
    event.FromXML(element);
    // Set after FromXML so that the event names the same device the look-up used, whatever the
    // parser stored.
    event.m_iDeviceID = device;

    // Returns false whether or not the record is written, so a caller can log and refuse in one
    // statement.
    auto reject = [&](const wchar_t* text) {
        if (!LoggerTakes(IBaseLogger::SEV_WARNING))
            return false;
        CXMLLogMessage record(text);
        record.AddParameter(L"Device ID", device);
        const wchar_t* type = event.GetEventTypeText();
        // An event type without a text is logged by its number, so an unknown type can still be
        // recognised.
        if (type)
            record.AddParameter(L"Event Type", type);
        else
            record.AddParameter(L"Event Type", static_cast<int>(event.m_eetType));
        context.AppendMinimalConnectionParameters(record);
        record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
        return false;
    };

    if (!deviceChannel)
    {
        // This test comes before the link test, so an event that needs a connected device is
        // refused even from the server's own links.
        if (SCaptureDeviceEvent::IsOnlineDeviceRequired(event.m_eetType))
            return reject(L"Event rejected because device is offline");
        // An offline device has no connection of its own: only the server's own links speak
        // for it.
        if (!context.IsServerOpenedLink())
            return reject(L"Event rejected because of no device context");
        // For an offline device the event reaches streaming, history and the monitor handlers, but
        // no message goes to the remote monitors from here.
        ApplyCaptureDeviceEvent(event);
        return true;
    }
    // For a connected device the event must come over that device's own connection or over a link
    // the server opened.
    if (!deviceChannel->IsDeviceContext(&context) && !context.IsServerOpenedLink())
        return reject(L"Event rejected because of no device context");

    // The channel takes the event before anyone is told, so a monitor that reacts at once finds
    // the new state.
    deviceChannel->ApplyEvent(event);
    ApplyCaptureDeviceEvent(event);
    if (channel)
    {
        // The received text is passed on as it came, which also keeps parts that
        // SCaptureDeviceEvent does not read.
        SendMessageToMonitors(channel->m_sMessageText.data(), static_cast<int>(channel->m_sMessageText.size()),
                              deviceChannel, 4);
    }
    else
    {
        // Without a channel there is no received text to pass on, so the message is built again
        // from the parsed event.
        std::string text;
        mu::CreateXMLMessageString(event, text);
        SendMessageToMonitors(text.data(), static_cast<int>(text.size()), deviceChannel, 4);
    }
    return true;
}

void CMessagingProtocolManagement::ApplyCaptureDeviceEvent(SCaptureDeviceEvent& event)
{
    CFunctionSwitch fs("MPM::ACDE");
    if (m_bShuttingDown)
        return;
    // Streaming hears of the event first, then the history, then the monitor handlers. Each is
    // optional, and a missing one does not stop the others.
    if (m_psmStreaming)
        m_psmStreaming->ApplyCaptureDeviceEvent(event);

    CMediaRecorderConfiguration* configuration = GetLocalRecorderConfigPtr();
    // History is written only when a local recorder configuration exists and has event recording
    // switched on.
    if (configuration && configuration->m_bRecordEvents)
        LogEventIntoHistory(event);

    if (m_pmhvMonitorHandlers)
        m_pmhvMonitorHandlers->HandleDeviceEvent(event);
}

void CMessagingProtocolManagement::DistributeDeviceEvent(SCaptureDeviceEvent& event)
{
    // Unlike HandleCaptureDeviceEvent, this takes a finished event and checks no connection, so
    // the caller answers for its origin. The event is applied even when no monitor is connected.
    CFunctionSwitch fs("MPM::DDE");
    if (m_bShuttingDown)
        return;
    ApplyCaptureDeviceEvent(event);
    CStickyScope scope;
    CCaptureDeviceChannel* channel = FindDevice(event.m_iDeviceID, scope);
    // Leaves before the XML is built, since nobody would receive it.
    if (!m_pmcmMonitorChannels || m_pmcmMonitorChannels->GetNumMonitors() == 0)
        return;
    std::string text;
    mu::CreateXMLMessageString(event, text);
    if (channel)
        SendMessageToMonitors(text.data(), static_cast<int>(text.size()), channel, 4);
    else if (CMonitorChannelsMap* monitors = GetMonitorChannelsMap())
        // Without a connected device: the monitors that may see the device.
        monitors->SendAbsentDeviceMessageToMonitors(event.m_iDeviceID, text.data(), static_cast<int>(text.size()), 4);
}

// ---- Device packets ----

bool CMessagingProtocolManagement::IsRecordableLocation(const SLocationPacket& location)
{
    // Order matters: a fix with a usable time is accepted without looking at the device's status.
    if (CarriesGlobalTime(location))
        return true;
    // A fix without global time is kept only from a connected device that cannot give one.
    CCaptureDeviceStatusExtension extension;
    // An offline device gives no status, so its fix without time is not kept. Neither is one from
    // a device that supports global time, as such a device can deliver a timed fix later.
    return GetDeviceStatusExtension(static_cast<int>(location.m_uiDeviceID), extension) &&
           !extension.IsGPSGlobalTimeSupported();
}

bool CMessagingProtocolManagement::DistributeDeviceLocation(SLocationPacket& location, SBinaryPacketFields* packet,
                                                            bool internalCopy)
{
    CFunctionSwitch fs("MPM::DDL");
    int device = static_cast<int>(location.m_uiDeviceID);
    if (m_pdlmDeviceLocations)
    {
        bool isNew = false;
        // Storing the position also tells whether it is the first one known for the device.
        m_pdlmDeviceLocations->SetDeviceLocation(location, isNew);
        // The mark is set before the handlers and the history see the position. It changes only
        // the decoded structure; the packet sent to remote monitors keeps its bytes.
        if (isNew)
            location.m_uiFlags |= SLocationPacket::LF_FIRST_FIX;
    }
    if (m_pmhvMonitorHandlers)
        m_pmhvMonitorHandlers->HandleLocationPacket(location);

    CMediaRecorderConfiguration* configuration = GetLocalRecorderConfigPtr();
    // The setting is tested before IsRecordableLocation, which may have to look up the device's
    // status.
    if (configuration && configuration->m_bRecordLocations && IsRecordableLocation(location))
        LogLocationIntoHistory(location);

    // The packet goes last, because it may be back in the pool when this returns; from here on
    // only copied values would be usable.
    return DistributeDevicePacketToRemoteMonitors(device, packet, EDF_VIEW_LOCATION, internalCopy);
}

void CMessagingProtocolManagement::DistributeDeviceSignalQuality(SBinaryPacketFields* packet, bool internalCopy)
{
    // Tested here because the quality is read from the packet itself, not from a separate
    // structure.
    if (!packet)
        return;
    int device = static_cast<int>(packet->m_uiDeviceID);
    if (m_pmhvMonitorHandlers)
    {
        SSignalQualityPacket quality;
        quality.m_iDeviceID = device;
        quality.m_iSignalQuality = packet->m_bySignalQuality;
        m_pmhvMonitorHandlers->HandleSignalQualityData(quality);
    }
    DistributeDevicePacketToRemoteMonitors(device, packet, EDF_VIEW_SIGNAL, internalCopy);
}

void CMessagingProtocolManagement::DistributeDeviceGPSSatellitesCount(int device, int count,
                                                                      SBinaryPacketFields* packet, bool internalCopy)
{
    // The local handlers are told without an access feature; only the remote monitors are
    // filtered, here by the right to view the location.
    if (m_pmhvMonitorHandlers)
        m_pmhvMonitorHandlers->HandleGPSSatellitesCount(device, count);
    DistributeDevicePacketToRemoteMonitors(device, packet, EDF_VIEW_LOCATION, internalCopy);
}

void CMessagingProtocolManagement::DistributeDeviceBatteryStatusReport(SBatteryStatusReport& report,
                                                                       SBinaryPacketFields* packet, bool internalCopy)
{
    int device = static_cast<int>(report.m_uiDeviceID);
    if (m_pmhvMonitorHandlers)
        m_pmhvMonitorHandlers->HandleBatteryStatusReport(report);
    CStickyScope scope;
    CCaptureDeviceChannel* channel = FindDevice(device, scope);
    if (channel)
    {
        // Full is tested before charging, so a report with both bits set gives EBCS_FULL. With
        // neither bit the battery counts as not charging.
        EBatteryChargingState state = (report.m_uiFlags & SBinaryPacketFields::BATTERY_FULL)       ? EBCS_FULL
                                      : (report.m_uiFlags & SBinaryPacketFields::BATTERY_CHARGING) ? EBCS_CHARGING
                                                                                                   : EBCS_NOT_CHARGING;
        // The level is handed over together with the flag that says whether it is known, so a
        // level sent without the flag is not mistaken for a measured one.
        channel->SetBatteryState((report.m_uiFlags & SBinaryPacketFields::BATTERY_CHARGE_LEVEL_KNOWN) != 0,
                                 report.m_dChargeLevel, state);
    }
    // Runs also when the device has no channel; only the stored battery state is skipped then.
    DistributeDevicePacketToRemoteMonitors(device, packet, EDF_VIEW_BATTERY_STATUS, internalCopy);
}

void CMessagingProtocolManagement::DistributeDeviceWifiStatus(SWifiStatusPacket& status, SBinaryPacketFields* packet,
                                                              bool internalCopy)
{
    if (m_pmhvMonitorHandlers)
        m_pmhvMonitorHandlers->HandleWifiStatus(status);
    // There is no feature of its own for this report: a monitor that may view the signal receives
    // it too.
    DistributeDevicePacketToRemoteMonitors(static_cast<int>(status.m_uiDeviceID), packet, EDF_VIEW_SIGNAL,
                                           internalCopy);
}

void CMessagingProtocolManagement::DistributeMissingDeviceLocation(int device, SBinaryPacketFields* packet,
                                                                   bool internalCopy)
{
    if (m_pmhvMonitorHandlers)
        m_pmhvMonitorHandlers->HandleMissingDeviceLocation(device);
    DistributeDevicePacketToRemoteMonitors(device, packet, EDF_VIEW_LOCATION, internalCopy);
}

void CMessagingProtocolManagement::DistributeVisualMotionSensing(SVisualMotionSensing& sensing,
                                                                 SBinaryPacketFields* packet, bool internalCopy)
{
    if (m_pmhvMonitorHandlers)
        m_pmhvMonitorHandlers->HandleVisualMotionSensing(sensing);
    DistributeDevicePacketToRemoteMonitors(static_cast<int>(sensing.m_uiDeviceID), packet, EDF_VIEW_MOTION_SENSING,
                                           internalCopy);
}

bool CMessagingProtocolManagement::DistributeDevicePacketToRemoteMonitors(int device, SBinaryPacketFields* packet,
                                                                          EDeviceFeature feature, bool internalCopy)
{
    // Takes over the completion of the packet: on each path below the pending count is either run
    // down here or left to the sends. The caller must have given the packet up and must not use it
    // afterwards.
    CFunctionSwitch fs("MPM::DDPTRM");
    if (!packet)
        return true;
    CStickyScope scope;
    // May be null for a device that is offline; the recipients are collected with that null, and
    // the packet is still completed.
    CCaptureDeviceChannel* channel = FindDevice(device, scope);
    // The recipients and the number of monitors come from one view of the map, so a monitor
    // that comes or goes meanwhile changes neither.
    CMonitorChannelsVector recipients;
    // The result is the number of monitors in the map, while recipients holds those that may
    // receive this feature. During shutdown the count is zero, so the packet is completed without
    // a send.
    int monitors = m_pmcmMonitorChannels && !m_bShuttingDown
                       ? m_pmcmMonitorChannels->CollectDevicePacketRecipients(channel, feature, recipients)
                       : 0;
    if (monitors <= 0)
    {
        // With nobody to send to, one pending transport is counted and finished at once, so the
        // packet takes its normal way back.
        packet->m_iPendingTransports = 1;
        packet->HandleTransportDone(nullptr, 0, 0);
        return true;
    }
    // An empty packet is sent to nobody but still runs through the count below, or it would never
    // be completed.
    bool hasData = packet->m_pPacketPtr && packet->m_iPacketLength > 0;
    // A packet that cannot leave the receive buffer is sent to nobody.
    if (hasData && internalCopy && !packet->MakeInternalBufferPacket())
        hasData = false;
    int taking = hasData ? static_cast<int>(recipients.Size()) : 0;
    packet->m_bSending = true;
    // The full count must be in place before the first completion is reported, or the packet could
    // finish while sends are still to come.
    packet->m_iPendingTransports = monitors;
    // Reports the monitors that get nothing. With 5 monitors and 2 recipients, i runs from 2 to 4,
    // and three completions leave 2 pending for the two real sends.
    for (int i = taking; i < monitors; ++i)
        packet->HandleTransportDone(packet->m_pPacketPtr, 0, 0);
    // With no recipients the loop has already completed the packet, so it must not be touched
    // again.
    if (taking > 0)
        recipients.SendDevicePacketToMonitors(packet);
    return true;
}
