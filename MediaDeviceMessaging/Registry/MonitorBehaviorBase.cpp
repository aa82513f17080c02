/*
 * Gives in-process monitors their default behaviour: incoming monitor messages and binary packets
 * are sorted by type and handed to narrower virtual callbacks, with some payloads decoded on the
 * way. In the other direction, commands go out through a counted reference to the hub, which a
 * lock guards because it can be replaced while another thread sends. The hub and the monitor
 * identifier must both be set before a command can be sent and answered.
 */
#include "Registry/MonitorBehaviorBase.h"

#include "Data/EasyXML.h"
#include "DeviceModel/GeoFences.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/CharacterEncodings.h"
#include "Wire/BinaryPacketFields.h"
#include "Wire/CaptureDeviceCommand.h"
#include "Wire/MonitorMessage.h"

namespace
{
const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;
} // namespace

CMonitorBehaviorBase::CMonitorBehaviorBase() : m_uiMonitorID(0), m_pmpmHub(nullptr) {}

CMonitorBehaviorBase::~CMonitorBehaviorBase()
{
    ReleaseResources();
}

void CMonitorBehaviorBase::HandleMonitorMessage(const SMonitorMessage& message)
{
    switch (message.m_emtType)
    {
    case SMonitorMessage::MT_DEVICE_DISCONNECTION:
        HandleDeviceDisconnection(message.m_iDeviceID);
        break;
    // Both kinds of text reach the same callback with the text alone, so an override cannot tell a
    // device's message from a monitor's.
    case SMonitorMessage::MT_DEVICE_TEXT_MESSAGE:
    case SMonitorMessage::MT_MONITOR_TEXT_MESSAGE:
        DisplayTextMessage(message.m_wsText);
        break;
    case SMonitorMessage::MT_MEDIA_FILES_LIST:
        AcceptMediaFilesList(message);
        break;
    case SMonitorMessage::MT_PLAYBACK_INITIALIZATION:
        AcceptPlaybackInitialization(message);
        break;
    case SMonitorMessage::MT_NODE_CONNECTION:
        HandleNodeConnection(message);
        break;
    case SMonitorMessage::MT_NODE_DISCONNECTION:
        HandleNodeDisconnection(message);
        break;
    case SMonitorMessage::MT_DIAGNOSTIC_INFORMATION:
        HandleDiagnosticInformation(message.m_iDeviceID, message.m_iIndex,
                                    static_cast<const char*>(message.m_pExtraData), message.m_iExtraDataSize);
        break;
    case SMonitorMessage::MT_WEB_CONTENT:
        // The content arrives either as raw bytes or, when their size is 0, as the message text,
        // which is converted first. The converted bytes live in a local string, so an override
        // that needs them after it returns must copy them.
        if (message.m_iExtraDataSize != 0)
            HandleWebContent(message.m_iReceiveToken, message.m_pExtraData, message.m_iExtraDataSize);
        else
        {
            std::string text;
            mu::ConvertString(message.m_wsText.data(), static_cast<int>(message.m_wsText.size()), text);
            HandleWebContent(message.m_iReceiveToken, text.data(), static_cast<int>(text.size()));
        }
        break;
    case SMonitorMessage::MT_DYNAMIC_INPUT_PORT_DEFINITION:
        HandleDynamicInputPortProperties(message.m_iDeviceID, message.m_wsName, message.m_iValue,
                                         message.m_iDefaultValue);
        break;
    case SMonitorMessage::MT_DYNAMIC_INPUT_PORT_REMOVED:
        HandleDynamicInputPortRemoval(message.m_iDeviceID, message.m_wsName);
        break;
    case SMonitorMessage::MT_CALL_RESPONSE:
        HandleCallResponse(message.m_iDeviceID, message.m_bEnable);
        break;
    case SMonitorMessage::MT_NEW_MEDIA_SECTION:
        HandleNewMediaSection(message);
        break;
    case SMonitorMessage::MT_MEDIA_SECTION_NOT_FOUND:
        HandleMediaSectionNotFound(message);
        break;
    case SMonitorMessage::MT_ABSTRACT_PLAYBACK_NOT_FOUND:
        HandleAbstractPlaybackFileNotFound(message);
        break;
    case SMonitorMessage::MT_DEVICE_GEOFENCES:
    {
        // Data that is missing or not XML gives no fences.
        SGeoFences fences;
        if (message.m_pExtraData && message.m_iExtraDataSize > 0)
        {
            CEasyXML document;
            CEasyXMLNode root =
                document.LoadFromText(static_cast<const char*>(message.m_pExtraData), message.m_iExtraDataSize);
            if (root.IsValid())
                fences.SyncXML(root, false);
        }
        // The callback runs even when nothing was parsed, so an override sees an empty set of
        // fences rather than no call. The fences are local and end with this case.
        HandleDeviceGeoFences(message.m_iDeviceID, fences);
        break;
    }
    case SMonitorMessage::MT_DEVICE_STORAGE_CONDITIONS:
        HandleDeviceStorageConditions(message);
        break;
    case SMonitorMessage::MT_DEVICE_ROUTING_STATISTICS:
        HandleDeviceRoutingStatistics(message);
        break;
    // The three port-forwarding types share one callback, which gets the whole message and has to
    // look at its type itself.
    case SMonitorMessage::MT_CLIENT_CONNECTED:
    case SMonitorMessage::MT_CLIENT_DISCONNECTED:
    case SMonitorMessage::MT_CLIENT_DATA:
        HandlePortForwardingConnectionMessage(message);
        break;
    default:
        break;
    }
}

void CMonitorBehaviorBase::DisplayErrorMessage(const std::wstring& text)
{
    DisplayTextMessage(text);
}

void CMonitorBehaviorBase::HandleBinaryPacket(SBinaryPacketFields& packet)
{
    // Packets of other types are dropped here; a monitor that wants them has to override this
    // method.
    if (packet.m_bptPacketType == SBinaryPacketFields::BPT_VIDEO_ENCODER_STATUS)
        HandleVideoChannelRatesChange(packet);
    else if (packet.m_bptPacketType == SBinaryPacketFields::BPT_DEVICE_TO_MONITOR)
        HandleUDPPacketFromDevice(packet);
}

void CMonitorBehaviorBase::SetMessagingProtocol(IDeviceCommandSender* hub)
{
    ReplaceCountedReference(m_meHub, m_pmpmHub, hub);
}

IDeviceCommandSender* CMonitorBehaviorBase::GetMessagingProtocol(CStickyScope& scope)
{
    CMutexProtection lock(m_meHub, WAIT_FOREVER);
    // The scope takes its hold before the lock is released; otherwise another thread could replace
    // the hub and drop the last reference between the read and the caller's use. The returned
    // pointer is good only as long as the scope holds it.
    scope.Assign(m_pmpmHub);
    return m_pmpmHub;
}

void CMonitorBehaviorBase::ReleaseResources()
{
    SetMessagingProtocol(nullptr);
}

void CMonitorBehaviorBase::SendCommandToDevice(SCaptureDeviceCommand& command, bool ackRequested)
{
    // The caller's command is changed: a chain left from an earlier use is cleared so that this
    // handler's identifier stands alone.
    command.m_wsMonitorsChain.clear();
    command.AddMonitorToChainStart(static_cast<int>(m_uiMonitorID));
    CStickyScope scope;
    // Without a hub the command is dropped and the caller is not told. The hub's lock is already
    // free during the send, since GetMessagingProtocol gives it up on return.
    if (IDeviceCommandSender* hub = GetMessagingProtocol(scope))
        hub->SendCommandToDevice(command, ackRequested);
}
