// The hub's monitor messages: what it does with one read from a connection, what it applies
// before passing one on, and how it routes one along its monitors chain. Also the device
// introductions that tell a monitor everything about one device, and the mutual device access
// request of "Allow User Device Access".

#include "Hub/MessagingProtocolManagement.h"
#include "Registry/CaptureDeviceHandler.h"

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "Connections/ConnectionChannelContext.h"
#include "Connections/MessagingConnnectionContext.h"
#include "Data/EasyXML.h"
#include "Data/SyncXML.h"
#include "Data/XMLLogMessage.h"
#include "Hub/IServesUserDeviceImage.h"
#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceRules.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "DeviceModel/CaptureDeviceStatusExtension.h"
#include "DeviceModel/GeoFences.h"
#include "Network/ConnectionsSet.h"
#include "Registry/AccessPermissionTables.h"
#include "Registry/CaptureDeviceChannel.h"
#include "Registry/CaptureDeviceChannelsMap.h"
#include "Registry/MonitorChannel.h"
#include "Registry/MonitorChannelsMap.h"
#include "Registry/MonitorHandlersVector.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/LockScope.h"
#include "Runtime/MemBlockPtr.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/StateReport.h"
#include "Runtime/Sticky.h"
#include "Runtime/TextConversions.h"
#include "Storage/DownloadAgentsCollection.h"
#include "Storage/FileDownloadAgent.h"
#include "Streaming/StreamingMap.h"
#include "Wire/CaptureDeviceCommand.h"
#include "Wire/CaptureDeviceEvent.h"
#include "Wire/MaintenanceMessage.h"
#include "Wire/MonitorIdentification.h"
#include "Wire/MonitorMessage.h"
#include "Wire/XMLMessageEnvelope.h"

namespace
{

// The binary data a monitor message may announce.
const int MAX_MONITOR_MESSAGE_DATA_SIZE = CMessagingConnnectionContext::MAX_XML_MESSAGE_SIZE;

// Types that change a device's records, its fences or a monitor's calls.
// A list of a device's recordings for the in-process monitors (the chain holds one identifier,
// or none, which reaches every one): only the device answers the requests of the server's own
// backups.
bool IsDeviceListForInProcessMonitor(const SMonitorMessage& message)
{
    // A chain of "7" or an empty chain holds no comma and gives true; "7,12" gives false, because
    // there the first identifier names a monitor channel of this hub and the rest travels on with
    // the message.
    return message.m_emtType == SMonitorMessage::MT_MEDIA_FILES_LIST &&
           message.m_wsMonitorsChain.find(L',') == std::wstring::npos;
}

// HandleMonitorMessage uses this to demand that the sender is the device itself or a link this
// server opened. An unlisted type skips that demand, so a new type that alters what is kept about
// a device belongs in the list. MT_DEVICE_DISCONNECTION is absent because LoseDeviceFromConnection
// makes its own check of the connection.
bool ChangesDeviceRecords(int type)
{
    switch (type)
    {
    case SMonitorMessage::MT_CHANNEL_CONTROL_VALUE_CHANGE:
    case SMonitorMessage::MT_CHANNEL_RATES_CHANGE:
    case SMonitorMessage::MT_DYNAMIC_INPUT_PORT_DEFINITION:
    case SMonitorMessage::MT_DYNAMIC_OUTPUT_PORT_DEFINITION:
    case SMonitorMessage::MT_DYNAMIC_INPUT_PORT_REMOVED:
    case SMonitorMessage::MT_DYNAMIC_OUTPUT_PORT_REMOVED:
    case SMonitorMessage::MT_DYNAMIC_TEMPERATURE_READING:
    case SMonitorMessage::MT_DYNAMIC_TEMPERATURE_READING_REMOVED:
    case SMonitorMessage::MT_CALL_RESPONSE:
    case SMonitorMessage::MT_DEVICE_TIMESTAMP_SYNC:
    case SMonitorMessage::MT_ENCODER_CONTROL_VALUE_CHANGE:
    case SMonitorMessage::MT_DEVICE_GEOFENCES:
    case SMonitorMessage::MT_DEVICE_STORAGE_CONDITIONS:
        return true;
    default:
        return false;
    }
}

// The record and the binary data it announces (kept in data); false when the size is out of
// bounds or not every byte has arrived.
bool ReadMonitorMessage(CMessagingConnnectionContext& context, SConnectionChannelContext* channel,
                        SMonitorMessage& message, std::vector<char>& data)
{
    // The record comes first and the announced bytes are read after it from the same channel, so
    // the size in the record must be known and checked before anything more is read.
    CEasyXMLNode element = context.GetMessageChildNode(channel);
    if (!element.IsValid())
        return false;
    message.FromXML(element);
    // The announced size is set aside and the message's own fields are cleared, so on every
    // failing path the message claims no data. Only after a full read do the pointer and size go
    // back in.
    int announced = message.m_iExtraDataSize;
    message.m_pExtraData = nullptr;
    message.m_iExtraDataSize = 0;
    // The size comes from the sender, so both ends are checked before it is converted to size_t
    // for the buffer; a negative one would otherwise turn into a huge allocation.
    if (announced < 0 || announced > MAX_MONITOR_MESSAGE_DATA_SIZE)
        return false;
    if (announced == 0)
        return true;
    data.resize(static_cast<size_t>(announced));
    // A short read counts as failure: if 500 bytes are announced and 300 arrive, the message is
    // refused and its size stays 0.
    if (context.ReadAdditionalData(channel, data.data(), announced) != announced)
        return false;
    // The message only points into the caller's vector and owns nothing. The vector must outlive
    // every use of the message and must not be resized meanwhile.
    message.m_pExtraData = data.data();
    message.m_iExtraDataSize = announced;
    return true;
}

// A copy of a device's records taken at once.
struct SDeviceRecords
{
    CCaptureDeviceConfiguration m_cdcConfiguration;
    CCaptureDeviceStatus m_cdsStatus;
    CCaptureDeviceRules m_cdrRules;
    CCaptureDeviceStatusExtension m_cdseStatusExtension;
    SGeoFences m_gfGeoFences;
};

// Takes no lock itself; for a device channel the caller holds LockRecords around the call so that
// the five records belong together. All five getters are dereferenced unchecked and must not
// return null.
void CopyRecords(IHasCaptureDeviceInformation& info, SDeviceRecords& records)
{
    records.m_cdcConfiguration = *info.GetDeviceConfig();
    records.m_cdsStatus = *info.GetDeviceStatus();
    records.m_cdrRules = *info.GetDeviceRules();
    records.m_cdseStatusExtension = *info.GetDeviceStatusExtension();
    records.m_gfGeoFences = *info.GetDeviceGeoFences();
}

std::string MessageText(IXMLAble& record)
{
    std::string text;
    mu::CreateXMLMessageString(record, text);
    return text;
}

// The level is the caller's to work out, since it depends on who will receive the text; this only
// wraps it for one device.
std::string AccessLevelMessageText(int device, EDeviceAccessLevel level)
{
    SMaintenanceMessage message;
    message.m_emtType = SMaintenanceMessage::MMT_SET_DEVICE_ACCESS_LEVEL;
    message.m_iDeviceID = device;
    message.m_edalDeviceAccessLevel = level;
    return MessageText(message);
}

} // namespace

// ---- Monitor messages read from connections ----

bool CMessagingProtocolManagement::HandleMonitorMessage(CMessagingConnnectionContext& context,
                                                        SConnectionChannelContext* channel)
{
    CFunctionSwitch fs("MPM::HMM");
    LogPendingMessageHandler(L"HandleMonitorMessage", context, channel);
    // Refused before the record is parsed, so any announced binary data has not been read from the
    // channel at this point.
    if (m_bShuttingDown || !context.IsDeviceInformationEnabled())
        return false;
    SMonitorMessage message;
    std::vector<char> data;
    // From here on message.m_pExtraData points into data, which is why both live until this method
    // returns.
    if (!ReadMonitorMessage(context, channel, message, data))
    {
        if (LoggerTakes(IBaseLogger::SEV_WARNING))
        {
            CXMLLogMessage record(L"Unreadable monitor message");
            record.AddParameter(L"Message", static_cast<int>(message.m_emtType));
            context.AppendMinimalConnectionParameters(record);
            record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
        }
        return false;
    }

    // Only the device itself (or a link this server opened) changes what is known of it, lists
    // its recordings to the server's own monitors, or answers a browser through the web
    // interface pass-through: whatever the kind of the connection, push contexts included.
    if ((ChangesDeviceRecords(message.m_emtType) || IsDeviceListForInProcessMonitor(message) ||
         message.m_emtType == SMonitorMessage::MT_WEB_CONTENT) &&
        !context.IsServerOpenedLink() && !VerifyContextForDevice(message.m_iDeviceID, &context))
    {
        // The announced bytes have already been read when a message is rejected here, and nothing
        // of it has yet been applied or passed on.
        if (LoggerTakes(IBaseLogger::SEV_WARNING))
        {
            CXMLLogMessage record(L"Monitor message rejected because of no device context");
            record.AddParameter(L"Device", message.m_iDeviceID);
            record.AddParameter(L"Message", static_cast<int>(message.m_emtType));
            context.AppendMinimalConnectionParameters(record);
            record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
        }
        return false;
    }

    switch (message.m_emtType)
    {
    // Ends here: the answer to a monitor of this server is logged and not distributed.
    case SMonitorMessage::MT_SET_MONITOR_ID:
        if (LoggerTakes(IBaseLogger::SEV_STATUS))
        {
            CXMLLogMessage record(L"Local monitor accepted remotely");
            record.AddParameter(L"Local ID", message.m_iMonitorID);
            context.AppendMinimalConnectionParameters(record);
            record.Send(m_pxlLogger, IBaseLogger::SEV_STATUS);
        }
        return true;

    case SMonitorMessage::MT_DEVICE_DISCONNECTION:
    {
        // The order matters: the device is first taken from the connection, and only when that
        // succeeds are its streams, reserved packets, connections and downloads ended. A device
        // that still has another connection keeps all of them.
        int device = message.m_iDeviceID;
        // False when the connection was not the device's last one (or not the device's).
        if (!m_pcdcmDeviceChannels || !m_pcdcmDeviceChannels->LoseDeviceFromConnection(&context, device))
            return false;
        if (m_psmStreaming)
            m_psmStreaming->DisconnectDevice(device);
        RemoveAllDeviceMediaPacketsFromReservedMap(device);
        SCaptureDeviceEvent disconnected;
        disconnected.m_eetType = SCaptureDeviceEvent::ET_DEVICE_DISCONNECTED;
        disconnected.m_iDeviceID = device;
        // Built here rather than received, so the loss of the device also goes through the same
        // handling as other device events.
        ApplyCaptureDeviceEvent(disconnected);
        if (m_pcsConnections)
            m_pcsConnections->HandleDeviceDisconnection(device);
        if (m_pdacDownloadAgents)
            m_pdacDownloadAgents->HandleDeviceDisconnection(device);
        // Sent last, once the device's state is torn down. The device may no longer be found by
        // then, which DistributeMonitorMessage accepts for this type alone.
        DistributeMonitorMessage(message, 4);
        return true;
    }

    case SMonitorMessage::MT_SET_STREAM_HEADER:
    case SMonitorMessage::MT_SET_MP4_STREAM_HEADER:
        // Without this mark FilterMonitorMessages drops the header, so it has to be set before
        // distributing.
        message.m_bStreamHeaderReceived = true;
        DistributeMonitorMessage(message, 4);
        return true;

    case SMonitorMessage::MT_PACKET:
    {
        // The reliable address is preferred, and any known address is taken only when that one is
        // empty.
        std::string address = context.GetReliableRemoteAddress();
        if (address.empty())
            context.GetAnyRemoteAddress(address);
        // A packet goes to ProcessPacket and not to the monitors. One without data is passed over,
        // and the method still returns true.
        if (message.m_pExtraData && message.m_iExtraDataSize > 0)
            ProcessPacket(nullptr, context.GetNetworkProvider(), address.c_str(), 0, message.m_pExtraData,
                          message.m_iExtraDataSize, nullptr);
        return true;
    }

    case SMonitorMessage::MT_DEVICE_GEOFENCES:
    {
        CStickyScope scope;
        if (CCaptureDeviceChannel* device = FindDevice(message.m_iDeviceID, scope))
        {
            // Data that is no valid document leaves the device without fences.
            SGeoFences fences;
            CEasyXML document;
            CEasyXMLNode root;
            if (message.m_pExtraData && message.m_iExtraDataSize > 0)
                root = document.LoadFromText(static_cast<const char*>(message.m_pExtraData),
                                             message.m_iExtraDataSize);
            // The second argument of SyncXML gives the direction: false reads the fences from the
            // document, true writes them, as the device introduction does.
            if (root.IsValid())
                fences.SyncXML(root, false);
            // The whole set is replaced, not merged, so a message without data clears the fences
            // the device had.
            device->SetGeoFences(fences);
        }
        // Monitors receive the data as it arrived, not the fences parsed above.
        DistributeMonitorMessage(message, 4);
        return true;
    }

    case SMonitorMessage::MT_DEVICE_COMMAND_REJECTED:
    {
        bool lastOne = true;
        // The first identifier is removed from a copy, because DistributeMonitorMessage removes it
        // from the original itself. Using the original here would cost the chain two identifiers
        // on a forwarded message.
        SMonitorMessage probe = message;
        probe.RemoveFirstMonitorFromChain(lastOne);
        // A chain of "12,7" is forwarded, and so is an empty one. Only a single identifier such as
        // "7" makes the rejection this server's own, because single identifiers name in-process
        // handlers.
        if (message.m_wsMonitorsChain.empty() || !lastOne)
        {
            DistributeMonitorMessage(message, 4);
            return true;
        }
        // The rejection is for this server.
        CEasyXML document;
        // The message's value holds the rejected command as XML text. Text that does not parse, or
        // has another root name, is dropped quietly and still returns true.
        CEasyXMLNode root = document.LoadFromText(message.m_wsValue.c_str());
        std::wstring name;
        if (!root.IsValid() || !root.GetName(name) || name != L"vuz:CaptureDeviceCommand")
            return true;
        SCaptureDeviceCommand command;
        command.FromXML(root);
        const wchar_t* commandName = command.GetCommandName();
        if (!commandName)
            return true;
        if (LoggerTakes(IBaseLogger::SEV_WARNING))
        {
            CXMLLogMessage record(L"Command Rejection Received");
            record.AddParameter(L"Command", commandName);
            record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
        }
        // Only a rejected file content request has something to end here. The command's device
        // must be the connection's own index or a device verified for this connection before any
        // transfer is looked up by its token.
        if (command.m_ectType == SCaptureDeviceCommand::CT_REQUEST_FILE_CONTENT && m_pdacDownloadAgents &&
            (command.m_iDeviceID == context.GetIndex() || VerifyContextForDevice(command.m_iDeviceID, &context)))
        {
            // Only a transfer arriving on this same connection is ended.
            bool same = false;
            {
                // The lock scope covers only the lookup and comparison and ends with this block.
                // CloseDownloadAgent is then given the token, not the agent pointer, which must
                // not be used once the scope is gone.
                CLockScope scope;
                CFileDownloadAgent* agent = m_pdacDownloadAgents->GetDownloadAgent(command.m_iReceiveToken, scope);
                // A device's transfer has no connection of its own: its device names it.
                same = agent && (agent->GetConnectionContext() == &context ||
                                 (!agent->GetConnectionContext() && agent->GetDeviceID() == command.m_iDeviceID));
            }
            if (same)
                m_pdacDownloadAgents->CloseDownloadAgent(command.m_iReceiveToken, EFTER_COMMAND_REJECTED);
        }
        return true;
    }

    // Types checked by ChangesDeviceRecords but without a case of their own also come here; their
    // effect on the device is applied by FilterMonitorMessages on the way.
    default:
        DistributeMonitorMessage(message, 4);
        return true;
    }
}

// ---- Filtering and routing ----

bool CMessagingProtocolManagement::FilterMonitorMessages(const SMonitorMessage& message)
{
    // True means the message is dropped, false that it goes on. Besides filtering, this raises
    // temperature events, keeps the calls of monitors and updates the device's state, so it must
    // run exactly once per message. DistributeMonitorMessage calls it while the monitors chain is
    // still complete, which the call response case depends on.
    CFunctionSwitch fs("MPM::FMM");
    switch (message.m_emtType)
    {
    case SMonitorMessage::MT_SET_STREAM_HEADER:
    case SMonitorMessage::MT_SET_MP4_STREAM_HEADER:
        // Only headers that arrived from a connection are passed on.
        if (!message.m_bStreamHeaderReceived)
            return true;
        break;

    case SMonitorMessage::MT_DYNAMIC_TEMPERATURE_READING:
    {
        // The rules are taken as a copy. If none can be had for the device, the reading is dropped
        // altogether, not just left unchecked.
        CCaptureDeviceRules rules;
        if (!GetDeviceRules(message.m_iDeviceID, rules))
            return true;
        int minimum = 0;
        int maximum = 0;
        SCaptureDeviceEvent event;
        event.m_iDeviceID = message.m_iDeviceID;
        event.m_wsName = message.m_wsName;
        event.m_iValue = message.m_iValue;
        // Both limits are exclusive: with a minimum of 10, a reading of 10 raises nothing and 9
        // raises the event. A limit that the rules do not hold for this sensor name is skipped,
        // and the reading itself goes on to the monitors either way.
        if (rules.GetMinTemperature(message.m_wsName, minimum) && message.m_iValue < minimum)
        {
            event.m_eetType = SCaptureDeviceEvent::ET_TEMPERATURE_TOO_LOW;
            ApplyCaptureDeviceEvent(event);
        }
        if (rules.GetMaxTemperature(message.m_wsName, maximum) && message.m_iValue > maximum)
        {
            event.m_eetType = SCaptureDeviceEvent::ET_TEMPERATURE_TOO_HIGH;
            ApplyCaptureDeviceEvent(event);
        }
        break;
    }

    case SMonitorMessage::MT_CALL_RESPONSE:
    {
        const std::wstring& chain = message.m_wsMonitorsChain;
        // Takes the leading identifier: for a chain of "12,7" the code counts on getting 12.
        int monitor = mu::StringToInt(chain);
        // The comma is required because only the first of several identifiers names a monitor
        // channel. A lone identifier belongs to an in-process handler, which has no channel to
        // keep calls in.
        if (monitor > 0 && chain.find(L',') != std::wstring::npos && m_pmcmMonitorChannels)
        {
            CStickyScope scope;
            if (CMonitorChannel* channel =
                    m_pmcmMonitorChannels->FindMonitorChannel(static_cast<unsigned int>(monitor), scope))
            {
                // An enabling response records the device's call on the monitor and a disabling
                // one takes it away, so the channel's calls follow the answers of the devices.
                if (message.m_bEnable)
                    channel->AddDeviceCall(message.m_iDeviceID);
                else
                    channel->RemoveDeviceCall(message.m_iDeviceID);
            }
        }
        break;
    }

    default:
        break;
    }

    // Reached by every message not dropped above, whatever its type; ApplyMonitorMessage decides
    // whether it concerns the device. An unknown device is no reason to drop the message, so false
    // is returned even then.
    CStickyScope scope;
    CCaptureDeviceChannel* device = FindDevice(message.m_iDeviceID, scope);
    if (device)
    {
        bool statusChanged = false;
        bool extensionChanged = false;
        CCaptureDeviceStatus status;
        CCaptureDeviceStatusExtension extension;
        // Fills status or extension and sets the matching flag when that record changed. The
        // in-process handlers get these local copies, and only for what changed.
        device->ApplyMonitorMessage(message, statusChanged, status, extensionChanged, extension);
        if (m_pmhvMonitorHandlers && statusChanged)
            m_pmhvMonitorHandlers->AcceptCaptureDeviceStatus(status);
        if (m_pmhvMonitorHandlers && extensionChanged)
            m_pmhvMonitorHandlers->AcceptCaptureDeviceStatusExtension(extension);
    }
    return false;
}

// A cheap first test that needs no device: any connected monitor counts.
// HasRoutingStatisticsRecipients answers the same for one device and counts only monitors aware of
// it, so true here can still become false there.
bool CMessagingProtocolManagement::MayHaveRoutingStatisticsRecipients()
{
    return (m_pmhvMonitorHandlers && m_pmhvMonitorHandlers->AnyTakesDeviceRoutingStatistics()) ||
           (m_pmcmMonitorChannels && m_pmcmMonitorChannels->GetNumMonitors() > 0);
}

bool CMessagingProtocolManagement::HasLiveStreams()
{
    return m_psmStreaming && m_psmStreaming->GetStreamsCount() > 0;
}

bool CMessagingProtocolManagement::HasRoutingStatisticsRecipients(int device)
{
    return (m_pmhvMonitorHandlers && m_pmhvMonitorHandlers->AnyTakesDeviceRoutingStatistics()) ||
           (m_pmcmMonitorChannels && m_pmcmMonitorChannels->HasAwareMonitors(device));
}

bool CMessagingProtocolManagement::DistributeMonitorMessage(SMonitorMessage& message, int sendFlags)
{
    CFunctionSwitch fs("MPM::DMM");
    // Tested before filtering, so during shutdown a message changes no device state and raises no
    // events.
    if (m_bShuttingDown)
        return false;
    if (FilterMonitorMessages(message))
        return false;

    bool lastOne = true;
    // Shortens the chain in the caller's message, so the text prepared below carries only what
    // remains. "12,7" gives monitor 12 with more to come and leaves "7" for the next hop; "7"
    // gives 7 as the last one; an empty chain gives 0, meaning everyone.
    int monitor = message.RemoveFirstMonitorFromChain(lastOne);
    if (lastOne && m_pmhvMonitorHandlers)
    {
        // A single identifier always names an in-process handler.
        bool delivered = m_pmhvMonitorHandlers->SendMonitorMessage(monitor, message);
        // With monitor 0 the handlers have had the message and it goes on to the connected
        // monitors as well; their result is then not used.
        if (monitor != 0)
            return delivered;
    }
    else if (lastOne && monitor != 0)
    {
        // A single identifier can only name an in-process handler, and there are none, so the
        // message must not reach a channel that happens to have the same number.
        return false;
    }

    // Without a monitor the recipients are chosen by device, so a message with neither has nobody
    // to go to.
    if (!m_pmcmMonitorChannels || m_pmcmMonitorChannels->GetNumMonitors() == 0 ||
        (monitor == 0 && message.m_iDeviceID == 0))
        return false;

    // The text and block stay in scope until the message is sent, because data may point into
    // either of them.
    std::string text;
    CMemBlockPtr block;
    const char* data = nullptr;
    int length = 0;
    // Prepared once and after the chain was shortened, so each recipient gets the same bytes.
    if (!PrepareMessage(&message, text, block, &data, &length))
        return false;

    if (monitor != 0)
    {
        // Looked up anew for each message, so a monitor that has gone since the chain was written
        // simply gives false. A message with device 0 speaks of no device and skips the access
        // test; any other needs at least EDAL_LEVEL_AWARE.
        CStickyScope scope;
        CMonitorChannel* channel = m_pmcmMonitorChannels->FindMonitorChannel(static_cast<unsigned int>(monitor), scope);
        if (!channel)
            return false;
        // The chain names the monitor; the device it speaks of must be one the monitor may see.
        if (message.m_iDeviceID != 0 &&
            !channel->IsDeviceAccessLevelSufficient(message.m_iDeviceID, m_paptAccessTables, EDAL_LEVEL_AWARE))
        {
            if (LoggerTakes(IBaseLogger::SEV_WARNING))
            {
                CXMLLogMessage record(L"Monitor message refused for monitor without access");
                record.AddParameter(L"Device", message.m_iDeviceID);
                record.AddParameter(L"Message", static_cast<int>(message.m_emtType));
                record.AddParameter(L"Monitor", monitor);
                record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
            }
            return false;
        }
        return channel->SendMessageToMonitor(data, length, static_cast<unsigned>(sendFlags));
    }

    CStickyScope scope;
    CCaptureDeviceChannel* device = FindDevice(message.m_iDeviceID, scope);
    // A disconnected device may already be out of the map, so its disconnection goes on to
    // SendMessageToMonitors with a null device. Any other type needs the device to choose its
    // recipients.
    if (!device && message.m_emtType != SMonitorMessage::MT_DEVICE_DISCONNECTION)
    {
        if (LoggerTakes(IBaseLogger::SEV_WARNING))
        {
            CXMLLogMessage record(L"Missing device for monitor message");
            record.AddParameter(L"Device", message.m_iDeviceID);
            record.AddParameter(L"Message", static_cast<int>(message.m_emtType));
            record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
        }
        return false;
    }
    SendMessageToMonitors(data, length, device, sendFlags);
    // Says that the message was handed over, not that some monitor took it.
    return true;
}

// ---- Device introductions ----

namespace
{
const unsigned long USER_DEVICE_IMAGES_WAIT = 0xFFFFFFFFUL; // forever
} // namespace

void CMessagingProtocolManagement::SetUserDeviceImageService(IServesUserDeviceImage* service)
{
    // The same lock is held while the service is being asked for an address, so replacing it waits
    // for a running request. Once this returns, the former service is not called through this
    // pointer again.
    CMutexProtection lock(m_meUserDeviceImages, USER_DEVICE_IMAGES_WAIT);
    m_psudiUserDeviceImages = service;
}

bool CMessagingProtocolManagement::GetUserDeviceImageURL(int device, const std::wstring& user, std::string& url)
{
    CMutexProtection lock(m_meUserDeviceImages, USER_DEVICE_IMAGES_WAIT);
    // The service runs under the lock, so a slow answer also delays SetUserDeviceImageService and
    // other requests.
    return m_psudiUserDeviceImages && m_psudiUserDeviceImages->GetUserDeviceImageURL(device, user, url);
}

bool CMessagingProtocolManagement::BuildDeviceConnectionMessagesForMonitor(int device, CStringsVector* texts,
                                                                           CMessagingConnnectionContext* context)
{
    CFunctionSwitch fs("MPM::BDCMFM1");
    CStickyScope scope;
    // Connected devices are tried before local ones. The scope lives until the overload has
    // returned, since the channel is used all through it.
    CCaptureDeviceChannel* channel = FindDevice(device, scope);
    if (channel)
        return BuildDeviceConnectionMessagesForMonitor(channel, texts, context);
    // A local device: its records are the handler's own.
    ICaptureDeviceHandler* local = m_cdhvLocalDevices.FindDevice(device);
    return local && BuildDeviceConnectionMessagesForMonitor(local, texts, context);
}

bool CMessagingProtocolManagement::BuildDeviceConnectionMessagesForMonitor(IHasCaptureDeviceInformation* info,
                                                                           CStringsVector* texts,
                                                                           CMessagingConnnectionContext* context)
{
    CFunctionSwitch fs("MPM::BDCMFM2");
    // The overload does the actual work. With texts null it only answers whether the context may
    // be introduced to the device; otherwise the messages are appended in the order in which they
    // are to be sent, and whatever texts already held stays.
    if (!info || m_bShuttingDown)
        return false;
    // Tells a connected device from a local one. Only a channel has the record lock and
    // StampConfiguration, while a local handler gives its identifier through its configuration.
    CCaptureDeviceChannel* channel = dynamic_cast<CCaptureDeviceChannel*>(info);
    int device = channel ? channel->GetDeviceID() : info->GetDeviceConfig()->m_iDeviceID;

    bool fencesAllowed = false;
    std::string levelText;
    std::string imageURL;
    if (context)
    {
        EDeviceAccessLevel level = GetDeviceAccessLevel(device, context);
        // The comparisons rely on the access levels being in ascending order. At
        // EDAL_LEVEL_SEARCHABLE a request with texts gets an introduction without fences, while a
        // mere question with null texts is answered with false; fences need EDAL_LEVEL_PASSIVE or
        // more.
        if (level < EDAL_LEVEL_SEARCHABLE)
            return false;
        if (level == EDAL_LEVEL_SEARCHABLE && !texts)
            return false;
        if (texts)
            levelText = AccessLevelMessageText(device, level);
        // Without a context this stays false, so an introduction built for nobody in particular
        // carries no fences, access level or image address.
        fencesAllowed = level >= EDAL_LEVEL_PASSIVE;
        if (texts)
        {
            // The marker image the monitor's user chose for the device.
            CStickyScope monitorScope;
            CMonitorChannel* monitor = context->GetMonitorChannel(monitorScope);
            std::wstring user;
            if (monitor && monitor->GetAnyUserName(user) && !user.empty())
                GetUserDeviceImageURL(device, user, imageURL);
        }
    }
    if (!texts)
        return true;

    // The records are read whole, never while the device's connection replaces one.
    SDeviceRecords records;
    int now = static_cast<int>(std::time(nullptr));
    if (channel)
    {
        // Stamped before the copy is taken, so the copy carries the new time. For a local device
        // only the copy is stamped and the handler's own record stays as it was.
        channel->StampConfiguration(now);
        // The lock is held just for copying. All the XML below is made from the copy, so the
        // device's connection is not kept waiting, and clearing the passwords does not touch the
        // device's own configuration.
        channel->LockRecords();
        CopyRecords(*channel, records);
        channel->UnlockRecords();
    }
    else
    {
        CopyRecords(*info, records);
        records.m_cdcConfiguration.m_iTimestamp = now;
    }
    // An introduction never carries the device's passwords.
    records.m_cdcConfiguration.ClearPasswords();

    {
        CEasyXML document;
        CEasyXMLNode root = mu::CreateXMLMessage(document);
        // The configuration opens the introduction; the remaining messages refer to the device it
        // describes.
        records.m_cdcConfiguration.ToMinRemoteXML(root);
        std::string text;
        document.GetXML(text);
        texts->push_back(text);
    }
    if (context)
    {
        std::string user;
        if (GetDeviceUserMaintenanceMessage(device, user))
            texts->push_back(user);
        // Filled above in every case that gets here, because both the context and texts are
        // present.
        texts->push_back(levelText);
    }
    // A record is sent only if it carries this device's identifier. The same test guards the rules
    // and the status extension, so a record that was not filled for this device is left out.
    if (records.m_cdsStatus.m_iDeviceID == device)
        texts->push_back(MessageText(records.m_cdsStatus));
    if (records.m_cdrRules.m_iDeviceID == device)
    {
        CEasyXML document;
        CEasyXMLNode root = mu::CreateXMLMessage(document);
        records.m_cdrRules.ToRemoteXML(root);
        std::string text;
        document.GetXML(text);
        texts->push_back(text);
    }
    if (records.m_cdseStatusExtension.m_iDeviceID == device)
        texts->push_back(MessageText(records.m_cdseStatusExtension));
    // The wakeup is kept as a flag in the status, so it is repeated as an event for a monitor that
    // was not there when it happened.
    if (records.m_cdsStatus.m_bPortWakeup)
    {
        SCaptureDeviceEvent event;
        event.m_eetType = SCaptureDeviceEvent::ET_INPUT_PORT_WAKEUP;
        event.m_iDeviceID = device;
        texts->push_back(MessageText(event));
    }
    double power = records.m_cdseStatusExtension.GetPartialBatteryPower();
    double minimum = 0;
    // A negative power is taken as no reading. With a minimum of 20, a power of 15 adds the event
    // with 15 as its value, and a power of exactly 20 adds nothing.
    if (power >= 0 && records.m_cdrRules.GetMinPartialBatteryPower(minimum) && minimum > power)
    {
        SCaptureDeviceEvent event;
        event.m_eetType = SCaptureDeviceEvent::ET_BATTERY_POWER_TOO_LOW;
        event.m_iDeviceID = device;
        event.m_dRealValue = power;
        texts->push_back(MessageText(event));
    }
    if (!imageURL.empty())
    {
        SMaintenanceMessage message;
        message.m_emtType = SMaintenanceMessage::MMT_DEVICE_IMAGE_ADDRESS;
        message.m_iDeviceID = device;
        mu::ConvertString(imageURL.data(), static_cast<int>(imageURL.size()), message.m_wsAddress);
        texts->push_back(MessageText(message));
    }
    if (fencesAllowed && !records.m_gfGeoFences.m_vFences.empty())
    {
        CEasyXML fencesDocument;
        CEasyXMLNode fencesRoot = fencesDocument.AddRoot(L"vuz:Fences", g_wszProductNamespaceURI);
        records.m_gfGeoFences.SyncXML(fencesRoot, true);
        std::string fencesText;
        fencesDocument.GetXML(fencesText);
        SMonitorMessage message;
        message.m_emtType = SMonitorMessage::MT_DEVICE_GEOFENCES;
        message.m_iDeviceID = device;
        // The message borrows the buffer of fencesText, which must stay unchanged until
        // PrepareMessage has run. The const is cast away only to fit the field's type.
        message.m_pExtraData = const_cast<char*>(fencesText.data());
        message.m_iExtraDataSize = static_cast<int>(fencesText.size());
        std::string text;
        CMemBlockPtr block;
        const char* data = nullptr;
        int length = 0;
        // Copied with its explicit length, as the prepared message holds binary data after its XML
        // and could contain zero bytes. The copy also lets text and block go at the end of this
        // block.
        if (PrepareMessage(&message, text, block, &data, &length))
            texts->push_back(std::string(data, static_cast<size_t>(length)));
    }
    return true;
}

// ---- Mutual device access ----

bool CMessagingProtocolManagement::FilterAllowUserDeviceAccessRequest(const SCaptureDeviceCommand& command,
                                                                      CMessagingConnnectionContext* context)
{
    CFunctionSwitch fs("MPM::FAUDAR");
    // False comes back in only two cases: here, for a missing or not yet accepted context, and at
    // the very end, once the source device has been introduced to the target. Refusals and
    // requests settled on the way return true.
    if (!context || !context->IsAccepted())
        return false;
    const int source = command.m_iSourceDeviceID;
    const int target = command.m_iDeviceID;
    const std::wstring& sourceUser = command.m_wsName;
    // Returns true in every case, so a check can log its reason and leave in one statement.
    auto refuse = [&](const wchar_t* text) {
        if (LoggerTakes(IBaseLogger::SEV_WARNING))
        {
            CXMLLogMessage record(text);
            record.AddParameter(L"Source device ID", source);
            record.AddParameter(L"Source user name", sourceUser.c_str());
            record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
        }
        return true;
    };

    CStickyScope sourceScope;
    CCaptureDeviceChannel* sourceChannel = FindDevice(source, sourceScope);
    if (!sourceChannel)
        return refuse(L"Source device not found for access");
    // The source device must belong to the connection that asks; otherwise a peer could give away
    // access to a device that is not its own.
    if (!sourceChannel->IsDeviceContext(context))
        return refuse(L"Source device does not belong to requesting peer");
    CStickyScope targetScope;
    CCaptureDeviceChannel* targetChannel = FindDevice(target, targetScope);
    if (!targetChannel)
        return refuse(L"Target device not found for access");
    CStickyScope targetContextScope;
    // The target side is reached through the device's default connection and the monitor on it.
    // That monitor's user is the one whose access to the source device changes, so each missing
    // link refuses the request before any table is touched.
    CMessagingConnnectionContext* targetContext = targetChannel->GetDefaultConnectionContext(targetContextScope);
    if (!targetContext)
        return refuse(L"No target context");
    CStickyScope targetMonitorScope;
    CMonitorChannel* targetMonitor = targetContext->GetMonitorChannel(targetMonitorScope);
    if (!targetMonitor)
        return refuse(L"No target monitor channel");
    CMonitorIdentification identification;
    if (!targetMonitor->GetSignificantMonitorIdentification(identification))
        return refuse(L"No target monitor identification");
    // Only the user name is needed for now, so the password is overwritten at once. It is fetched
    // again below, just before the change and only if access is allowed.
    const std::wstring targetUser = identification.m_wsUserName;
    std::fill(identification.m_wsPassword.begin(), identification.m_wsPassword.end(), L'\0');
    CAccessPermissionTables* tables = m_paptAccessTables;
    // Without tables there is nothing to change, so the request ends with no log record.
    if (!tables)
        return true;

    // The user named in the message is the sender's own before any row of that user changes.
    CStickyScope sourceMonitorScope;
    CMonitorChannel* sourceMonitor = context->GetMonitorChannel(sourceMonitorScope);
    if (!sourceMonitor)
        return refuse(L"No source monitor channel");
    if (!sourceMonitor->FindUserByName(sourceUser))
        return refuse(L"Source user identification could not be verified");

    const bool allow = command.m_bEnable;
    bool lowered = false;
    // Taking access away needs no passwords, so both stay empty then. When they are filled, they
    // are overwritten directly after the table change.
    std::wstring sourcePassword = allow ? sourceChannel->GetDevicePassword() : std::wstring();
    CMonitorIdentification again;
    if (allow)
        targetMonitor->GetSignificantMonitorIdentification(again);
    // The two results speak of opposite directions: lowered is about the requesting side's access
    // to the target device, changed about the target side's access to the source device.
    bool changed = tables->ChangeMutualDeviceAccess(allow, sourceUser, source, sourcePassword, targetUser, target,
                                                    again.m_wsPassword, lowered);
    std::fill(sourcePassword.begin(), sourcePassword.end(), L'\0');
    std::fill(again.m_wsPassword.begin(), again.m_wsPassword.end(), L'\0');

    if (lowered)
    {
        // The level is asked for after the tables have changed, so the message carries the new
        // one. Each side is told only about the other's device.
        std::string text = AccessLevelMessageText(target, GetDeviceAccessLevel(target, context));
        context->SendXMLTextMessage(text.data(), static_cast<int>(text.size()), nullptr, 4);
    }
    if (changed)
    {
        std::string text = AccessLevelMessageText(source, GetDeviceAccessLevel(source, targetContext));
        targetContext->SendXMLTextMessage(text.data(), static_cast<int>(text.size()), nullptr, 4);
    }

    if (!allow)
        return true;
    // The introduction is left out when the source user already has at least EDAL_LEVEL_ACTIVE on
    // the target device.
    if (tables->GetUserDeviceAccessLevel(sourceUser, target) >= EDAL_LEVEL_ACTIVE)
        return true;
    CStringsVector texts;
    // Built for the target's connection, so its new level for the source device decides whether
    // there is an introduction and whether fences are part of it.
    if (!BuildDeviceConnectionMessagesForMonitor(sourceChannel, &texts, targetContext))
        return true;
    targetContext->SendXMLTextMessages(texts, 4);
    return false;
}
