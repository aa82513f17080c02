// The hub's commands to devices: the command message of a monitor, the routing to the device's
// connection, the commands the server carries out itself (live streams, storage and playback)
// and the queue that moves storage commands onto the storage thread.

#include "Hub/MessagingProtocolManagement.h"

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "Connections/MessagingConnnectionContext.h"
#include "Data/EasyXML.h"
#include "Data/XMLLogMessage.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Registry/AccessPermissionTables.h"
#include "Hub/CaptureDeviceCommandsQueue.h"
#include "Network/ConnectionsSet.h"
#include "Registry/MediaRecorderConfiguration.h"
#include "Registry/CaptureDeviceChannel.h"
#include "Registry/MonitorChannel.h"
#include "Runtime/FolderPaths.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/Scheduler.h"
#include "Runtime/StateReport.h"
#include "Runtime/Sticky.h"
#include "Recording/LocalStorageCommandExecutor.h"
#include "Streaming/MediaStream.h"
#include "Connections/StreamSource.h"
#include "Connections/StreamTarget.h"
#include "Streaming/StreamTargetsVector.h"
#include "Streaming/StreamingMap.h"
#include "Wire/CaptureDeviceCommand.h"
#include "Wire/MonitorMessage.h"

namespace
{

typedef SCaptureDeviceCommand SCDC;

// Acknowledged delivery on datagram connections.
const unsigned ACK_SEND_FLAGS = 4;
// A new stream may resend what it kept for this long (microseconds).
const unsigned long long MAX_RESEND_WINDOW = 3000000;
// A newcomer to a stream with at most this many encoder targets gets a fresh key frame.
const int MAX_ENCODER_TARGETS_FOR_REFRESH = 5;
// The largest binary block a command may bring (the XML reader's bound).
const int MAX_COMMAND_DATA_SIZE = CMessagingConnnectionContext::MAX_XML_MESSAGE_SIZE;

// Recording, playback and storage commands: the server's own business for its own storage.
bool IsStorageCommand(SCDC::ECommandType type)
{
    switch (type)
    {
    case SCDC::CT_START_RECORDING:
    case SCDC::CT_STOP_RECORDING:
    case SCDC::CT_DELETE_DIRECTORY:
    case SCDC::CT_REQUEST_FILE_CONTENT:
    case SCDC::CT_SET_PLAYBACK_SPEED:
    case SCDC::CT_PLAYBACK_NEXT_MEDIA_FILE:
    case SCDC::CT_SET_PLAYBACK_TIME:
    case SCDC::CT_RESEND_PLAYBACK_PACKET:
    case SCDC::CT_CLONE_MEDIA_SECTION:
    case SCDC::CT_INITIALIZE_ABSTRACT_PLAYBACK:
        return true;
    default:
        // This depends on the order of the enum: besides the commands named above, whatever lies
        // between the recordings list and the deletion of a recording counts as a storage command,
        // so a new enumerator placed in between becomes one too.
        return type >= SCDC::CT_GET_RECORDINGS_LIST && type <= SCDC::CT_DELETE_RECORDING;
    }
}

// Targets fed by the stream's encoder for the destination: monitors and guests for
// broadcast, the local handlers and recorders for recording.
int CountEncoderTargets(CMediaStream* stream, EMediaStreamDestination destination)
{
    // The stream must not be null. With 1 local, 3 monitor and 2 guest targets a recording counts
    // 1 and a broadcast 5, which is still within the limit for a refresh.
    CStreamTargetsVector targets;
    stream->GetStreamTargets(targets);
    int local = 0;
    int remote = 0;
    int guest = 0;
    targets.CountTargets(local, remote, guest);
    return destination == EMSD_RECORDING ? local : remote + guest;
}

// Puts in a separator where one is missing: /rec and a.avi give /rec/a.avi, and so do /rec/ and
// a.avi. Dots or a leading slash in the name pass through as they are; VerifyFileContentRequest
// resolves the result before it judges it.
std::wstring JoinPath(const std::wstring& folder, const std::wstring& name)
{
    if (folder.empty())
        return name;
    if (name.empty())
        return folder;
    if (folder.back() == L'/' || folder.back() == L'\\')
        return folder + name;
    return folder + L"/" + name;
}

} // namespace

// ---- The command message of a monitor ----

void CMessagingProtocolManagement::HandleCaptureDeviceCommandMessage(CMessagingConnnectionContext& context,
                                                                     SConnectionChannelContext* channel)
{
    // Malformed commands are dropped without an answer: undefined type, device number of 0 or
    // less, bad data size or a short read. A well-formed one that cannot be passed on is answered
    // with a rejection.
    CFunctionSwitch fs("MPM::HCDCM");
    LogPendingMessageHandler(L"HandleCaptureDeviceCommandMessage", context, channel);
    if (m_bShuttingDown || !context.IsDeviceInformationEnabled())
        return;
    CEasyXMLNode element = context.GetMessageChildNode(channel);
    if (!element.IsValid())
        return;
    SCaptureDeviceCommand command;
    command.FromXML(element);
    // The record never owns its data: the bytes live here for the length of the call.
    std::vector<char> data;
    // The announced size is a claim of the peer. The record shows no data until the bytes have
    // been read, so its size and pointer agree on every way out.
    int announced = command.m_iExtraDataSize;
    command.m_pExtraData = nullptr;
    command.m_iExtraDataSize = 0;
    if (command.m_ectType == SCDC::CT_UNDEFINED || command.m_iDeviceID <= 0 || announced < 0 ||
        announced > MAX_COMMAND_DATA_SIZE)
        return;
    if (announced > 0)
    {
        data.resize(static_cast<size_t>(announced));
        int read = context.ReadAdditionalData(channel, data.data(), announced);
        if (read != announced)
            return;
        command.m_pExtraData = data.data();
        command.m_iExtraDataSize = announced;
    }

    if (ApplyCommandContextPermissions(command, context))
    {
        CStickyScope scope;
        CMonitorChannel* monitor = context.GetMonitorChannel(scope);
        if (!monitor)
        {
            if (LoggerTakes(IBaseLogger::SEV_WARNING))
            {
                const wchar_t* name = command.GetCommandName();
                CXMLLogMessage record(L"Command Rejection (no monitor channel)");
                record.AddParameter(L"Command", name ? name : L"");
                context.AppendMinimalConnectionParameters(record);
                record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
            }
        }
        else
        {
            // This must come before SendCommandToDevice: the streaming filter takes the first
            // monitor in the chain as the identifier of the stream target, and without this step
            // the stream would not be booked for this monitor.
            command.AddMonitorToChainStart(static_cast<int>(monitor->GetMonitorChannelID()));
            if (SendCommandToDevice(command, &context, SCDC::IsAckRequiredForCommand(command.m_ectType)))
                return;
        }
    }
    SendCommandRejection(command, context);
}

bool CMessagingProtocolManagement::SendCommandRejection(const SCaptureDeviceCommand& command,
                                                        CMessagingConnnectionContext& sender)
{
    // The command as a bare element, outside any message envelope.
    SCaptureDeviceCommand copy(command);
    // The command may point to binary data. It is taken off the copy, so the answer returns the
    // command without its bytes and the caller's record stays as it was.
    copy.m_pExtraData = nullptr;
    copy.m_iExtraDataSize = 0;
    CEasyXML document;
    document.EnableXMLHeaderTag(false);
    CEasyXMLNode root = document.AddRoot(L"vuz:CaptureDeviceCommand", g_wszProductNamespaceURI);
    copy.SyncXML(root, true);
    SMonitorMessage answer;
    answer.m_emtType = SMonitorMessage::MT_DEVICE_COMMAND_REJECTED;
    answer.m_wsMonitorsChain = command.m_wsMonitorsChain;
    document.GetXML(answer.m_wsValue);
    return sender.SendMessage(answer, 0);
}

// ---- Routing ----

bool CMessagingProtocolManagement::SendCommandToDevice(SCaptureDeviceCommand& command)
{
    // Without a sender the command is the hub's own: it skips the permission check, and the filter
    // treats it as coming from a local target. Acknowledgement is asked for unless the caller says
    // otherwise.
    return SendCommandToDevice(command, true);
}

bool CMessagingProtocolManagement::SendCommandToDevice(SCaptureDeviceCommand& command, bool ackRequested)
{
    return SendCommandToDevice(command, nullptr, ackRequested);
}

bool CMessagingProtocolManagement::SendCommandToDevice(SCaptureDeviceCommand& command,
                                                       CMessagingConnnectionContext* sender, bool ack)
{
    // Works in a fixed order: shutdown, permissions, the server's own handling, then the route to
    // a connection. The shorter overloads end here too.
    CFunctionSwitch fs("MPM::SCTD");
    if (m_bShuttingDown)
        return false;
    // Every road a peer's command takes passes this check (commands of the hub itself hold
    // every right).
    if (sender && !ApplyCommandContextPermissions(command, *sender))
        return false;
    // True means the server has dealt with the command and it is not sent to the device; false
    // sends it on to the routing below.
    if (FilterCaptureDeviceStreamingMessages(command, sender))
        return true;
    unsigned flags = ack ? ACK_SEND_FLAGS : 0;
    CStickyScope scope;
    // For a server-indexed command m_iDeviceID holds the index of a connection, not a device
    // number, so it must not reach the device lookup below.
    if (command.IsServerIndexed())
    {
        CMessagingConnnectionContext* target = nullptr;
        if (m_pcsConnections)
            target = dynamic_cast<CMessagingConnnectionContext*>(
                m_pcsConnections->FindContextByIndex(command.m_iDeviceID, scope));
        // Null covers a missing connection set, an index that finds nothing and a connection of
        // another class, for which dynamic_cast gives null.
        if (!target)
        {
            LogCommandWarning(L"Failed to find connection for server indexed device command", command, nullptr,
                              L"ServerID", command.m_iDeviceID);
            return false;
        }
        return target->SendMessage(command, flags);
    }
    CCaptureDeviceChannel* device = FindDevice(command.m_iDeviceID, scope);
    if (!device)
    {
        LogCommandWarning(L"Failed to find channel for device command", command, nullptr, L"DeviceID",
                          command.m_iDeviceID);
        return false;
    }
    CStickyScope contextScope;
    CMessagingConnnectionContext* target = device->GetDefaultConnectionContext(contextScope);
    if (!target)
    {
        LogCommandWarning(L"Failed to find connection context for device command", command, nullptr, L"DeviceID",
                          command.m_iDeviceID);
        return false;
    }
    return target->SendMessage(command, flags);
}

void CMessagingProtocolManagement::LogCommandWarning(const wchar_t* text, const SCaptureDeviceCommand& command,
                                                     CMessagingConnnectionContext* context, const wchar_t* name,
                                                     int value)
{
    if (!LoggerTakes(IBaseLogger::SEV_WARNING))
        return;
    CXMLLogMessage record(text);
    if (name)
        record.AddParameter(name, value);
    const wchar_t* commandName = command.GetCommandName();
    record.AddParameter(L"Command", commandName ? commandName : L"");
    if (context)
        context->AppendMinimalConnectionParameters(record);
    record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
}

// ---- Commands the server carries out itself ----

bool CMessagingProtocolManagement::FilterCaptureDeviceStreamingMessages(const SCaptureDeviceCommand& command,
                                                                        CMessagingConnnectionContext* sender)
{
    // Keeps the books on who receives which channel, so a device is told to start or stop a stream
    // when needed and not for each viewer. Returns true for a command that ends here, false for
    // one that has to go on to the device.
    CFunctionSwitch fs("MPM::FCDSM");
    SStreamTarget target;
    EMediaStreamDestination destination = EMSD_BROADCAST;
    // No sender means the hub itself wants the media, which makes the target local and the
    // destination recording.
    if (!sender)
    {
        target.m_iKind = SStreamTarget::KIND_LOCAL;
        destination = EMSD_RECORDING;
    }
    else
    {
        // The connection format sorts the sender: the two VUZ formats are monitors; RTMP, HTTP and
        // RTSP are guests. A sender of another format gets no stream bookkeeping, and its command
        // goes to the device.
        switch (sender->GetConnectionFormatValue())
        {
        case ECF_VUZ_XML:
        case ECF_VUZ_BINARY_ZLIB:
            target.m_iKind = SStreamTarget::KIND_MONITOR;
            break;
        case ECF_RTMP:
        case ECF_HTTP:
        case ECF_RTSP:
            target.m_iKind = SStreamTarget::KIND_GUEST;
            break;
        default:
            return false;
        }
    }
    target.m_uiIdentifier = static_cast<unsigned int>(command.GetFirstMonitorInChain());
    // Relies on the enum order: commands after this one skip everything below, so a command with a
    // case in the switch must stand at or before it.
    if (command.m_ectType > SCDC::CT_INITIALIZE_ABSTRACT_PLAYBACK)
        return false;
    SStreamSource source;
    source.m_iDeviceID = command.m_iDeviceID;
    source.m_esctChannelType = command.m_sctMediaType;
    source.m_iChannelIndex = command.m_iIndex;
    CMediaRecorderConfiguration* recording = GetLocalRecorderConfigPtr();
    bool recordMediaTraffic = recording && recording->m_bRecordMediaTraffic;
    CStreamingMap* streams = m_psmStreaming;

    switch (command.m_ectType)
    {
    case SCDC::CT_START_STREAMING:
    {
        CCaptureDeviceStatus status;
        // A start for an unknown device or a disabled channel ends here: true keeps it from the
        // device, and no stream is opened.
        if (!streams || !GetDeviceStatus(command.m_iDeviceID, status) ||
            !status.IsChannelEnabled(command.m_sctMediaType, command.m_iIndex))
            return true;
        bool mustStart = false;
        bool firstOfSet = false;
        CStickyScope scope;
        // Enters the target for the source and reports through mustStart whether the device has
        // yet to be told. The stream pointer is used while scope lives.
        CMediaStream* stream =
            streams->Connect(source, target, mustStart, firstOfSet, m_pxlLogger, MAX_RESEND_WINDOW, scope);
        SendStreamHeadersToTarget(source, target);
        if (mustStart && stream && recordMediaTraffic)
            SetupMediaTrafficRecording(source, *stream);
        // The device has to start, or no stream came back: the command travels on. Otherwise the
        // stream is already running and a second start is kept from the device.
        if (mustStart || !stream)
            return false;
        if (firstOfSet)
            return true;
        // The newcomer gets a fresh key frame while few targets share the encoder.
        if (CountEncoderTargets(stream, destination) <= MAX_ENCODER_TARGETS_FOR_REFRESH)
        {
            // This goes back through SendCommandToDevice without a sender, as a command of the
            // hub, so the newcomer's rights are not asked. The refresh has no case of its own in
            // this switch.
            SCaptureDeviceCommand refresh;
            refresh.m_ectType = SCDC::CT_REFRESH_ENCODER;
            refresh.m_sctMediaType = command.m_sctMediaType;
            refresh.m_emsdMediaStreamDestination = destination;
            refresh.m_iDeviceID = command.m_iDeviceID;
            refresh.m_iIndex = command.m_iIndex;
            SendCommandToDevice(refresh);
        }
        return true;
    }
    case SCDC::CT_STOP_STREAMING:
    {
        if (!streams)
            return false;
        bool gone = true;
        bool setEmpty = true;
        streams->Disconnect(source, target, gone, setEmpty);
        // When gone is set the device gets the stop. While others still use the stream, the stop
        // just removes this target and ends here: with two viewers the first stop stays in the
        // server and the second goes to the device.
        if (gone)
            return false;
        if (recordMediaTraffic)
            StopUnnecessaryMediaTrafficRecording(source);
        return true;
    }
    case SCDC::CT_START_STREAMING_MULTIPLE_CHANNELS:
    {
        CCaptureDeviceStatus status;
        if (!streams || !GetDeviceStatus(command.m_iDeviceID, status))
            return true;
        // Counts the channels the device has yet to start. With indices 0, 1 and 2, where 0
        // already runs, 1 is disabled and 2 is new, it ends at 1 and the whole command goes on to
        // the device; at 0 the command ends here.
        int toStart = 0;
        for (int index : command.m_viIndices)
        {
            if (!status.IsChannelEnabled(command.m_sctMediaType, index))
                continue;
            // A copy for each index, because source carries the single m_iIndex while this command
            // lists its channels in m_viIndices.
            SStreamSource channel = source;
            channel.m_iChannelIndex = index;
            bool mustStart = false;
            bool firstOfSet = false;
            CStickyScope scope;
            CMediaStream* stream =
                streams->Connect(channel, target, mustStart, firstOfSet, m_pxlLogger, MAX_RESEND_WINDOW, scope);
            SendStreamHeadersToTarget(channel, target);
            if (!mustStart)
                continue;
            ++toStart;
            if (stream && recordMediaTraffic)
                SetupMediaTrafficRecording(channel, *stream);
        }
        return toStart == 0;
    }
    case SCDC::CT_ALLOW_USER_DEVICE_ACCESS:
        return sender && FilterAllowUserDeviceAccessRequest(command, sender);
    case SCDC::CT_CALL_REQUEST:
        // A withdrawn call is struck from the sender's monitor channel, yet the result stays
        // false, so the command still goes to the device.
        if (sender && !command.m_bEnable)
        {
            CStickyScope scope;
            if (CMonitorChannel* monitor = sender->GetMonitorChannel(scope))
                monitor->RemoveDeviceCall(command.m_iDeviceID);
        }
        return false;
    default:
        break;
    }
    if (!IsStorageCommand(command.m_ectType))
        return false;
    // "Device" is this server's business only for a device of a local handler.
    bool local = command.m_emrMachineRole == SCDC::MR_LOCAL ||
                 (command.m_emrMachineRole == SCDC::MR_SERVER && sender) ||
                 (command.m_emrMachineRole == SCDC::MR_DEVICE && m_cdhvLocalDevices.HasDevice(command.m_iDeviceID));
    // A command of the hub itself with role MR_SERVER fails the test above, as that role counts
    // with a sender alone; it goes on to the device.
    if (!local)
        return false;
    // HandleLocalStorageCommand sends a rejection itself when it refuses a sender. Passing its
    // false on would route the command to the device as well and could get the sender a second
    // rejection.
    HandleLocalStorageCommand(command, sender);
    return true;
}

// ---- Storage commands ----

bool CMessagingProtocolManagement::IsStorageCommandCheckedOnExecution(int type)
{
    SCDC::ECommandType command = static_cast<SCDC::ECommandType>(type);
    return IsStorageCommand(command) && command != SCDC::CT_START_RECORDING && command != SCDC::CT_STOP_RECORDING;
}

bool CMessagingProtocolManagement::HandleLocalStorageCommand(const SCaptureDeviceCommand& command,
                                                             CMessagingConnnectionContext* sender)
{
    // File requests are verified before they are queued or run. ExecuteLocalStorageCommand does
    // not repeat this check, so a new road to it must make the check first.
    if (command.m_ectType == SCDC::CT_REQUEST_FILE_CONTENT && !VerifyFileContentRequest(command, sender))
    {
        if (sender)
            SendCommandRejection(command, *sender);
        return false;
    }
    if (!AreLocalStorageCommandsEnqueued() || !m_pcdcqStorageCommands)
    {
        ExecuteLocalStorageCommand(command, sender);
        return true;
    }
    int count = m_pcdcqStorageCommands->EnqueueCommand(command, sender);
    if (count < 0)
    {
        // The device has its bound of waiting commands: refused, and the sender is told.
        LogCommandWarning(L"Device command queue full", command, sender, L"DeviceID", command.m_iDeviceID);
        if (sender)
            SendCommandRejection(command, *sender);
        return false;
    }
    // A count of 1 schedules a run of the drain, which loops until the queue gives nothing more;
    // commands that join a waiting queue need no run of their own.
    if (count == 1)
    {
        if (IScheduler* scheduler = GetLocalStorageScheduler())
            scheduler->Schedule(0, "device command", nullptr, &CMessagingProtocolManagement::TimeToDequeueStorageCommand,
                                nullptr, this, 0);
    }
    return true;
}

bool CMessagingProtocolManagement::VerifyFileContentRequest(const SCaptureDeviceCommand& command,
                                                            CMessagingConnnectionContext* sender)
{
    // Null means that nothing has failed yet. A command of the hub itself skips the identity and
    // access checks but not the path check, and no path is resolved for a sender who failed the
    // first two.
    const wchar_t* reason = nullptr;
    if (sender)
    {
        CStickyScope scope;
        CMonitorChannel* monitor = sender->GetMonitorChannel(scope);
        if (!monitor || !monitor->HasIdentifications())
            reason = L"Not identified";
        else
        {
            // A server-indexed request names no device: the file's own rights are checked
            // when it is sent ("VUZ Download").
            bool sufficient = command.IsServerIndexed() ||
                              CAccessPermissionTables::IsAccessPermitted(GetDeviceAccessLevel(command.m_iDeviceID, sender),
                                                                         command.GetRequiredAccessLevelForCommand());
            if (!sufficient)
                reason = L"Access level";
        }
    }
    if (!reason)
    {
        CMediaRecorderConfiguration* configuration = GetLocalRecorderConfigPtr();
        std::string root;
        std::string file;
        if (configuration)
        {
            std::wstring folder = configuration->GetRootDir(command.m_eftcStorageSource);
            if (!folder.empty())
            {
                // Root and file go through the same resolution, so the comparison below works on
                // two paths in the same form and not on the text the sender wrote.
                root = mu::ResolveRealPath(folder);
                file = mu::ResolveRealPath(JoinPath(JoinPath(folder, command.m_wsDirectory), command.m_wsName));
            }
        }
        // The file must lie below the root, not merely share its first letters. With root /srv/rec
        // (8 characters), /srv/rec/a passes, /srv/recordings/a fails because the character at
        // position 8 is 'o' and not a slash, and /srv/rec/ fails on length, 9 not being more than
        // 9. An empty result on either side is refused as well.
        if (root.empty() || file.empty() || file.size() <= root.size() + 1 ||
            file.compare(0, root.size(), root) != 0 || (root.back() != '/' && file[root.size()] != '/'))
            reason = L"Path";
    }
    if (!reason)
        return true;
    if (LoggerTakes(IBaseLogger::SEV_WARNING))
    {
        CXMLLogMessage record(L"Request File Content refused");
        record.AddParameter(L"Reason", reason);
        record.AddParameter(L"DeviceID", command.m_iDeviceID);
        record.AddParameter(L"Directory", command.m_wsDirectory.c_str());
        record.AddParameter(L"File name", command.m_wsName.c_str());
        if (sender)
            sender->AppendMinimalConnectionParameters(record);
        record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
    }
    return false;
}

// Runs from the drain when the command was queued, otherwise directly in the caller's thread. The
// sender may be null, which is why it is tested before a rejection is sent.
void CMessagingProtocolManagement::ExecuteLocalStorageCommand(const SCaptureDeviceCommand& command,
                                                              CMessagingConnnectionContext* sender)
{
    // Stored files are sent by the hub's own upload agents.
    if (command.m_ectType == SCDC::CT_REQUEST_FILE_CONTENT)
    {
        SendDeviceFileContent(command, sender);
        return;
    }
    // The pointer is loaded once, so the null test and the calls below work on the same executor
    // even if another thread changes the member in between.
    ILocalStorageCommandExecutor* executor = m_plsceStorageExecutor.load();
    if (!executor)
    {
        // No storage services are attached: the sender hears that the command was not
        // carried out.
        if (LoggerTakes(IBaseLogger::SEV_UNDEFINED))
        {
            const wchar_t* name = command.GetCommandName();
            CXMLLogMessage record(L"ExecuteLocalStorageCommand");
            record.AddParameter(L"Command", name ? name : L"");
            record.Send(m_pxlLogger, IBaseLogger::SEV_UNDEFINED);
        }
        if (sender && IsStorageCommand(command.m_ectType))
            SendCommandRejection(command, *sender);
        return;
    }
    switch (command.m_ectType)
    {
    case SCDC::CT_START_RECORDING:
    case SCDC::CT_STOP_RECORDING:
        ExecuteRecordingCommand(executor, command, sender);
        break;
    case SCDC::CT_GET_RECORDINGS_LIST:
        executor->SendRecordingsList(command, sender);
        break;
    case SCDC::CT_INITIALIZE_PLAYBACK:
    case SCDC::CT_CLOSE_PLAYBACK:
    case SCDC::CT_START_PLAYBACK:
    case SCDC::CT_STOP_PLAYBACK:
    case SCDC::CT_SET_PLAYBACK_POSITION:
    case SCDC::CT_PAUSE_PLAYBACK:
    case SCDC::CT_PLAYBACK_SET_ALIVE:
    case SCDC::CT_SET_PLAYBACK_FRAME_RATE:
    case SCDC::CT_SET_PLAYBACK_SPEED:
    case SCDC::CT_PLAYBACK_NEXT_MEDIA_FILE:
    case SCDC::CT_SET_PLAYBACK_TIME:
    case SCDC::CT_RESEND_PLAYBACK_PACKET:
    case SCDC::CT_INITIALIZE_ABSTRACT_PLAYBACK:
        ExecutePlaybackCommand(executor, command, sender);
        break;
    case SCDC::CT_RENAME_RECORDING:
        executor->RenameRecording(command, sender);
        break;
    case SCDC::CT_DELETE_RECORDING:
        executor->DeleteRecording(command, sender);
        break;
    case SCDC::CT_DELETE_DIRECTORY:
        executor->DeleteDirectory(command, sender);
        break;
    case SCDC::CT_REQUEST_FILE_CONTENT:
        executor->SendDeviceFileContent(command, sender);
        break;
    case SCDC::CT_CLONE_MEDIA_SECTION:
        executor->ExtractMediaSection(command, sender);
        break;
    default:
        break;
    }
}

// A plain function for the scheduler's callback: the void pointer is the this that
// HandleLocalStorageCommand passed to Schedule, so the cast must name that same class.
void CMessagingProtocolManagement::TimeToDequeueStorageCommand(IScheduler*, void* hub, int, bool&)
{
    static_cast<CMessagingProtocolManagement*>(hub)->DequeueAndExecuteStorageCommand();
}

void CMessagingProtocolManagement::DequeueAndExecuteStorageCommand()
{
    CFunctionSwitch fs("MPM::DAESC");
    if (!m_pcdcqStorageCommands)
        return;
    SCaptureDeviceCommand command;
    CStickyScope scope;
    CMessagingConnnectionContext* sender = nullptr;
    // The shutdown flag is read before each dequeue, so on a stop the remaining commands are left
    // in the queue. DequeueCommand also hands out the sender to execute the command for, and scope
    // is reused from one pass to the next.
    while (!m_bShuttingDown && m_pcdcqStorageCommands->DequeueCommand(command, &sender, scope))
        ExecuteLocalStorageCommand(command, sender);
}
