// File transfers in numbered blocks.

#include "Hub/FileTransfers.h"

#include "Hub/MessagingProtocolManagement.h"

#include <zlib.h>

#include <cstdio>
#include <vector>

#include "Runtime/CharacterEncodings.h"

#include "Connections/HTTPReplyWriters.h"
#include "Connections/MessagingConnnectionContext.h"
#include "Connections/URLParamsMap.h"
#include "Data/XMLLogMessage.h"
#include "Registry/AccessPermissionTables.h"
#include "Network/ConnectionsSet.h"
#include "Recording/MediaRecorder.h"
#include "Registry/MediaRecorderConfiguration.h"
#include "Recording/MediaRecordersCollection.h"
#include "Registry/CaptureDeviceChannel.h"
#include "Registry/CaptureDeviceChannelsMap.h"
#include "Registry/MonitorChannel.h"
#include "Runtime/FolderPaths.h"
#include "Runtime/LockScope.h"
#include "Runtime/StateReport.h"
#include "Storage/DownloadAgentsCollection.h"
#include "Storage/DownloadedFileWriter.h"
#include "Storage/FileDownloadAgent.h"
#include "Storage/FileUploadAgent.h"
#include "Storage/MediaDownloadAgent.h"
#include "Storage/UploadAgentsCollection.h"
#include "Wire/CaptureDeviceCommand.h"

namespace
{

typedef SBinaryPacketFields SBPF;

// Adds a slash only where one is missing: "a/b" and "c" give "a/b/c", "a/" and "c" give "a/c". An
// empty folder gives the name alone, so a relative name does not turn into an absolute one.
std::wstring JoinFolder(const std::wstring& folder, const std::wstring& name)
{
    std::wstring path = folder;
    if (!path.empty() && path.back() != L'/' && path.back() != L'\\')
        path += L'/';
    return path + name;
}

} // namespace

bool CFileTransfers::LoggerTakes(IBaseLogger::Severity severity) const
{
    return m_hub.LoggerTakes(severity);
}

// May be null, as may the download side below; the methods here test for it before they use the
// collection.
CUploadAgentsCollection* CFileTransfers::UploadAgents() const
{
    return m_hub.GetUploadAgentsCollection();
}

CDownloadAgentsCollection* CFileTransfers::DownloadAgents() const
{
    return m_hub.GetDownloadAgentsCollection();
}

// ---- Stored files of transfers ----

bool CFileTransfers::ResolveStoredFilePath(EFileTransferCategory category, const std::wstring& directory,
                                           const std::wstring& name, std::wstring& path, std::string& resolved)
{
    // Cleared first, so that a refusal at any step below leaves both results empty.
    path.clear();
    resolved.clear();
    if (!mu::IsValidOneWayRelativeFolder(directory) || !mu::IsValidNonPathFileName(name))
        return false;
    std::wstring root;
    if (!m_hub.GetFileTransferCategoryRootDirectory(category, root) || root.empty())
        return false;
    // The root is resolved as well, because the comparison below is between two resolved paths; a
    // link within the root's own path would otherwise make its files look foreign.
    std::string realRoot = mu::ResolveRealPath(root);
    if (realRoot.empty())
        return false;
    // An empty directory works too: the inner join then ends in a slash and the outer one adds no
    // second.
    std::wstring joined = JoinFolder(JoinFolder(root, directory), name);
    std::string file = mu::ResolveRealPath(joined);
    // Under the root itself, never the root or a sibling that starts like it.
    if (realRoot.back() != '/')
        realRoot += '/';
    // With the root "/srv/rec/", the file "/srv/rec2/a" differs at the slash and "/srv/rec" is too
    // short. An empty result of the resolving is also too short, so it is refused here without a
    // test of its own.
    if (file.size() <= realRoot.size() || file.compare(0, realRoot.size(), realRoot) != 0)
        return false;
    // The two results differ: path is the joined name as configured, resolved is the real path
    // that was checked against the root.
    path = joined;
    resolved = file;
    return true;
}

// ---- Requests for stored files ----

bool CFileTransfers::SendDeviceFileContent(const SCaptureDeviceCommand& command,
                                           CMessagingConnnectionContext* connection)
{
    CFunctionSwitch fs("MPM::SDFC");
    // The first check that fails sets the text and the later ones are skipped, so the access check
    // sees only a directory and a name that passed the form checks.
    const wchar_t* refusal = nullptr;
    if (!mu::IsValidOneWayRelativeFolder(command.m_wsDirectory))
        refusal = L"Send file invalid relative directory";
    else if (!mu::IsValidNonPathFileName(command.m_wsName))
        refusal = L"Send file invalid file name";
    // Whatever role the command names, a request that came over a connection is checked.
    else if (connection && !m_hub.IsLocalServerFileAccessAllowed(
                               connection, command.m_eftcStorageSource, command.m_wsDirectory, command.m_wsName,
                               L"VUZ Download", static_cast<EDeviceFeature>(0), EDAL_LEVEL_PASSIVE))
        refusal = L"File access for upload was not allowed at server side";
    // The parser allocates the array and this method frees it with delete[] on both ways out. It
    // stays null when an earlier check refused, which delete[] accepts.
    unsigned int* chain = nullptr;
    int count = 0;
    if (!refusal)
    {
        count = m_hub.ParseMonitorsChain(command.m_wsMonitorsChain, &chain);
        // At least one id is needed, since the copy of the rest below starts behind the first: 7,
        // 12, 5 leaves 12, 5, and a single id leaves an empty list.
        if (count <= 0)
            refusal = L"Empty monitor identification for file upload was rejected.";
    }
    if (refusal)
    {
        delete[] chain;
        if (UploadAgents())
            UploadAgents()->CountRefusedRequest();
        if (LoggerTakes(IBaseLogger::SEV_WARNING))
        {
            CXMLLogMessage record(refusal);
            record.AddParameter(L"Directory", command.m_wsDirectory.c_str());
            record.AddParameter(L"Filename", command.m_wsName.c_str());
            if (connection)
                connection->AppendMinimalConnectionParameters(record);
            record.Send(m_hub.GetLogger(), IBaseLogger::SEV_WARNING);
        }
        // The peer hears of the refusal, so that its download ends.
        if (connection)
            m_hub.SendCommandRejection(command, *connection);
        return false;
    }
    // The first id is the requester's own channel here; the agent carries the rest.
    std::vector<unsigned int> rest(chain + 1, chain + count);
    delete[] chain;
    if (!UploadAgents())
        return false;
    unsigned int token = static_cast<unsigned int>(command.m_iReceiveToken);
    CLockScope scope;
    // A repeated request with the same connection, remaining chain and token finds its running
    // agent and restarts that one, rather than taking a second place among the bounded agents.
    CFileUploadAgent* agent =
        UploadAgents()->FindUploadAgent(connection, rest.data(), static_cast<int>(rest.size()), token, scope);
    // Stays 0 when the agent was found, so that the failure path below closes only an agent made
    // by this call.
    int created = 0;
    if (agent)
        agent->HandleResponse();
    else
    {
        agent = UploadAgents()->CreateUploadAgent(connection, scope);
        if (!agent)
        {
            if (LoggerTakes(IBaseLogger::SEV_WARNING))
            {
                CXMLLogMessage record(L"Upload agent creation failure for device");
                record.AddParameter(L"DeviceID", command.m_iDeviceID);
                if (connection)
                    connection->AppendMinimalConnectionParameters(record);
                record.Send(m_hub.GetLogger(), IBaseLogger::SEV_WARNING);
            }
            return false;
        }
        agent->SetUploadProtocol(FUP_BINARY_PACKETS);
        agent->SetDeviceID(command.m_iDeviceID);
        agent->SetMonitorIDs(rest.data(), static_cast<int>(rest.size()));
        agent->SetReceiveToken(token);
        created = agent->GetID();
    }
    // Negative values become 0 before the cast; -1 would otherwise turn into 18446744073709551615.
    unsigned long long position = command.m_llPosition < 0 ? 0 : static_cast<unsigned long long>(command.m_llPosition);
    unsigned long long size = command.m_llSize < 0 ? 0 : static_cast<unsigned long long>(command.m_llSize);
    // The order matters and the chain stops at the first failure: the file is opened, then the
    // range is set, and only then does sending start.
    if (agent->Open(command.m_eftcStorageSource, command.m_wsDirectory, command.m_wsName) &&
        agent->SetUploadLimits(position, size) && agent->StartUpload())
        return true;
    UploadAgents()->CountRefusedRequest();
    // Sent while the agent is still held, since the agent is what knows the peer and the token;
    // closing comes afterwards.
    agent->SendFileErrorPacket();
    // A transfer that never started holds no place among the bounded agents.
    scope.Assign(nullptr);
    if (created)
        UploadAgents()->CloseFileUploadAgent(created);
    return false;
}

// ---- Acknowledgements and chunk requests ----

void CFileTransfers::HandleFileBlocksReceivedPacket(SBinaryPacketFields& packet, CMessagingConnnectionContext* context)
{
    CFunctionSwitch fs("MPM::HFBRP");
    if (!UploadAgents() || !context)
        return;
    int type = packet.m_bptPacketType;
    // Other packet types are dropped here without being counted as refused.
    if (type != SBPF::BPT_REQUEST_SEQUENCE && type != SBPF::BPT_BLOCK_RECEIVED && type != SBPF::BPT_BLOCKS_RECEIVED)
        return;
    // A transfer of this server's own comes first: its data packets carry the device whose
    // files the server keeps, so the device id alone does not tell a relay.
    {
        CLockScope scope;
        CFileUploadAgent* agent =
            UploadAgents()->FindUploadAgent(context, packet.m_vMonitorIDs, packet.m_uiTransferID, scope);
        if (agent)
        {
            // Collects the outcome of the three cases, so that a refused request is counted at one
            // place below.
            bool accepted = true;
            unsigned long long size = agent->GetFileSize();
            if (type == SBPF::BPT_BLOCK_RECEIVED)
            {
                // An offset past the file's end names no block: refused, not acted on. A stale
                // one (a block acknowledged before) is harmless and changes nothing.
                accepted = packet.m_ullBlockOffset < size;
                if (accepted)
                    agent->HandleBlockAck(packet.m_ullBlockOffset);
            }
            else if (type == SBPF::BPT_BLOCKS_RECEIVED)
            {
                // The offsets are all checked before one is acknowledged: with a size of 1000, the
                // list 0, 500, 1000 is refused whole and the blocks at 0 and 500 stay
                // unacknowledged.
                for (int i = 0; i < packet.m_iArrayCount && accepted; ++i)
                    accepted = packet.ReadBlockOffset(i) < size;
                if (accepted)
                    agent->HandleMultipleBlockAck(packet.m_iArrayCount, packet.m_pullBlockOffsets);
            }
            else
            {
                // A request for a range goes to the agent that already exists: it is told of the
                // peer's sign of life, gets the new limits and starts again, without another Open.
                agent->HandleResponse();
                accepted = agent->SetUploadLimits(packet.m_ullBlockOffset, packet.m_ullLastBlockOffset) &&
                           agent->StartUpload();
            }
            // Offsets and ranges past the end are counted.
            if (!accepted)
                UploadAgents()->CountRefusedRequest();
            return;
        }
    }
    // No agent of this server matched, so a packet that names a device may be meant for the upload
    // running on that device.
    if (packet.m_uiDeviceID != 0 && m_hub.GetCaptureDeviceChannelsMap())
    {
        CStickyScope deviceScope;
        CCaptureDeviceChannel* channel =
            m_hub.GetCaptureDeviceChannelsMap()->FindDevice(static_cast<int>(packet.m_uiDeviceID), deviceScope);
        // A packet that came from the device itself is not sent back to it; it goes on to the
        // refusal at the end.
        if (channel && !channel->IsDeviceContext(context))
        {
            // Remains 0 when the connection has no monitor channel, and that 0 is then put into
            // the chain.
            unsigned int own = 0;
            {
                CStickyScope monitorScope;
                if (CMonitorChannel* monitor = context->GetMonitorChannel(monitorScope))
                    own = monitor->GetMonitorChannelID();
            }
            CStickyScope targetScope;
            CMessagingConnnectionContext* target = channel->GetMostAvailableContext(targetScope);
            // One id is about to be added, so the chain must still be below the limit; with the
            // sender's id it then holds at most MAX_MONITORS_READ.
            if (target && packet.m_vMonitorIDs.size() < SBPF::MAX_MONITORS_READ && packet.MakeInternalBufferPacket())
            {
                // The sender's id goes in front so that the answer finds its way back: 12, 5 from
                // monitor 7 leaves as 7, 12, 5. RelayDeviceFilePacketToMonitor takes the 7 off
                // again on the return way.
                packet.m_vMonitorIDs.insert(packet.m_vMonitorIDs.begin(), own);
                if (packet.CreatePacketFromItems())
                    target->SendPacketForget(&packet, false);
            }
            // A packet for a known device ends here even if it could not be passed on; it is
            // neither logged nor counted as refused.
            return;
        }
    }
    UploadAgents()->CountRefusedRequest();
    if (LoggerTakes(IBaseLogger::SEV_WARNING))
    {
        CXMLLogMessage record(L"Failed to find matching upload agent");
        record.AddParameter(L"Packet-Type", type);
        record.AddParameter(L"Token", packet.m_uiTransferID);
        context->AppendMinimalConnectionParameters(record);
        record.Send(m_hub.GetLogger(), IBaseLogger::SEV_WARNING);
    }
}

// ---- Download agents' answers and received blocks ----

bool CFileTransfers::SendFileBlocksReceivedPacket(SBinaryPacketFields* packet, CMessagingConnnectionContext* connection,
                                                  EStorageHostType hostType)
{
    if (!packet)
        return false;
    // Declared outside the branches because the connection found under it is used until the send
    // at the end.
    CStickyScope scope;
    CMessagingConnnectionContext* target = connection;
    // A given connection is used as it is; the host type matters only when the target has to be
    // looked up.
    if (!target)
    {
        if (hostType == ESHT_DEVICE && m_hub.GetCaptureDeviceChannelsMap())
        {
            CStickyScope deviceScope;
            CCaptureDeviceChannel* channel =
                m_hub.GetCaptureDeviceChannelsMap()->FindDevice(static_cast<int>(packet->m_uiDeviceID), deviceScope);
            if (channel)
                target = channel->GetMostAvailableContext(scope);
        }
        else if (hostType == ESHT_NODE)
        {
            // For a node the device field holds the index of the connection. It is cleared before
            // the packet is built, because a receiver such as HandleFileBlocksReceivedPacket takes
            // a device id other than 0 as a reason to relay.
            target = m_hub.GetContextByIndex(static_cast<int>(packet->m_uiDeviceID), scope);
            packet->m_uiDeviceID = 0;
        }
    }
    if (!target || !packet->CreatePacketFromItems())
        return false;
    return target->SendPacketForget(packet, false);
}

// Runs on the storage scheduler with a packet that HandleDownloadPacket kept by setting release to
// false. The packet is returned here in either case; during shutdown only the saving is left out.
void CFileTransfers::TimeToSaveDownloadedBlock(IScheduler*, void* context, int, bool&)
{
    SBinaryPacketFields* packet = static_cast<SBinaryPacketFields*>(context);
    if (!m_hub.IsShuttingDown())
        SaveDownloadedBlock(*packet);
    packet->ReturnPacket();
}

// The counterpart for a task that is not carried out: the block is dropped, but its packet must
// still be returned, as nobody else does so.
void CFileTransfers::AbortSaveDownloadedBlock(IScheduler*, void* context, int)
{
    static_cast<SBinaryPacketFields*>(context)->ReturnPacket();
}

// Looks the agent up anew by its token, because the download may have ended while the block waited
// in the queue; such a late block is dropped without being counted.
void CFileTransfers::SaveDownloadedBlock(SBinaryPacketFields& packet)
{
    if (!DownloadAgents())
        return;
    // Filled while the agent is held and acted on after the inner block, so that the agent is let
    // go before it is closed.
    bool done = false;
    int token = static_cast<int>(packet.m_uiTransferID);
    {
        CLockScope scope;
        if (CFileDownloadAgent* agent = DownloadAgents()->GetDownloadAgent(token, scope))
        {
            if (!agent->HandleDownloadedBlock(packet.m_ullBlockOffset, packet.m_iPayloadLength, packet.m_pPayloadPtr))
                DownloadAgents()->CountRefusedBlock();
            done = agent->IsComplete();
        }
    }
    if (done)
    {
        DownloadAgents()->CloseDownloadAgent(token, EFTER_COMPLETE);
        // A finished download has added to the stored files, so the recorders get the chance to
        // remove old ones.
        if (CMediaRecordersCollection* recorders = m_hub.GetMediaRecordersCollection())
            recorders->RemoveOldFilesIfNeeded();
    }
}

// ---- Data blocks and transfer ends of downloads ----

bool CFileTransfers::RefuseDownloadPacket(CMessagingConnnectionContext* context, const SBinaryPacketFields& packet,
                                          const wchar_t* text, IBaseLogger::Severity severity)
{
    // Counted even when no text is given or the logger does not take the severity.
    if (DownloadAgents())
        DownloadAgents()->CountRefusedBlock();
    if (text && LoggerTakes(severity))
    {
        CXMLLogMessage record(text);
        record.AddParameter(L"Packet-Type", static_cast<int>(packet.m_bptPacketType));
        record.AddParameter(L"Token", packet.m_uiTransferID);
        if (context)
            context->AppendMinimalConnectionParameters(record);
        record.Send(m_hub.GetLogger(), severity);
    }
    return false;
}

void CFileTransfers::SetFileTransferLimits(int uploadsPerConnection, int uploads, int downloadsPerConnection,
                                           int downloads)
{
    // Each side is set only if its collection exists. The parameters name the limit per connection
    // before the total, the reverse of the order of the calls.
    if (UploadAgents())
    {
        UploadAgents()->SetMaxAgents(uploads);
        UploadAgents()->SetMaxAgentsPerConnection(uploadsPerConnection);
    }
    if (DownloadAgents())
    {
        DownloadAgents()->SetMaxAgents(downloads);
        DownloadAgents()->SetMaxAgentsPerConnection(downloadsPerConnection);
    }
}

// Passes a device's packet one step down its monitor chain. On an early return release is left as
// the caller set it; only the final send is handed the flag.
void CFileTransfers::RelayDeviceFilePacketToMonitor(SBinaryPacketFields& packet, bool& release)
{
    CFunctionSwitch fs("MPM::RDFPTM");
    if (packet.m_vMonitorIDs.empty())
        return;
    // Failures are logged for data blocks only; the other packet types are dropped silently.
    const bool block = packet.m_bptPacketType == SBPF::BPT_DEVICE_FILE_BLOCK;
    // The front id names the channel on this server and is removed, so that the next receiver
    // finds its own id first: 7, 12, 5 goes to channel 7 as 12, 5.
    unsigned int identifier = packet.m_vMonitorIDs.front();
    packet.m_vMonitorIDs.erase(packet.m_vMonitorIDs.begin());
    CStickyScope channelScope;
    CMonitorChannel* channel = m_hub.FindMonitorChannel(identifier, channelScope);
    if (!channel)
    {
        if (block && LoggerTakes(IBaseLogger::SEV_WARNING))
        {
            CXMLLogMessage record(L"Failed to find monitor channel for device file block");
            record.AddParameter(L"Monitor-ID", identifier);
            record.Send(m_hub.GetLogger(), IBaseLogger::SEV_WARNING);
        }
        return;
    }
    // The packet is built again because its chain has changed; without this the bytes sent would
    // still carry the old one.
    if (!packet.CreatePacketFromItems())
    {
        if (block && LoggerTakes(IBaseLogger::SEV_ERROR))
            CXMLLogMessage::SendText(m_hub.GetLogger(), IBaseLogger::SEV_ERROR,
                                     L"Failed to create packet for device file block!");
        return;
    }
    m_hub.SendOnceToMonitor(channel, packet, release);
}

// Matches a packet to its download agent, checks it and lets the agent take it, either directly or
// through the storage scheduler. The end of a download is only noted while the agent is held and
// carried out after the inner block. The packet stays with the caller unless release is set to
// false.
void CFileTransfers::HandleDownloadPacket(CMessagingConnnectionContext* context, SBinaryPacketFields& packet,
                                          bool& release)
{
    CFunctionSwitch fs("MPM::HDP");
    if (!DownloadAgents() || !context)
        return;
    int type = packet.m_bptPacketType;
    int token = static_cast<int>(packet.m_uiTransferID);
    // Both kinds of sender use the error type, so only a device id other than 0 makes it a
    // device's packet; with 0 it is matched like a node's.
    bool device = type == SBPF::BPT_DEVICE_FILE_BLOCK || type == SBPF::BPT_DEVICE_BLOCKS_SENT ||
                  (type == SBPF::BPT_FILE_TRANSFER_ERROR && packet.m_uiDeviceID != 0);
    bool block = type == SBPF::BPT_NODE_FILE_BLOCK || type == SBPF::BPT_DEVICE_FILE_BLOCK;
    bool done = false;
    EFileTransferEndReason end = EFTER_UNKNOWN;
    {
        CLockScope scope;
        CFileDownloadAgent* agent = DownloadAgents()->GetDownloadAgent(token, scope);
        // A node's packets belong to the agent bound to this connection; a device's to the
        // agent of that device (and of this connection when it has one).
        bool matches = agent && (device ? agent->GetDeviceID() > 0 &&
                                              static_cast<unsigned int>(agent->GetDeviceID()) == packet.m_uiDeviceID &&
                                              (!agent->GetConnectionContext() || agent->IsBoundTo(context))
                                        : agent->IsBoundTo(context));
        // A token alone is not enough: a packet of device 6 with the token of an agent for device
        // 5 is refused. The agent's id is tested to be positive before its cast, since -1 would
        // equal the packet id 4294967295.
        if (!matches)
        {
            RefuseDownloadPacket(context, packet, L"Failed to find matching download agent", IBaseLogger::SEV_WARNING);
            return;
        }
        if (block)
        {
            // Stays 0 for a block without payload, so such a block has to announce a CRC of 0 to
            // pass.
            unsigned int crc = 0;
            if (packet.m_iPayloadLength > 0 && packet.m_pPayloadPtr)
                crc = static_cast<unsigned int>(crc32(0L, static_cast<const Bytef*>(packet.m_pPayloadPtr),
                                                      static_cast<uInt>(packet.m_iPayloadLength)));
            // Checked before the announced size is looked at and before the block is queued, so
            // that a damaged block neither fixes the file size nor reaches the file.
            if (crc != packet.m_uiBlockCRC)
            {
                RefuseDownloadPacket(context, packet,
                                     type == SBPF::BPT_NODE_FILE_BLOCK
                                         ? L"CRC verification failure for node file block!"
                                         : L"CRC verification failure for device file block!",
                                     IBaseLogger::SEV_ERROR);
                return;
            }
            if (type == SBPF::BPT_DEVICE_FILE_BLOCK)
            {
                // The first announced size holds: a block announcing another one is refused.
                unsigned long long size = packet.m_ullPlaybackValueC;
                if (!agent->IsSizeKnown())
                    agent->SetDownloadSize(size);
                else if (agent->GetDownloadSize() != size)
                {
                    RefuseDownloadPacket(context, packet, L"File size change in device file block refused",
                                         IBaseLogger::SEV_WARNING);
                    return;
                }
            }
            // Tested after the size was taken, since the size alone can complete a file of 0
            // bytes. A block without payload is of use up to this point only, for its announced
            // size.
            if (agent->IsComplete())
                done = true;
            else if (packet.m_iPayloadLength <= 0)
                return;
            else if (m_hub.AreLocalStorageCommandsEnqueued())
            {
                // Written on the storage thread; the packet owns its payload until then.
                IScheduler* storage = m_hub.GetLocalStorageScheduler();
                // The agent is let go before the packet is queued and must not be used from here
                // on; the storage task finds it again by the token.
                scope.Assign(nullptr);
                if (!storage || !packet.MakeInternalBufferPacket())
                    return;
                // Set before the scheduling, because the task may run and return the packet before
                // Schedule comes back. Only if Schedule refuses does the packet go back to the
                // caller.
                release = false;
                if (!storage->Schedule(0,
                                       type == SBPF::BPT_NODE_FILE_BLOCK ? "save downloaded node file packet"
                                                                         : "save downloaded device file packet",
                                       &m_hub.m_stmSaveDownloadedBlockTask, nullptr, nullptr, &packet, 0))
                    release = true;
                return;
            }
            else
            {
                // Without a storage queue the block is written here while the agent is held, with
                // the same steps as in SaveDownloadedBlock.
                if (!agent->HandleDownloadedBlock(packet.m_ullBlockOffset, packet.m_iPayloadLength,
                                                  packet.m_pPayloadPtr))
                    DownloadAgents()->CountRefusedBlock();
                done = agent->IsComplete();
            }
        }
        else if (type == SBPF::BPT_FILE_TRANSFER_ERROR)
            end = EFTER_FILE_NOT_FOUND;
        else
        {
            // Reached by the types that are neither a block nor an error. The agent may still lack
            // blocks after the sender's last one, so the download is closed only if it is
            // complete.
            agent->HandleBlocksSent();
            done = agent->IsComplete();
        }
    }
    // Outside the inner block, so the agent is no longer held when it is closed.
    if (end != EFTER_UNKNOWN)
        DownloadAgents()->CloseDownloadAgent(token, end);
    else if (done)
    {
        DownloadAgents()->CloseDownloadAgent(token, EFTER_COMPLETE);
        if (CMediaRecordersCollection* recorders = m_hub.GetMediaRecordersCollection())
            recorders->RemoveOldFilesIfNeeded();
    }
}

// ---- Fetching a file ----

CFileDownloadsConfiguration* CFileTransfers::GetFileDownloadsConfigurationPtr() const
{
    return DownloadAgents() ? DownloadAgents()->GetConfiguration() : nullptr;
}

// Works in stages: the request is checked, the local file created, an agent made, and the writer
// handed to it. The first refusal skips the later stages and gives 0; otherwise the agent's token
// is the result.
int CFileTransfers::StartFileDownload(const SFileDownloadRequest& request)
{
    CFunctionSwitch fs("MPM::SFD");
    const wchar_t* refusal = nullptr;
    std::wstring root;
    if (!DownloadAgents())
        refusal = L"Download agents are not available";
    else if (!mu::IsValidOneWayRelativeFolder(request.m_wsLocalDirectory))
        refusal = L"Download file invalid relative directory";
    else if (!mu::IsValidNonPathFileName(request.m_wsLocalName))
        refusal = L"Download file invalid file name";
    else if (!m_hub.GetFileTransferCategoryRootDirectory(request.m_eLocalCategory, root) || root.empty())
        refusal = L"Download file category has no root";
    // Whoever asked must be allowed to write the file.
    else if (request.m_pAsking && !m_hub.IsLocalServerFileAccessAllowed(
                                      request.m_pAsking, request.m_eLocalCategory, request.m_wsLocalDirectory,
                                      request.m_wsLocalName, L"VUZ Upload", EDF_UNDEFINED, EDAL_LEVEL_ACTIVE))
        refusal = L"File access for download was not allowed at server side";
    else if (request.m_iDeviceID <= 0 && !request.m_pSource)
        refusal = L"Download without a source";
    // Owned by this method until the agent adopts it; the pointer is then set to null, which keeps
    // the clean-up below away from it.
    CDownloadedFileWriter* writer = nullptr;
    if (!refusal)
    {
        writer = new CDownloadedFileWriter();
        // The file is created before the agent, so a file that cannot be created takes no place
        // among the bounded agents.
        if (!writer->Create(mu::WideStringToNarrow(root), mu::WideStringToNarrow(request.m_wsLocalDirectory),
                            mu::WideStringToNarrow(request.m_wsLocalName)))
            refusal = L"Download file creation failure";
    }
    int token = 0;
    if (!refusal)
    {
        CLockScope scope;
        CFileDownloadAgent* agent = DownloadAgents()->CreateDownloadAgent(request.m_pSource, scope);
        if (!agent)
            refusal = L"Download agent creation failure";
        else
        {
            token = agent->GetToken();
            agent->SetDownloadRequestParams(request.m_eRemoteCategory, request.m_wsRemoteDirectory,
                                            request.m_wsRemoteName, 0);
            if (request.m_bSizeKnown)
            {
                // Both need the size: the agent to tell when the download is complete, the writer
                // for the file it expects.
                agent->SetDownloadSize(request.m_ullSize);
                writer->SetExpectedSize(request.m_ullSize);
            }
            agent->SetDeviceID(request.m_iDeviceID);
            agent->SetHostType(request.m_eHostType);
            // One object serves as writer and as progress handler, and the agent adopts it once,
            // so that it is freed with the agent.
            agent->SetWriter(writer);
            agent->SetProgressHandler(writer);
            agent->AdoptOwned(writer);
            writer = nullptr;
            // A known size of 0 already completes the download, so there is nothing to ask the
            // source for.
            if (!agent->IsComplete())
                agent->StartDownload();
        }
    }
    // Not null only if the file or the agent could not be created. The writer is abandoned before
    // it is deleted, so that the unfinished file is given up rather than completed.
    if (writer)
        writer->Abandon();
    delete writer;
    if (refusal)
    {
        if (LoggerTakes(IBaseLogger::SEV_WARNING))
        {
            CXMLLogMessage record(refusal);
            record.AddParameter(L"Directory", request.m_wsLocalDirectory.c_str());
            record.AddParameter(L"Filename", request.m_wsLocalName.c_str());
            if (request.m_pAsking)
                request.m_pAsking->AppendMinimalConnectionParameters(record);
            record.Send(m_hub.GetLogger(), IBaseLogger::SEV_WARNING);
        }
        return 0;
    }
    // A file of size 0 is complete at once.
    bool done = false;
    {
        // The agent was let go above, so it is looked up again; if it has been closed in the
        // meantime, nothing is left to do here.
        CLockScope scope;
        if (CFileDownloadAgent* agent = DownloadAgents()->GetDownloadAgent(token, scope))
            done = agent->IsComplete();
    }
    if (done)
        DownloadAgents()->CloseDownloadAgent(token, EFTER_COMPLETE);
    // Also returned for a file that was complete at once, whose agent is closed by now; a token
    // other than 0 therefore does not prove that a transfer is still running.
    return token;
}

// ---- Fetching a recording ----

CMediaDownloadAgent* CFileTransfers::CreateMediaDownloadAgent()
{
    // Gives null unless both the recorder configuration and the download collection exist, as the
    // agent is built on the two. Each successful call makes a new agent.
    CMediaRecorderConfiguration* configuration = m_hub.GetLocalRecorderConfigPtr();
    if (!DownloadAgents() || !configuration)
        return nullptr;
    return new CMediaDownloadAgent(&m_hub, configuration, DownloadAgents());
}

// ---- Progress page ----

bool CFileTransfers::SendTransferProgess(CMessagingConnnectionContext* connection, const std::string& query,
                                         bool withBody)
{
    if (!connection)
        return false;
    CURLParamsMap parameters;
    if (!query.empty())
        parameters.FromBuffer(query.c_str(), static_cast<int>(query.size()));
    std::string text;
    // 0 stands for no id: a missing parameter leaves it, and atoi gives it for text that does not
    // start with a number.
    int id = 0;
    if (parameters.GetParam("context_id", text))
        id = std::atoi(text.c_str());
    int percent = 0;
    bool known =
        id != 0 && m_hub.GetConnectionsSet() && m_hub.GetConnectionsSet()->GetHTTPDownloadProgress(id, percent);
    // The page asks the browser to load it again every 2 seconds. For an unknown id it is sent
    // with an empty body rather than as an error, and goes on refreshing.
    std::string page = "<html><head><meta http-equiv='refresh' content='2'></head><body>";
    if (known)
    {
        char done[32];
        // The doubled sign prints one percent sign, so 42 becomes "42% Done". Even the longest
        // int, with its minus sign, fits well into the 32 characters.
        std::snprintf(done, sizeof(done), "%d%% Done", percent);
        page += done;
    }
    page += "</body></html>";
    return connection->SendHTTPContent("text/html", false, page.data(), static_cast<int>(page.size()), withBody);
}
