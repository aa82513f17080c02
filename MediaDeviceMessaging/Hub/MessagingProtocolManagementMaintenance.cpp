// The hub's session control by maintenance messages: the opening handshake of a connection,
// file transfer requests, access levels, server switching, extra connections, embedded
// binary packets and notices; the messages of the hub's own side of the handshake.

#include "Hub/MessagingProtocolManagement.h"

#include <cwchar>
#include <string>
#include <vector>

#include "Connections/ConnectionChannelContext.h"
#include "Connections/MessagingConnnectionContext.h"
#include "Data/EasyXML.h"
#include "Data/XMLEscapes.h"
#include "Data/XMLLogMessage.h"
#include "Network/ConnectionsSet.h"
#include "Network/NetworkProvidersMap.h"
#include "Registry/CaptureDeviceChannel.h"
#include "Registry/CaptureDeviceChannelsMap.h"
#include "Registry/MediaRecorderConfiguration.h"
#include "Registry/MonitorHandlersVector.h"
#include "Runtime/CalendarTime.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/Clocks.h"
#include "Runtime/LockScope.h"
#include "Runtime/StateReport.h"
#include "Storage/DownloadAgentsCollection.h"
#include "Storage/FileDownloadAgent.h"
#include "Storage/FileUploadAgent.h"
#include "Storage/RemoteFilePublishersMap.h"
#include "Storage/SoftwareUpdatesMap.h"
#include "Storage/UploadAgentsCollection.h"
#include "Wire/BinaryPacketFields.h"
#include "Wire/MaintenanceMessage.h"
#include "Wire/MonitorIdentification.h"
#include "Wire/MonitorMessage.h"
#include "Wire/XMLMessageEnvelope.h"

namespace
{

// Takes maintenance records from a connection's reader, dispatches them by type, and builds the
// records this side sends. The reading overload parses the XML element, gathers the attached bytes
// and passes the record to the second overload, whose switch does the work or calls a handler. The
// handshake runs from node attributes through the connection parameters to the feature request,
// the initial feature messages and the ready message. Its progress is kept as flags on the
// context, so steps that may arrive in either order still meet. The accepting and the opening side
// take different branches at many points. The agent, device and handler collections may be null
// and are tested before use.
typedef SMaintenanceMessage SMM;
typedef AutoDeleteThreadObjectImpl<CMessagingConnnectionContext> CNewConnectionContext;

// Acknowledged delivery on datagram connections.
const unsigned MAINTENANCE_SEND_FLAGS = 4;
// Sent as readable text in the node attributes. The update lookup of the peer's side of the
// handshake goes by the separate version number, so a release has to keep both in step.
const wchar_t VUZ_VERSION_TEXT[] = L"6.5.0.1";
// The largest binary block a maintenance message may announce (the XML reader's bound).
const int MAX_ATTACHED_DATA_SIZE = CMessagingConnnectionContext::MAX_XML_MESSAGE_SIZE;
// Upload protocol of the agents that answer "Request File Content".
const int FILE_CONTENT_UPLOAD_PROTOCOL = 1;

// A name taken from a folder listing, as a log record shows it: markup characters as entities
// and control characters as character references, so that it stays one field of one line.
std::wstring EscapedForLog(const std::wstring& name)
{
    std::wstring escaped = name;
    // Runs before the control characters are replaced; the other way round, the ampersand of each
    // reference would itself be turned into an entity.
    mu::EscapeXML(escaped);
    std::wstring shown;
    for (wchar_t c : escaped)
    {
        // wchar_t is signed on some platforms, so the lower bound keeps negative values out of the
        // control character branch.
        if (c >= 0 && c < 0x20)
        {
            // The longest reference, such as "&#x1F;", takes six characters and the terminator, so
            // eight are enough. A tab, value 9, becomes "&#x09;".
            wchar_t reference[8];
            swprintf(reference, 8, L"&#x%02X;", static_cast<unsigned int>(c));
            shown += reference;
        }
        else
            shown += c;
    }
    return shown;
}

// Copies byte by byte without decoding, which fits plain ASCII such as numeric addresses. Text in
// a multibyte encoding needs a real conversion instead.
std::wstring Widen(const std::string& text)
{
    return std::wstring(text.begin(), text.end());
}

// A file name or folder that stays inside the folder it is taken from: no parent steps, no
// root and (for a file name) no separators.
bool IsContainedPath(const std::wstring& path, bool allowSeparators)
{
    // A leading separator of either kind is refused even where separators are allowed, since it
    // would name a root.
    if (!path.empty() && (path[0] == L'/' || path[0] == L'\\'))
        return false;
    size_t start = 0;
    // The bound includes the size itself, so an empty path or an empty last part is still examined
    // once. After the last part, start becomes size + 1 and the loop ends.
    while (start <= path.size())
    {
        size_t end = path.find_first_of(L"/\\", start);
        if (end == std::wstring::npos)
            end = path.size();
        else if (!allowSeparators)
            return false;
        // Compares the whole part and not a substring: "a/../b" is refused at its second part,
        // while "a..b" passes as an ordinary name.
        if (path.compare(start, end - start, L"..") == 0)
            return false;
        start = end + 1;
    }
    return true;
}

} // namespace

// ---- Reading ----

bool CMessagingProtocolManagement::HandleMaintenanceMessage(CMessagingConnnectionContext& context,
                                                            SConnectionChannelContext* channel)
{
    CFunctionSwitch fs("MPM::HMM1");
    LogPendingMessageHandler(L"HandleMaintenanceMessage", context, channel);
    if (m_bShuttingDown)
        return false;
    CEasyXMLNode element = context.GetMessageChildNode(channel);
    if (!element.IsValid())
        return false;
    SMaintenanceMessage message;
    message.FromXML(element);
    // The record never owns its attachment: the bytes live here for the length of the call.
    std::vector<char> attachment;
    // The announced size is set aside before the fields are cleared, so handlers see an attachment
    // only after bytes have been read for it.
    int announced = message.m_iExtraDataSize;
    message.m_pExtraData = nullptr;
    message.m_iExtraDataSize = 0;
    // Checked before the buffer is sized, because the number comes from the peer: a negative one
    // would turn into an enormous size_t, and a large one would be allocated as asked.
    if (announced > MAX_ATTACHED_DATA_SIZE || announced < 0)
    {
        LogMaintenanceWarning(L"Maintenance message data too large", &context, 0, L"Size",
                              std::to_wstring(announced));
        return false;
    }
    if (announced > 0)
    {
        attachment.resize(static_cast<size_t>(announced));
        int read = context.ReadAdditionalData(channel, attachment.data(), announced);
        message.m_pExtraData = attachment.data();
        // The record carries the number of bytes really read, not the number announced: 500
        // announced and 300 read gives 300, and a failed read gives 0. The pointer stays set in
        // that case, so handlers have to test the size as well.
        message.m_iExtraDataSize = read > 0 ? read : 0;
    }
    // The result of the dispatch is dropped, so the caller gets true for a well-formed message
    // even when its type is not known to the switch.
    HandleMaintenanceMessage(&context, message, false);
    return true;
}

// ---- Handling by type ----

bool CMessagingProtocolManagement::HandleMaintenanceMessage(CMessagingConnnectionContext* context,
                                                            const SMaintenanceMessage& message, bool)
{
    CFunctionSwitch fs("MPM::HMM2");
    if (!context || m_bShuttingDown)
        return false;
    // A true result means that the type is known, not that its work succeeded. Cases which depend
    // on a missing collection or on the wrong side of the connection do nothing and still return
    // true.
    switch (message.m_emtType)
    {
    case SMM::MMT_TEST_MESSAGE:
    {
        SMaintenanceMessage answer;
        answer.m_emtType = SMM::MMT_TEST_MESSAGE_RECEIVED;
        context->SendMessage(answer, 0);
        return true;
    }
    case SMM::MMT_SET_UDP_PORT_NUMBER:
        // The message brings a port but no address, so the address part is settled by its own call
        // before the port is stored. An accepting side sends this message from
        // BuildMixedConnectionMessages.
        context->SetSimilarReliableAndPacketAddresses();
        context->SetPacketRemotePort(message.m_iPortNumber);
        return true;
    case SMM::MMT_READY:
        HandleReadyMessage(context, message);
        return true;
    case SMM::MMT_NODE_ATTRIBUTES:
        HandleNodeAttributesMessage(context, message);
        return true;
    case SMM::MMT_SET_CONNECTION_TOKEN:
        context->SetPeerConnectionToken(message.m_iConnectionToken);
        if (!context->IsAccepted())
        {
            CStickyScope senderScope;
            // Looked up before InitPacketsSender, which may create the sender. The token packet
            // goes out only if this message brought the sender into being, so a repeated token
            // message updates the token without sending the packet again.
            bool existed = context->GetPacketsSender(senderScope) != nullptr;
            bool targetSet = false;
            if (context->InitPacketsSender(targetSet) && !existed)
                context->SendConnectionTokenPacket();
        }
        return true;
    case SMM::MMT_UPGRADE_SOFTWARE:
    case SMM::MMT_SOFTWARE_UPGRADE_AVAILABLE: // no software-update receiver: the offer is not fetched
    case SMM::MMT_DEVICE_IMAGE_ADDRESS:
        return true;
    case SMM::MMT_SEND_FEATURES:
        // The peer's request and this side's parameters may come in either order. The request is
        // remembered here, and whichever event comes second sends the messages;
        // ProceedWithConnectionParametersReady holds the other half of the pair.
        context->SetFeaturesRequested();
        if (context->AreParametersReady())
            SendInitialFeatureMessages(context);
        return true;
    case SMM::MMT_REQUEST_FILE_CONTENT:
        HandleFileContentRequest(context, message);
        return true;
    case SMM::MMT_FILE_REQUEST_ERROR:
        if (m_pdacDownloadAgents)
        {
            // The agent is examined under the lock but closed after the inner block has released
            // it. A token that belongs to another connection's download leaves that download
            // alone.
            bool own = false;
            {
                CLockScope scope;
                CFileDownloadAgent* agent = m_pdacDownloadAgents->GetDownloadAgent(message.m_iReceiveToken, scope);
                own = agent && agent->GetConnectionContext() == context;
            }
            if (own)
                m_pdacDownloadAgents->CloseDownloadAgent(message.m_iReceiveToken, EFTER_FILE_NOT_FOUND);
        }
        return true;
    case SMM::MMT_SET_DEVICE_ACCESS_LEVEL:
    case SMM::MMT_DEVICE_ALLOWED_FEATURES:
    case SMM::MMT_DEVICE_USER:
        HandleDeviceMaintenanceMessage(context, message);
        return true;
    case SMM::MMT_CHANGE_SERVER_ADDRESS:
        // Only a side that opened the connection follows a switch; an accepting side ignores the
        // message, as it does with the disconnect request below.
        if (!context->IsAccepted())
            ChangeServerAddress(context, message);
        return true;
    case SMM::MMT_DISCONNECT:
        if (!context->IsAccepted())
        {
            // The termination is handled while the context is still connected, and only then is
            // the connection dropped.
            HandleConnectionTermination(*context);
            context->Disconnect();
        }
        return true;
    case SMM::MMT_NODE_LOCAL_ADDRESSES:
    {
        bool full = false;
        for (const SMM::SNetworkAppAddressParams& entry : message.m_vNetworkAppAddresses)
        {
            // A refused merge alone does not prove that the list is full, so the count is compared
            // with the limit too. The loop goes on with the remaining entries, and the flag leads
            // to one warning per message instead of one per address.
            if (!context->MergeRemoteAppAddress(entry.m_wsAddress, entry.m_iPort) &&
                context->GetRemoteAppAddressesCount() >= CMessagingConnnectionContext::MAX_REMOTE_APP_ADDRESSES)
                full = true;
        }
        if (full && LoggerTakes(IBaseLogger::SEV_WARNING))
        {
            CXMLLogMessage record(L"Node local addresses limit reached");
            record.AddParameter(L"Count", static_cast<int>(message.m_vNetworkAppAddresses.size()));
            record.AddParameter(L"Limit", static_cast<int>(CMessagingConnnectionContext::MAX_REMOTE_APP_ADDRESSES));
            context->AppendMinimalConnectionParameters(record);
            record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
        }
        return true;
    }
    case SMM::MMT_START_NEW_CONNECTIONS:
        // Contexts made by StartNewConnections are not initiating-side ones, so a request arriving
        // on such an extra connection does not open further connections.
        if (context->IsInitiatingSide())
            StartNewConnections(context, message);
        return true;
    case SMM::MMT_ENABLE_MEDIA_MESSAGES:
        context->SetDeviceInformationEnabled(message.m_bEnable);
        return true;
    case SMM::MMT_BINARY_PACKET:
        HandleBinaryPacketMessage(context, message);
        return true;
    case SMM::MMT_MEDIA_RECORDING_STATUS:
        // The state is stored on the context even without handlers, so it stays available there
        // when nobody is notified.
        context->SetMediaRecordingStatus(message.m_mrsMediaRecorderStatus);
        if (m_pmhvMonitorHandlers)
            m_pmhvMonitorHandlers->HandleNodeRecordingStatusChange(context->GetIndex(),
                                                                   message.m_mrsMediaRecorderStatus);
        return true;
    case SMM::MMT_PUBLISH_FILE:
        PublishFile(context, message);
        return true;
    case SMM::MMT_FILE_PUBLISHED:
        if (m_prfpmFilePublishers)
            m_prfpmFilePublishers->HandleMaintenanceMessage(context, message);
        return true;
    case SMM::MMT_ERROR:
        if (m_pmhvMonitorHandlers)
            m_pmhvMonitorHandlers->DisplayErrorMessage(message.m_wsError);
        return true;
    case SMM::MMT_FIND_DEVICES:
        if (m_pcdcmDeviceChannels)
            m_pcdcmDeviceChannels->SearchAndFillDevicesToSend(context, message.m_wsName);
        return true;
    default:
        // Types without a case end here, among them MMT_TEST_MESSAGE_RECEIVED, the answer to this
        // side's own test message.
        return false;
    }
}

// Stores the peer's description of itself, then moves the handshake on. The peer's fields are set
// before the state is reported and before the accepting side answers, so both steps work with the
// new values.
void CMessagingProtocolManagement::HandleNodeAttributesMessage(CMessagingConnnectionContext* context,
                                                               const SMaintenanceMessage& message)
{
    context->SetRemoteApplication(message.m_wsApplicationName, message.m_wsVersion);
    bool accepted = context->IsAccepted();
    // The accepting side adopts the transport named by the peer; the opening side chose its own
    // and keeps it.
    if (accepted)
        context->SetTransportProtocol(message.m_etlpTransportProtocol);
    context->SetRemoteSoftwareParams(message.m_ezelaptApplicationType, message.m_ehwswptPlatform,
                                     message.m_iVersionNumber, message.m_bCanUpgradeSoftware,
                                     message.m_bUsesLocalAddresses, message.m_bSplitMessagePackets);
    context->ReportConnectionState(true);
    // Never shorter than the hub's own time (the context starts with it), at most an hour.
    context->SetPeerDisconnectionTime(message.m_iDisconnectionTime);
    if (accepted)
        context->SendConnectionMessage();
    // Without a datagram path there is no token test to wait for, so the test is flagged as
    // received here and the flag's result decides whether to proceed. When a datagram path is
    // expected, the flag is left untouched and the handshake does not advance from this method.
    if (!context->ExpectsDatagramPath() && context->FlagTokenTestReceived())
        ProceedWithConnectionParametersReady(context);
}

// Completes the handshake for a peer that has announced itself ready: it records the peer's
// storage, tells the in-process handlers, and introduces the devices if the connection has a
// monitor channel.
void CMessagingProtocolManagement::HandleReadyMessage(CMessagingConnnectionContext* context,
                                                      const SMaintenanceMessage& message)
{
    // A false result ends the handling, which keeps a repeated ready message from announcing the
    // same node again.
    if (!context->SetReadyReceived())
        return;
    // Has to come before the notification, which reads both storage flags back from the context.
    context->SetRemoteStorage(message.m_bHasRecordableStorage, message.m_bHasDownloadsFolder);
    SendNodeConnectionNotificationToMonitorHandlers(*context, true);
    bool monitor;
    {
        // The scope holds the monitor channel just for this test; it is released before any
        // message is sent.
        CStickyScope scope;
        monitor = context->GetMonitorChannel(scope) != nullptr;
    }
    if (!monitor || context->IsDeviceDatagramsEnabled())
        return;
    // Set before the devices are queued, and tested above, so the introductions are not started a
    // second time on this connection.
    context->SetDeviceDatagramsEnabled(true);
    SendMediaRecordingStatus(context);
    EnqueueDeviceIDsForContextMonitors(context);
    // Sends what the preceding call has queued; swapping the two would leave the fresh device
    // entries waiting.
    context->SendPendingDevicesInformation();
}

// Serves a stored file to the peer. The order is path check, access rule, then finding or creating
// the agent, so a refused request costs no agent. Refusals are counted in the collection, and a
// failed start undoes what this call created.
void CMessagingProtocolManagement::HandleFileContentRequest(CMessagingConnnectionContext* context,
                                                            const SMaintenanceMessage& message)
{
    // Marked before any check, so a request that is refused later counts as use of file transfer
    // too.
    context->SetFileTransferUsed();
    if (!m_puacUploadAgents)
        return;
    // Filled by the agent lookup or creation below and held while the agent is set up. It is let
    // go before a failed agent is closed.
    CLockScope scope;
    unsigned int token = static_cast<unsigned int>(message.m_iReceiveToken);
    // A peer names the file: it is opened only inside the folder of its category.
    if (!IsContainedPath(message.m_wsDirectory, true) || !IsContainedPath(message.m_wsFileName, false))
    {
        LogMaintenanceWarning(L"Invalid file request path", context, 0, L"File name", message.m_wsFileName);
        m_puacUploadAgents->CountRefusedRequest();
        return;
    }
    // The peer reads a stored file: the same access rule as every other reading, but for the
    // update package this connection was offered.
    if (!(message.m_eftcFileTransferCategory == EFTC_SOFTWARE_UPDATE &&
          IsOfferedSoftwareUpdate(context, message.m_wsDirectory, message.m_wsFileName)) &&
        !IsLocalServerFileAccessAllowed(context, message.m_eftcFileTransferCategory, message.m_wsDirectory,
                                        message.m_wsFileName, L"VUZ Download", static_cast<EDeviceFeature>(0),
                                        EDAL_LEVEL_PASSIVE))
    {
        // Reached when neither way in applies: the file is not the update offered to this
        // connection, and the access rule refuses it. A request in the update category for some
        // other file name still has to pass the ordinary rule.
        m_puacUploadAgents->CountRefusedRequest();
        return;
    }
    // A repeated request for the same transfer is its answer: the range starts again from it.
    CFileUploadAgent* agent = m_puacUploadAgents->FindUploadAgent(context, nullptr, 0, token, scope);
    // Stays 0 when a running agent was found and takes the new agent's ID otherwise. The clean-up
    // at the end uses it to tell the two apart.
    int created = 0;
    if (agent)
        agent->HandleResponse();
    else
    {
        agent = m_puacUploadAgents->CreateUploadAgent(context, scope);
        if (!agent)
        {
            LogMaintenanceWarning(L"Upload agent creation failure for node", context, 0);
            return;
        }
        // The protocol and the receive token are set before the file is opened and the upload
        // starts. The token is also the key by which a repeated request finds this agent again.
        agent->SetUploadProtocol(FILE_CONTENT_UPLOAD_PROTOCOL);
        agent->SetReceiveToken(token);
        created = agent->GetID();
    }
    // Offset and size are 32-bit values on this road.
    bool opened = agent->Open(message.m_eftcFileTransferCategory, message.m_wsDirectory, message.m_wsFileName);
    // The steps run in order and stop at the first failure, so limits are not set on a file that
    // did not open. If all succeed, the agent goes on by itself and the method is done.
    if (opened &&
        agent->SetUploadLimits(static_cast<unsigned int>(message.m_iOffset),
                               static_cast<unsigned int>(message.m_iSize)) &&
        agent->StartUpload())
        return;
    m_puacUploadAgents->CountRefusedRequest();
    // A running transfer whose file shrank below the range the receiver still misses cannot
    // go on: the receiver hears so instead of waiting for its idle end.
    if (!created && opened)
        agent->SendFileErrorPacket();
    // A transfer that never started holds no place among the bounded agents.
    scope.Assign(nullptr);
    // Closed by ID, since the agent pointer must not be used once the scope is released. An agent
    // that was already running before this request is not closed here.
    if (created)
        m_puacUploadAgents->CloseFileUploadAgent(created);
}

// Unpacks a binary packet carried as a message attachment and feeds it to the ordinary packet
// processing. From the allocation on, each way out must either return the packet or leave it to
// the processing that kept it.
void CMessagingProtocolManagement::HandleBinaryPacketMessage(CMessagingConnnectionContext* context,
                                                             const SMaintenanceMessage& message)
{
    SBinaryPacketFields* packet = AllocateBinaryPacket(SBinaryPacketFields::BPT_MESSAGE_ATTACHMENT);
    if (!packet)
        return;
    // Stands for a missing or empty attachment, so that the warning below still has an error to
    // show when nothing could be parsed.
    int error = SBinaryPacketFields::BPR_TOO_SHORT;
    if (message.m_pExtraData && message.m_iExtraDataSize > 0)
        error = packet->ReadItemsFromPacket(message.m_pExtraData, message.m_iExtraDataSize);
    // The bytes belong to the message: a packet that is kept gets its own copy.
    if (error == SBinaryPacketFields::BPR_OK && packet->m_bPacketValid && packet->MakeInternalBufferPacket())
    {
        // Handed to the processing, which can clear it to keep the packet. If it is still true
        // afterwards, the packet is returned here.
        bool release = true;
        ProcessContextPacket(context, *packet, release);
        if (release)
            packet->ReturnPacket();
        return;
    }
    // Also reached when parsing succeeded but the packet was marked invalid or could not get its
    // own buffer; the logged error is then BPR_OK. The record reads the packet's type, so it is
    // written before the packet is returned.
    if (LoggerTakes(IBaseLogger::SEV_WARNING))
    {
        CXMLLogMessage record(L"Invalid binary packet in message");
        record.AddParameter(L"Type", static_cast<int>(packet->m_bptPacketType));
        record.AddParameter(L"Size", message.m_iExtraDataSize);
        record.AddParameter(L"Error", error);
        context->AppendMinimalConnectionParameters(record);
        record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
    }
    packet->ReturnPacket();
}

// Handles the three messages that concern one device. Each has its own rule about which connection
// may send it, and a message from the wrong connection is logged and changes nothing.
void CMessagingProtocolManagement::HandleDeviceMaintenanceMessage(CMessagingConnnectionContext* context,
                                                                  const SMaintenanceMessage& message)
{
    int device = message.m_iDeviceID;
    // Keeps the channel found below alive until the method returns.
    CStickyScope scope;
    CCaptureDeviceChannel* channel = FindDevice(device, scope);
    // True only for a device that is on line and belongs to this connection; an unknown device
    // gives false, so the cases test the channel separately to tell the two apart.
    bool own = channel && VerifyContextForDevice(device, context);
    switch (message.m_emtType)
    {
    case SMM::MMT_SET_DEVICE_ACCESS_LEVEL:
        // What others may see of a device: only the device itself changes it.
        if (!channel)
            return;
        if (!own)
        {
            LogMaintenanceWarning(L"Invalid context for device access level message", context, device);
            return;
        }
        // The channel is updated before the handlers are told, so a handler that looks the level
        // up finds the new one.
        channel->SetDeviceAccessLevel(message.m_edalDeviceAccessLevel);
        if (m_pmhvMonitorHandlers)
            m_pmhvMonitorHandlers->HandleDeviceAccessLevelChange(device, message.m_edalDeviceAccessLevel);
        return;
    case SMM::MMT_DEVICE_ALLOWED_FEATURES:
        // What a device may do: from the device's own connections or a link this server opened.
        if (!channel)
            return;
        if (!own && !context->IsServerOpenedLink())
        {
            LogMaintenanceWarning(L"Invalid context for device allowed features message", context, device);
            return;
        }
        // The listed features are added to those already allowed; a shorter list in a later
        // message takes nothing away.
        for (EDeviceFeature feature : message.m_vDeviceFeatures)
            channel->AddDeviceAllowedFeature(feature);
        return;
    case SMM::MMT_DEVICE_USER:
        // Unlike the other two cases, an unknown device is logged here, with the user name that
        // could not be assigned.
        if (!channel)
            LogMaintenanceWarning(L"No on-line device for device user message", context, device, L"User name",
                                  message.m_wsName);
        else if (!own)
            LogMaintenanceWarning(L"Invalid context for device user message", context, device, L"User name",
                                  message.m_wsName);
        else
            channel->SetUserName(message.m_wsName);
        return;
    default:
        return;
    }
}

// Common form of the warnings here. Device 0 and a null name or context each leave their part out
// of the record, so callers pass these for what does not apply.
void CMessagingProtocolManagement::LogMaintenanceWarning(const wchar_t* text, CMessagingConnnectionContext* context,
                                                         int device, const wchar_t* name, const std::wstring& value)
{
    // Tested first, so that no record is built for a severity the logger does not take.
    if (!LoggerTakes(IBaseLogger::SEV_WARNING))
        return;
    CXMLLogMessage record(text);
    if (device)
        record.AddParameter(L"Device ID", device);
    if (name)
        record.AddParameter(name, value.c_str());
    if (context)
        context->AppendMinimalConnectionParameters(record);
    record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
}

// ---- Server switching and extra connections ----

void CMessagingProtocolManagement::ChangeServerAddress(CMessagingConnnectionContext* context,
                                                       const SMaintenanceMessage& message)
{
    CFunctionSwitch fs("MPM::CSA");
    LogMaintenanceWarning(L"Switching server", context, 0, L"Address", message.m_wsAddress);
    std::string address = mu::WideStringToNarrow(message.m_wsAddress);
    // The address, interface, security and provider are taken from the context now, because the
    // termination and the new parameters below work on this same context.
    std::string localAddress = context->GetLocalAddress();
    std::wstring interfaceName = context->GetInterfaceName();
    // Points into interfaceName and is valid only as long as that string lives unchanged. An empty
    // name is passed on as null.
    const wchar_t* interface = interfaceName.empty() ? nullptr : interfaceName.c_str();
    bool secure = context->HasLegacySecureConnection() || context->HasStdSecureConnection();
    INetworkConnectionsProvider* provider = context->GetNetworkProvider();

    bool found = false;
    // Looks for a context that already leads to the new server from the same interface and local
    // address. If there is one, this connection is dropped and not redirected, which avoids two
    // connections to one server.
    if (m_pcsConnections)
    {
        CStickyScope scope;
        found = m_pcsConnections->FindMatchingContext(provider, interface, localAddress.c_str(), address.c_str(),
                                                      SERVER_STREAM_PORT, SERVER_DATAGRAM_PORT, scope) != nullptr;
    }
    // Done for both outcomes: the session with the old server ends whether the context is dropped
    // or goes on to the new address.
    HandleConnectionTermination(*context);
    if (found)
    {
        context->Disconnect();
        return;
    }

    // Read before the context gets new parameters; it chooses the branch and is written back at
    // the end of the stream one.
    ETransportLayerProtocol transport = context->GetTransportProtocol();
    if (transport == ETLP_TCP)
    {
        // The stream connection is let go when the datagram sender work drops it
        // (DisconnectReliableConnection); the context already continues on datagrams.
        context->SetUDPContextParameters(this, false, address.c_str(), address.c_str(), SERVER_DATAGRAM_PORT, m_pxlLogger,
                                         provider, ECF_VUZ_BINARY_ZLIB);
        context->SetLocalAddress(localAddress.empty() ? nullptr : localAddress.c_str());
        context->SetInterfaceName(interface);
        bool targetSet = false;
        if (!context->InitPacketsSender(targetSet))
            return;
        // A secure context sets up its secure packet stream here; a plain one schedules the client
        // conversation directly.
        if (secure)
            context->SetSecurePacketStream();
        else
            context->ScheduleStartClientConversation();
        return;
    }
    IInternetConnection* connection = provider ? provider->CreateConnectionObject() : nullptr;
    if (!connection)
        return;
    // Holds the new connection object while it is configured and handed to the context, and
    // releases this method's hold on every way out.
    CStickyScope holdConnection(connection);
    connection->SetLocalAddress(localAddress.c_str());
    connection->SetInterfaceName(interface);
    // The previous connection is disconnected when its reader goes.
    context->SetTCPContextParameters(this, connection, false, address.c_str(), address.c_str(), SERVER_STREAM_PORT, false,
                                     m_pxlLogger, provider, ECF_VUZ_XML, secure);
    // Applied after the stream setup, so the context ends with the protocol it had before the
    // switch.
    context->SetTransportProtocol(transport);
}

// Opens one datagram connection for each address the peer lists, from the same interface and local
// address as the existing context. An entry that is already connected or whose sender cannot be
// made is passed over, and the rest still get their turn.
void CMessagingProtocolManagement::StartNewConnections(CMessagingConnnectionContext* context,
                                                       const SMaintenanceMessage& message)
{
    CFunctionSwitch fs("MPM::SNC");
    if (!m_pcsConnections)
        return;
    INetworkConnectionsProvider* provider = context->GetNetworkProvider();
    std::string localAddress = context->GetLocalAddress();
    std::wstring interfaceName = context->GetInterfaceName();
    const wchar_t* interface = interfaceName.empty() ? nullptr : interfaceName.c_str();
    for (const SMM::SNetworkAppAddressParams& entry : message.m_vNetworkAppAddresses)
    {
        std::string address = mu::WideStringToNarrow(entry.m_wsAddress);
        bool open;
        {
            CStickyScope scope;
            // Stream port 0 is passed, since only a datagram port is known for the entry. The
            // search is repeated for every entry, after the contexts of earlier entries have been
            // added to the set.
            open = m_pcsConnections->FindMatchingContext(provider, interface, localAddress.c_str(), address.c_str(), 0,
                                                         entry.m_iPort, scope) != nullptr;
        }
        if (LoggerTakes(IBaseLogger::SEV_WARNING))
        {
            CXMLLogMessage record(open ? L"New connection already open" : L"Starting new connection");
            record.AddParameter(L"Address", entry.m_wsAddress.c_str());
            record.AddParameter(L"Port", entry.m_iPort);
            record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
        }
        if (open)
            continue;
        CMessagingConnnectionContext* extra = new CNewConnectionContext();
        // Holds the new context to the end of this pass of the loop. A pass that gives up before
        // the context joins the set leaves it with no other holder from here.
        CStickyScope extraScope(extra);
        // Made for the peer's request: not an initiating-side context of its own.
        extra->SetUDPContextParameters(this, false, address.c_str(), address.c_str(), entry.m_iPort, m_pxlLogger,
                                       provider, ECF_VUZ_BINARY_ZLIB);
        // The local address and UDP port are those of the existing context, so the extra
        // connection leaves from the same local endpoint.
        extra->SetLocalUDPContextParameters(localAddress.empty() ? nullptr : localAddress.c_str(),
                                            context->GetLocalUDPPort());
        extra->SetInterfaceName(interface);
        bool targetSet = false;
        if (!extra->InitPacketsSender(targetSet))
            continue;
        // The index comes from the message, so all contexts opened for one request share it.
        extra->SetConnectionIndex(message.m_iIndex);
        extra->SetDisconnectionTime(DEFAULT_DISCONNECTION_TIME, false);
        // BuildInitialFeatureMessages reads this identification on connections that were opened
        // from here. With it, the extra connection introduces itself as the same monitor as the
        // original one.
        if (const CMonitorIdentification* own = context->GetLocalMonitorIdentification())
        {
            CMonitorIdentification copy(*own);
            extra->SetLocalMonitorIdentification(&copy);
        }
        // The context joins the set before its conversation is scheduled, so it can already be
        // found there when the first answers arrive.
        m_pcsConnections->AddConnectionContext(extra);
        // The sender was made just now.
        extra->ScheduleStartClientConversation();
    }
}

// ---- The handshake ----

void CMessagingProtocolManagement::ProceedWithConnectionParametersReady(CMessagingConnnectionContext* context)
{
    CFunctionSwitch fs("MPM::PWCPR");
    if (!context || m_bShuttingDown)
        return;
    // An accepted client that can upgrade is checked for an update first. If there is one, the
    // offer ends the handshake at this point: the parameters are not marked ready and no features
    // are requested.
    if (context->IsAccepted() && context->CanRemoteUpgradeSoftware())
    {
        SMaintenanceMessage offer;
        // FindUpdate writes the folder, name and size straight into the record that is sent; only
        // the type remains to be set.
        if (m_upSoftwareUpdates &&
            m_upSoftwareUpdates->FindUpdate(context->GetRemoteApplicationType(), context->GetRemotePlatform(),
                                            context->GetRemoteVersionNumber(), offer.m_wsDirectory,
                                            offer.m_wsFileName, offer.m_iSize))
        {
            if (LoggerTakes(IBaseLogger::SEV_WARNING))
            {
                CXMLLogMessage record(L"Software upgrade for client");
                record.AddParameter(L"File name", EscapedForLog(offer.m_wsFileName).c_str());
                record.AddParameter(L"Size", offer.m_iSize);
                record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
            }
            offer.m_emtType = SMM::MMT_SOFTWARE_UPGRADE_AVAILABLE;
            context->SendMessage(offer, MAINTENANCE_SEND_FLAGS);
            return;
        }
    }
    // The side that opened the connection sends its addresses, and only to a peer whose node
    // attributes said that it uses them.
    if (!context->IsAccepted() && context->DoesRemoteUseLocalAddresses())
        SendLocalAddresses(context);
    // Set before the request flag is read: a feature request handled after this point finds the
    // parameters ready and answers itself, while one that came earlier is answered just below.
    context->SetParametersReady();
    if (context->AreFeaturesRequested())
        SendInitialFeatureMessages(context);
    SMaintenanceMessage request;
    request.m_emtType = SMM::MMT_SEND_FEATURES;
    context->SendMessage(request, MAINTENANCE_SEND_FLAGS);
}

// Sends the peer the local addresses on which this side listens for datagrams. Returns false if
// there is no provider, no local address at all, or the sending fails.
bool CMessagingProtocolManagement::SendLocalAddresses(CMessagingConnnectionContext* context)
{
    CFunctionSwitch fs("MPM::SLA");
    if (!context || m_bShuttingDown)
        return false;
    INetworkConnectionsProvider* provider = context->GetNetworkProvider();
    if (!provider)
        return false;
    // Refreshes the provider's list first, so that the loop does not report addresses from an
    // earlier network state.
    provider->UpdateLocalIPAddresses();
    std::wstring interfaceName = context->GetInterfaceName();
    const wchar_t* interface = interfaceName.empty() ? nullptr : interfaceName.c_str();
    SMaintenanceMessage message;
    message.m_emtType = SMM::MMT_NODE_LOCAL_ADDRESSES;
    int count = 0;
    char address[64] = {0};
    while (provider->GetLocalIPAddress(count, address))
    {
        // The count is also the index of the next address, so it has to grow before an entry is
        // skipped; otherwise the loop would ask for the same address forever.
        ++count;
        // The listener is verified before its port is asked for, and an address without a listener
        // or with port 0 is left out, as the peer could not reach it.
        if (!m_pnpmNetworkProviders || !VerifyDatagramsListener(provider, interface, address))
            continue;
        int port = m_pnpmNetworkProviders->GetDatagramListeningPortForAddress(provider, interface, address);
        if (port == 0)
            continue;
        SMM::SNetworkAppAddressParams entry;
        entry.m_wsAddress = Widen(address);
        entry.m_iPort = port;
        message.m_vNetworkAppAddresses.push_back(entry);
    }
    // Tests the addresses seen, not the entries collected. With three addresses and a listener on
    // two, two entries are sent; with no listener on any, the message still goes out with an empty
    // list.
    if (count == 0)
        return false;
    return context->SendMessage(message, MAINTENANCE_SEND_FLAGS);
}

// Builds the answer to a feature request: the monitor identification, where there is one to send,
// and then the ready message. The ready message goes last because its handler looks for a monitor
// channel as soon as it arrives.
void CMessagingProtocolManagement::BuildInitialFeatureMessages(CStringsVector& messages,
                                                               CMessagingConnnectionContext* context)
{
    if (!context)
        return;
    // Empty on the accepting side; this side's own identification towards a server it opened.
    const CMonitorIdentification* own = context->IsAccepted() ? nullptr : context->GetLocalMonitorIdentification();
    // The accepting side always sends an identification, if only a blank one. A side that opened
    // the connection without having an identification sends just the ready message.
    if (context->IsAccepted() || own)
    {
        CMonitorIdentification identification;
        if (own)
            identification = *own;
        std::string text;
        mu::CreateXMLMessageString(identification, text);
        messages.push_back(text);
    }
    SMaintenanceMessage ready;
    ready.m_emtType = SMM::MMT_READY;
    // The recorders report no recordable storage yet.
    ready.m_bHasRecordableStorage = false;
    CMediaRecorderConfiguration* configuration = GetLocalRecorderConfigPtr();
    // Without a recorder configuration the answer is false.
    ready.m_bHasDownloadsFolder = configuration && configuration->HasSeparateDownloadsDirectory();
    std::string text;
    mu::CreateXMLMessageString(ready, text);
    messages.push_back(text);
}

bool CMessagingProtocolManagement::SendInitialFeatureMessages(CMessagingConnnectionContext* context)
{
    if (!context || m_bShuttingDown)
        return false;
    CStringsVector messages;
    BuildInitialFeatureMessages(messages, context);
    return context->SendXMLTextMessages(messages, MAINTENANCE_SEND_FLAGS);
}

// Builds the messages that open a connection, in a fixed order: node attributes, the UDP port on
// the accepting side, and the token. The attributes come first, so the peer knows what it is
// talking to before it gets the port and token.
void CMessagingProtocolManagement::BuildMixedConnectionMessages(CStringsVector& messages,
                                                                CMessagingConnnectionContext* context)
{
    if (!context)
        return;
    std::string text;
    BuildNodeAttributesMessage(text, context);
    messages.push_back(text);
    // The port is announced by the accepting side alone; the opening side used a port it already
    // knew.
    if (context->IsAccepted())
    {
        SMaintenanceMessage port;
        port.m_emtType = SMM::MMT_SET_UDP_PORT_NUMBER;
        port.m_iPortNumber = GetUDPPort();
        mu::CreateXMLMessageString(port, text);
        messages.push_back(text);
    }
    SMaintenanceMessage token;
    token.m_emtType = SMM::MMT_SET_CONNECTION_TOKEN;
    // The receiver stores this as its peer token, and a receiver that opened the connection may
    // then set up its packet sender.
    token.m_iConnectionToken = context->GetToken();
    mu::CreateXMLMessageString(token, text);
    messages.push_back(text);
}

// Describes this side to the peer. Several of these fields steer the peer's part of the handshake,
// so changing one changes what the peer sends next.
void CMessagingProtocolManagement::BuildNodeAttributesMessage(std::string& text, CMessagingConnnectionContext* context)
{
    text.clear();
    if (!context)
        return;
    SMaintenanceMessage message;
    message.m_emtType = SMM::MMT_NODE_ATTRIBUTES;
    message.m_wsApplicationName = m_wsProgramName;
    message.m_wsProductName = m_wsLongName;
    message.m_wsVersion = VUZ_VERSION_TEXT;
    mu::STimeComponents now;
    mu::GetCurrentLocalTimeComponents(now);
    mu::GetTimeComponentsAsString(now, message.m_wsTime);
    // An accepting receiver adopts this protocol for its own context, so it has to be the one
    // really in use.
    message.m_etlpTransportProtocol = context->GetTransportProtocol();
    message.m_ezelaptApplicationType = m_ezatApplicationType;
    message.m_ehwswptPlatform = m_ehwswptPlatformType;
    message.m_iVersionNumber = m_iVersionNumber;
    // An accepting peer looks for an update only when this is true, so false lets the handshake
    // run on without an offer.
    message.m_bCanUpgradeSoftware = false;
    // Asks a peer that opened the connection to send its local addresses during the handshake.
    message.m_bUsesLocalAddresses = true;
    message.m_bSplitMessagePackets = true;
    message.m_iDisconnectionTime = GetDisconnectionTime();
    mu::CreateXMLMessageString(message, text);
}

// ---- Node notifications and device introductions ----

void CMessagingProtocolManagement::SendNodeConnectionNotificationToMonitorHandlers(
    CMessagingConnnectionContext& context, bool connected)
{
    // Tested before any field is gathered, as the message has no other receiver.
    if (m_bShuttingDown || !m_pmhvMonitorHandlers)
        return;
    // The in-process handlers read the node's fields from these members: the index is the
    // node, Enable its recordable storage, DefaultValue its downloads folder, Text its
    // address, Value and Control its stream and packet ports, Name and the media-file
    // extension its application and version, Directory the local address, the two times the
    // connection format and security, and Bitrate whether the connection is secure.
    SMonitorMessage message;
    message.m_emtType = connected ? SMonitorMessage::MT_NODE_CONNECTION : SMonitorMessage::MT_NODE_DISCONNECTION;
    message.m_iIndex = context.GetIndex();
    message.m_bEnable = context.HasRemoteRecordableStorage();
    message.m_iDefaultValue = context.HasRemoteDownloadsFolder() ? 1 : 0;
    // The stream address is preferred. A node with datagrams alone is reported by its packet
    // address with stream port 0, and a node with neither address is not reported at all.
    std::string stream = context.GetReliableRemoteAddress();
    if (!stream.empty())
    {
        message.m_wsText = Widen(stream);
        message.m_iValue = context.GetReliableRemotePort();
    }
    else
    {
        std::string packet = context.GetPacketRemoteAddress();
        if (packet.empty())
            return;
        message.m_wsText = Widen(packet);
        message.m_iValue = 0;
    }
    message.m_iControl = context.GetRemoteDatagramPort();
    message.m_wsName = context.GetRemoteApplicationName();
    message.m_wsMediaFileExtension = context.GetRemoteVersionText();
    context.GetConnectionFormat(message.m_wsStartingTime);
    context.GetConnectionSecurity(message.m_wsEndingTime);
    message.m_iBitrate = context.HasLegacySecureConnection() || context.HasStdSecureConnection() ? 1 : 0;
    message.m_wsDirectory = Widen(context.GetLocalAddress());
    m_pmhvMonitorHandlers->SendMonitorMessage(0, message);
}

// Queues devices for the monitors of this connection without sending them; HandleReadyMessage
// follows it with the call that sends. Local devices are queued for every connection, those of
// remote channels only where broadcasting them is allowed.
void CMessagingProtocolManagement::EnqueueDeviceIDsForContextMonitors(CMessagingConnnectionContext* context)
{
    if (!context || m_bShuttingDown)
        return;
    m_cdhvLocalDevices.FillDevicesToSend(this, context);
    if (!m_pcdcmDeviceChannels)
        return;
    if (context->IsRemoteDeviceBroadcastAllowed())
        m_pcdcmDeviceChannels->FillDevicesToSend(context);
}

// Reads a comma-separated list of decimal identifiers. Returns their count and hands over an array
// made with new[], which the caller has to free with delete[]; for a count of 0 the pointer is
// null. Order and duplicates are kept.
int CMessagingProtocolManagement::ParseMonitorsChain(const std::wstring& text, unsigned int** identifiers)
{
    if (!identifiers)
        return 0;
    *identifiers = nullptr;
    std::vector<unsigned int> found;
    size_t start = 0;
    while (start <= text.size())
    {
        size_t end = text.find(L',', start);
        if (end == std::wstring::npos)
            end = text.size();
        std::wstring entry = text.substr(start, end - start);
        wchar_t* stop = nullptr;
        long long value = std::wcstoll(entry.c_str(), &stop, 10);
        // Drops entries without a number, zero, negative values and those above 32 bits. From
        // "5,,x,4294967296,12" the result is 5 and 12, with a count of 2. Parsing stops at the
        // first character that is no digit, so "12abc" counts as 12.
        if (stop != entry.c_str() && value > 0 && value <= 0xFFFFFFFFLL)
            found.push_back(static_cast<unsigned int>(value));
        start = end + 1;
    }
    if (found.empty())
        return 0;
    *identifiers = new unsigned int[found.size()];
    for (size_t i = 0; i < found.size(); ++i)
        (*identifiers)[i] = found[i];
    return static_cast<int>(found.size());
}
