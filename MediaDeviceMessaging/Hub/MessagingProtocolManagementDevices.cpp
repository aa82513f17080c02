// The hub's device records: registration by the configuration message, the status, rules
// and status extension of registered devices, and the getters on connected devices.

#include "Hub/MessagingProtocolManagement.h"

#include <string>

#include "Connections/ConnectionChannelContext.h"
#include "Connections/MessagingConnnectionContext.h"
#include "Data/EasyXML.h"
#include "Data/XMLLogMessage.h"
#include "Hub/LoginFailureLimiter.h"
#include "Registry/AccessPermissionTables.h"
#include "Registry/CaptureDeviceChannel.h"
#include "Registry/CaptureDeviceChannelsMap.h"
#include "Registry/MonitorChannel.h"
#include "Registry/MonitorChannelsMap.h"
#include "Registry/MonitorHandlersVector.h"
#include "Runtime/StateReport.h"
#include "Runtime/SecretText.h"
#include "Runtime/Sticky.h"
#include "Streaming/StreamingMap.h"
#include "Wire/CaptureDeviceEvent.h"
#include "Wire/MaintenanceMessage.h"
#include "Wire/XMLMessageEnvelope.h"

namespace
{
// Takes the records that devices send over their connections, stores them through the device
// channels map and hands copies to the monitor handlers and monitors. A configuration message
// builds a channel and offers it to the map, while status, rules and extension messages go to the
// map first and then look the channel up by the element's identifier. The getters find the same
// channels and copy records out under the channel's records lock. Look-ups return raw pointers
// whose reference sits in a CStickyScope, so a pointer is good only while its scope lives.
typedef AutoDeleteThreadObjectImpl<CCaptureDeviceChannel> CNewCaptureDeviceChannel;

// Holds the channel's records lock for a copy.
class CRecordsLock
{
public:
    // Keeps a bare pointer and takes no reference, so the scope that holds the channel must be
    // declared before the lock and outlive it.
    explicit CRecordsLock(CCaptureDeviceChannel* channel) : m_pChannel(channel) { m_pChannel->LockRecords(); }
    ~CRecordsLock() { m_pChannel->UnlockRecords(); }
    CRecordsLock(const CRecordsLock&) = delete;
    CRecordsLock& operator=(const CRecordsLock&) = delete;

private:
    CCaptureDeviceChannel* m_pChannel;
};

// Runs read on the device's channel with its records locked; false when the device is not
// registered.
template <class FRead>
bool ReadDeviceRecords(CMessagingProtocolManagement& hub, int device, FRead read)
{
    // Declared ahead of the lock, because destruction runs in reverse: the records are unlocked
    // first, and only then is the reference released.
    CStickyScope scope;
    CCaptureDeviceChannel* channel = hub.FindDevice(device, scope);
    if (!channel)
        return false;
    CRecordsLock lock(channel);
    // The result of read is passed through, so false can also come from a registered device whose
    // record read turned down. The call runs with the lock held and should do little more than
    // copy.
    return read(*channel);
}

// The channel named by the record element's "vuz:DeviceID", held by the scope; null when it
// is gone.
CCaptureDeviceChannel* RecordChannel(CCaptureDeviceChannelsMap* map, CEasyXMLNode& element, CStickyScope& scope)
{
    // An element without a readable identifier gives null, the same answer as for a device that is
    // gone. The map is used unchecked, so callers test it first.
    int device = 0;
    if (!element.GetAttributeValue(L"vuz:DeviceID", device))
        return nullptr;
    return map->FindDevice(device, scope);
}
} // namespace

// ---- Message handlers ----

bool CMessagingProtocolManagement::HandleCaptureDeviceConfigMessage(CMessagingConnnectionContext& context,
                                                                    SConnectionChannelContext* channel)
{
    CFunctionSwitch fs("MPM::HCDCM");
    LogPendingMessageHandler(L"HandleCaptureDeviceConfigMessage", context, channel);
    if (m_bShuttingDown || !m_pcdcmDeviceChannels || !context.IsDeviceInformationEnabled())
        return false;
    CEasyXMLNode element = context.GetMessageChildNode(channel);

    // A channel is built for each configuration message that gets this far, also when the device
    // is already registered; the map decides further down what becomes of it.
    CCaptureDeviceChannel* offered = new CNewCaptureDeviceChannel();
    CStickyScope held(offered); // the only reference: released when this call returns
    offered->AddConnectionContext(&context);
    offered->SetConfiguration(element);
    offered->SetLogger(m_pxlLogger);
    offered->SetEarthTime(m_petEarthTime);

    int device = offered->GetDeviceID();
    // Identifiers of 0 and below stop here, before the password check and before the map sees the
    // channel.
    if (device <= 0)
    {
        if (LoggerTakes(IBaseLogger::SEV_WARNING))
            CXMLLogMessage::SendText(m_pxlLogger, IBaseLogger::SEV_WARNING, L"Invalid device identifier");
        return false;
    }

    bool passwordsCleared = false;
    // Must run before the passwords are cleared below, since it reads the password from the
    // offered channel's configuration. Connections that are not accepted ones skip the check.
    if (context.IsAccepted() && !CheckDevicePassword(context, *offered, device))
        return false;
    // The record kept and passed on holds no password, whoever opened the connection (the
    // in-process handlers write it to the device's cache files); the channel keeps its own copy.
    {
        CCaptureDeviceConfiguration cleared;
        {
            // The inner block ends the lock before SetConfiguration is called, so the records are
            // locked only for the copy.
            CRecordsLock lock(offered);
            cleared = *offered->GetDeviceConfig();
        }
        passwordsCleared = cleared.ClearPasswords();
        if (passwordsCleared)
            offered->SetConfiguration(cleared);
    }

    bool contextIsNew = true;
    bool deviceIsNew = true;
    // A refusal by the map ends the call before the peer is marked as registered and before an
    // event, a handler or a monitor learns of the device.
    if (!m_pcdcmDeviceChannels->AcceptNewCaptureDeviceChannel(offered, &context, contextIsNew, deviceIsNew))
        return false;
    context.SetPeerRegistered();

    if (LoggerTakes(IBaseLogger::SEV_STATUS))
    {
        CXMLLogMessage record(L"Found Capture Device");
        record.AddParameter(L"ID", device);
        record.Send(m_pxlLogger, IBaseLogger::SEV_STATUS);
    }
    // Only a device new to the map raises the connected event. A repeated configuration from a
    // known device still reaches the handlers below, but without a second event.
    if (deviceIsNew)
    {
        SCaptureDeviceEvent connected;
        connected.m_eetType = SCaptureDeviceEvent::ET_DEVICE_CONNECTED;
        connected.m_iDeviceID = device;
        ApplyCaptureDeviceEvent(connected);
    }
    if (m_pmhvMonitorHandlers)
    {
        // The handlers get a private copy and are called after the lock is released, so their work
        // does not hold up other users of the channel's records.
        CCaptureDeviceConfiguration configuration;
        {
            CRecordsLock lock(offered);
            configuration = *offered->GetDeviceConfig();
        }
        m_pmhvMonitorHandlers->AcceptCaptureDeviceConfiguration(configuration);
    }

    if (context.IsAccepted())
    {
        CStickyScope scope;
        // Looked up again instead of using the offered channel, because for a device that was
        // already known the map may hold another channel object.
        CCaptureDeviceChannel* registered = m_pcdcmDeviceChannels->FindDevice(device, scope);
        // When clearing removed something, the received text still carries the passwords, so a new
        // text is made from the cleared record. Otherwise the received text is passed on as it
        // came.
        if (passwordsCleared)
        {
            CCaptureDeviceConfiguration configuration;
            {
                CRecordsLock lock(offered);
                configuration = *offered->GetDeviceConfig();
            }
            std::string text;
            mu::CreateXMLMessageString(configuration, text);
            SendMessageToMonitors(text.data(), static_cast<int>(text.size()), registered, 4);
        }
        else if (channel)
        {
            SendMessageToMonitors(channel->m_sMessageText.data(), static_cast<int>(channel->m_sMessageText.size()),
                                  registered, 4);
        }
    }
    return true;
}

void CMessagingProtocolManagement::LogDeviceRejection(CMessagingConnnectionContext& context,
                                                      const std::string& address, int device, const wchar_t* text,
                                                      bool limited)
{
    unsigned int suppressed = 0;
    // Limited records pass a gate per peer address, which can hold them back and reports how many
    // it suppressed. The others depend on the logger's severity alone and leave the count at 0.
    if (limited ? !TakesPeerRecord(IBaseLogger::SEV_WARNING, address, suppressed)
                : !LoggerTakes(IBaseLogger::SEV_WARNING))
        return;
    CXMLLogMessage record(text);
    record.AddParameter(L"Device ID", device);
    context.AppendMinimalConnectionParameters(record);
    AddSuppressedParameter(record, suppressed);
    record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
}

bool CMessagingProtocolManagement::CheckDevicePassword(CMessagingConnnectionContext& context,
                                                       CCaptureDeviceChannel& offered, int device)
{
    // This local copy of the password is wiped on both ways out: in the blocked branch, and right
    // after the tables have compared it.
    std::wstring password;
    {
        CRecordsLock lock(&offered);
        password = offered.GetDeviceConfig()->m_wsPassword;
    }
    std::string address;
    context.GetAnyRemoteAddress(address);
    CLoginFailureLimiter* limiter = m_plflLoginFailures;
    // One clock reading serves the block test and the success or failure recorded later, so all of
    // them judge the attempt by the same moment.
    unsigned long long now = limiter->Now();
    // Comes before the access tables are asked: while the block lasts even a correct password is
    // refused, and the attempt returns without reaching RecordDeviceFailure.
    if (limiter->IsDeviceBlocked(address, device, now))
    {
        mu::WipeText(password);
        LogDeviceRejection(context, address, device, L"Device rejected after too many failed identifications",
                           true);
        return false;
    }
    bool listed = false;
    // Read before the check: a row changed after it lets the success count nothing.
    unsigned long long generation = m_paptAccessTables ? m_paptAccessTables->GetGeneration() : 0;
    // Without access tables no device is accepted, and the attempt is handled as a failure like a
    // wrong password. The call also fills listed, which the limiter receives with a success.
    bool accepted = m_paptAccessTables && m_paptAccessTables->AcceptDevice(device, password, listed);
    mu::WipeText(password);
    if (accepted)
    {
        limiter->RecordDeviceSuccess(address, device, now, listed, generation);
        return true;
    }
    LogDeviceRejection(context, address, device, L"Device Rejection (internal permissions)", true);
    // The ordinary rejection is already logged. When the limiter answers with one of these two
    // limits, a further record follows that bypasses the gate per address, so it is not suppressed
    // among repeated rejections.
    switch (limiter->RecordDeviceFailure(address, device, now))
    {
    case CLoginFailureLimiter::LB_USER:
        LogDeviceRejection(context, address, device, L"Too many failed device identifications", false);
        break;
    case CLoginFailureLimiter::LB_ADDRESS:
        LogDeviceRejection(context, address, device,
                           L"Too many failed device identifications from the address", false);
        break;
    default: break;
    }
    return false;
}

bool CMessagingProtocolManagement::HandleCaptureDeviceStatusMessage(CMessagingConnnectionContext& context,
                                                                    SConnectionChannelContext* channel)
{
    CFunctionSwitch fs("MPM::HCDSM");
    LogPendingMessageHandler(L"HandleCaptureDeviceStatusMessage", context, channel);
    if (m_bShuttingDown || !m_pcdcmDeviceChannels || !context.IsDeviceInformationEnabled())
        return false;
    CEasyXMLNode element = context.GetMessageChildNode(channel);
    CStickyScope scope;
    // Set by the map to the stored record, not to a copy. It is therefore read only under the
    // channel's lock, and a null is treated like a refusal.
    const CCaptureDeviceStatus* status = nullptr;
    if (!m_pcdcmDeviceChannels->AcceptCaptureDeviceStatus(&context, element, scope, &status) || !status)
        return false;
    CStickyScope held;
    CCaptureDeviceChannel* device = RecordChannel(m_pcdcmDeviceChannels, element, held);
    // A device that went away after its status was stored makes this handler return false; the
    // rules and extension handlers return true in that case.
    if (!device)
        return false;
    CCaptureDeviceStatus copy;
    {
        CRecordsLock lock(device);
        // Copied under the lock so that a status arriving on another thread cannot change the
        // record halfway. Streaming and the handlers then work on the copy without the lock.
        copy = *status;
    }
    ApplyCaptureDeviceStatus(copy, false);
    if (m_pmhvMonitorHandlers)
        m_pmhvMonitorHandlers->AcceptCaptureDeviceStatus(copy);
    // Only a status from an accepted connection is forwarded to the monitors, unlike rules and
    // status extensions.
    if (context.IsAccepted() && channel)
        SendMessageToMonitors(channel->m_sMessageText.data(), static_cast<int>(channel->m_sMessageText.size()),
                              device, 4);
    return true;
}

bool CMessagingProtocolManagement::HandleCaptureDeviceRulesMessage(CMessagingConnnectionContext& context,
                                                                   SConnectionChannelContext* channel)
{
    CFunctionSwitch fs("MPM::HCDRM");
    LogPendingMessageHandler(L"HandleCaptureDeviceRulesMessage", context, channel);
    if (m_bShuttingDown || !m_pcdcmDeviceChannels || !context.IsDeviceInformationEnabled())
        return false;
    CEasyXMLNode element = context.GetMessageChildNode(channel);
    CStickyScope scope;
    const CCaptureDeviceRules* rules = nullptr;
    if (!m_pcdcmDeviceChannels->AcceptCaptureDeviceRules(&context, element, scope, &rules) || !rules)
        return false;
    CStickyScope held;
    CCaptureDeviceChannel* device = RecordChannel(m_pcdcmDeviceChannels, element, held);
    // The copy is made only if there are handlers to receive it. With the device gone, both this
    // step and the forwarding are skipped, yet the message still counts as handled.
    if (device && m_pmhvMonitorHandlers)
    {
        CCaptureDeviceRules copy;
        {
            CRecordsLock lock(device);
            copy = *rules;
        }
        m_pmhvMonitorHandlers->AcceptCaptureDeviceRules(copy);
    }
    // The record goes to the monitors from either side.
    if (channel && device)
        SendMessageToMonitors(channel->m_sMessageText.data(), static_cast<int>(channel->m_sMessageText.size()),
                              device, 4);
    return true;
}

bool CMessagingProtocolManagement::HandleCaptureDeviceStatusExtensionMessage(CMessagingConnnectionContext& context,
                                                                             SConnectionChannelContext* channel)
{
    CFunctionSwitch fs("MPM::HCDSEM");
    LogPendingMessageHandler(L"HandleCaptureDeviceStatusExtensionMessage", context, channel);
    if (m_bShuttingDown || !m_pcdcmDeviceChannels || !context.IsDeviceInformationEnabled())
        return false;
    CEasyXMLNode element = context.GetMessageChildNode(channel);
    CStickyScope scope;
    const CCaptureDeviceStatusExtension* extension = nullptr;
    if (!m_pcdcmDeviceChannels->AcceptCaptureDeviceStatusExtension(&context, element, scope, &extension) ||
        !extension)
        return false;
    CStickyScope held;
    CCaptureDeviceChannel* device = RecordChannel(m_pcdcmDeviceChannels, element, held);
    // Same sequence as for the rules: copy under the lock, release it, then call the handlers.
    if (device && m_pmhvMonitorHandlers)
    {
        CCaptureDeviceStatusExtension copy;
        {
            CRecordsLock lock(device);
            copy = *extension;
        }
        m_pmhvMonitorHandlers->AcceptCaptureDeviceStatusExtension(copy);
    }
    if (channel && device)
        SendMessageToMonitors(channel->m_sMessageText.data(), static_cast<int>(channel->m_sMessageText.size()),
                              device, 4);
    return true;
}

void CMessagingProtocolManagement::ApplyCaptureDeviceStatus(const CCaptureDeviceStatus& status, bool request)
{
    if (m_psmStreaming)
        m_psmStreaming->ApplyCaptureDeviceStatus(status, m_pcdcmDeviceChannels, request);
}

void CMessagingProtocolManagement::SendMessageToMonitors(const char* text, int length, CCaptureDeviceChannel* channel,
                                                         int sendFlags)
{
    CMonitorChannelsMap* monitors = GetMonitorChannelsMap();
    // With no monitor map the message is dropped silently, and callers are not told.
    if (monitors)
        monitors->SendMessageToMonitors(text, length, channel, static_cast<unsigned>(sendFlags));
}

// ---- Getters on connected devices ----

bool CMessagingProtocolManagement::GetDeviceUserMaintenanceMessage(int device, std::string& out)
{
    // Walks from the device's channel to its default connection, and from there to the monitor
    // channel that knows the user name. Each step has its own scope, so the objects stay
    // referenced to the end. If a step finds nothing, the result is false and out is left
    // untouched.
    CStickyScope channelScope;
    CCaptureDeviceChannel* channel = FindDevice(device, channelScope);
    if (!channel)
        return false;
    CStickyScope contextScope;
    CMessagingConnnectionContext* context = channel->GetDefaultConnectionContext(contextScope);
    if (!context)
        return false;
    CStickyScope monitorScope;
    CMonitorChannel* monitor = context->GetMonitorChannel(monitorScope);
    std::wstring user;
    if (!monitor || !monitor->GetAnyUserName(user))
        return false;
    SMaintenanceMessage message;
    message.m_emtType = SMaintenanceMessage::MMT_DEVICE_USER;
    message.m_iDeviceID = device;
    message.m_wsName = user;
    mu::CreateXMLMessageString(message, out);
    return true;
}

CCaptureDeviceChannel* CMessagingProtocolManagement::FindDevice(int device, CStickyScope& scope)
{
    if (!m_pcdcmDeviceChannels)
        return nullptr;
    return m_pcdcmDeviceChannels->FindDevice(device, scope);
}

bool CMessagingProtocolManagement::HasDevice(int device)
{
    // Derived from the location, so a missing channels map reads as an unknown device.
    return GetDeviceAppLocation(device) != 0;
}

int CMessagingProtocolManagement::GetDeviceAppLocation(int device)
{
    return m_pcdcmDeviceChannels && m_pcdcmDeviceChannels->HasDevice(device) ? 2 : 0;
}

bool CMessagingProtocolManagement::IsLocalDevice(int device)
{
    // Asks the hub's list of local devices and not the channels map, so the answer does not depend
    // on registration there.
    return m_cdhvLocalDevices.HasDevice(device);
}

bool CMessagingProtocolManagement::GetDeviceConfig(int device, CCaptureDeviceConfiguration& configuration)
{
    return ReadDeviceRecords(*this, device, [&](CCaptureDeviceChannel& channel) {
        configuration = *channel.GetDeviceConfig();
        return true;
    });
}

bool CMessagingProtocolManagement::GetLastDeviceConfig(int device, CCaptureDeviceConfiguration& configuration)
{
    // No older record is kept here: once the device is no longer registered, this returns false
    // just like the plain getter.
    return GetDeviceConfig(device, configuration);
}

bool CMessagingProtocolManagement::GetDeviceStatus(int device, CCaptureDeviceStatus& status)
{
    return ReadDeviceRecords(*this, device, [&](CCaptureDeviceChannel& channel) {
        status = *channel.GetDeviceStatus();
        // The status must carry the device's own identifier. For device 12 with a stored status
        // still holding 0, the result is false although the caller's object has already been
        // overwritten.
        return status.m_iDeviceID == device;
    });
}

bool CMessagingProtocolManagement::GetLastDeviceStatus(int device, CCaptureDeviceStatus& status)
{
    return GetDeviceStatus(device, status);
}

bool CMessagingProtocolManagement::GetDeviceRules(int device, CCaptureDeviceRules& rules)
{
    return ReadDeviceRecords(*this, device, [&](CCaptureDeviceChannel& channel) {
        rules = *channel.GetDeviceRules();
        return true;
    });
}

bool CMessagingProtocolManagement::GetDeviceStatusExtension(int device, CCaptureDeviceStatusExtension& extension)
{
    return ReadDeviceRecords(*this, device, [&](CCaptureDeviceChannel& channel) {
        extension = *channel.GetDeviceStatusExtension();
        return true;
    });
}

bool CMessagingProtocolManagement::GetDeviceGeoFences(int device, SGeoFences& fences)
{
    return ReadDeviceRecords(*this, device, [&](CCaptureDeviceChannel& channel) {
        fences = *channel.GetDeviceGeoFences();
        return true;
    });
}

bool CMessagingProtocolManagement::GetLastDeviceGeoFences(int device, SGeoFences& fences)
{
    return GetDeviceGeoFences(device, fences);
}

bool CMessagingProtocolManagement::GetDeviceName(int device, std::wstring& name)
{
    return ReadDeviceRecords(*this, device, [&](CCaptureDeviceChannel& channel) {
        // The name comes from the status record, not the configuration, and the identifier is not
        // compared as in GetDeviceStatus. True therefore does not promise that a status has
        // arrived or that the name is filled.
        name = channel.GetDeviceStatus()->m_wsDeviceName;
        return true;
    });
}

bool CMessagingProtocolManagement::GetLastDeviceName(int device, std::wstring& name)
{
    return GetDeviceName(device, name);
}

bool CMessagingProtocolManagement::GetDeviceZoneName(int device, int zone, std::wstring& name)
{
    // False means either that the device is not registered or that its fences gave no name for the
    // zone.
    return ReadDeviceRecords(*this, device, [&](CCaptureDeviceChannel& channel) { return channel.GetDeviceGeoFences()->GetZoneName(zone, name); });
}

bool CMessagingProtocolManagement::GetLastDeviceZoneName(int device, int zone, std::wstring& name)
{
    return GetDeviceZoneName(device, zone, name);
}

int CMessagingProtocolManagement::GetNumDeviceConnections(int device)
{
    CStickyScope scope;
    CCaptureDeviceChannel* channel = FindDevice(device, scope);
    // 0 stands both for an unregistered device and for a channel without contexts.
    return channel ? channel->GetNumContexts() : 0;
}

int CMessagingProtocolManagement::GetNumDeviceInputPortsInAlarmState(int device)
{
    CStickyScope scope;
    CCaptureDeviceChannel* channel = FindDevice(device, scope);
    if (!channel)
        return 0;
    // One lock covers the configuration, the status and the extension read in the return
    // statement, so the three are counted as they stood together.
    CRecordsLock lock(channel);
    const CCaptureDeviceConfiguration* configuration = channel->GetDeviceConfig();
    const CCaptureDeviceStatus* status = channel->GetDeviceStatus();
    int count = 0;
    int ports = static_cast<int>(configuration->m_vInputPorts.size());
    for (int i = 0; i < ports; ++i)
    {
        int defaultValue = 0;
        int value = 0;
        std::wstring name;
        // A port counts only if it has both a default and a reported value and they differ. With
        // defaults 0, 0, 1 and values 0, 1, 1 the loop counts one; if the extension adds two, the
        // result is 3.
        if (configuration->GetDefaultInputPortValue(i, defaultValue) && status->GetInputPortStatus(i, value, name) &&
            value != defaultValue)
            ++count;
    }
    return count + channel->GetDeviceStatusExtension()->GetNumInputPortsInAlarmState();
}
