/*
 * Receives one file as blocks that may come out of order, and keeps requesting what is missing.
 * StartDownload schedules the activity check and sends the first request; HandleDownloadedBlock
 * merges each accepted block into a map of received ranges, passes new data to the writer and
 * queues an acknowledgement. HandleBlocksSent and the activity check ask for the next gap. Both
 * scheduled tasks hold a reference to the agent and take its lock themselves, while the other
 * steps that use LockedAddRef or LockedRelease rely on the caller's lock. Close detaches the
 * writer and the progress handler and reports the end once.
 */
#include "Storage/FileDownloadAgent.h"

#include "Connections/MessagingConnnectionContext.h"
#include "Data/XMLLogMessage.h"
#include "Runtime/FileInterfaces.h"
#include "Runtime/LoggerInterfaces.h"
#include "Runtime/Scheduler.h"
#include "Storage/IFileDownloadManagement.h"
#include "Wire/BinaryPacketFields.h"
#include "Wire/CaptureDeviceCommand.h"
#include "Wire/MaintenanceMessage.h"

namespace
{

const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;
typedef SBinaryPacketFields SBPF;

// Drops a task's reference of a locked agent and unlocks it when it survives.
void UnlockRelease(CFileDownloadAgent* agent)
{
    if (agent->LockedRelease() > 0)
        agent->Unlock();
}

} // namespace

// ---- Received ranges ----

bool CDownloadedOffsetsMap::IsDownloadDone(unsigned long long start, unsigned long long size) const
{
    // The map holds a start and an end entry for each separate range, so a finished download is a
    // single pair: start 0 and size 3000 give a start entry at 0 and an end entry at 3000. More
    // entries mean that a gap remains.
    if (this->size() != 2)
        return false;
    auto first = begin();
    auto second = std::next(first);
    return first->first == start && first->second == DBOT_START && second->first == start + size &&
           second->second == DBOT_END;
}

// ---- Agent ----

CFileDownloadAgent::CFileDownloadAgent()
    : m_pmpmHub(nullptr), m_pContext(nullptr), m_pWriter(nullptr), m_pProgress(nullptr), m_pRequestPacket(nullptr),
      m_pAckPacket(nullptr), m_pisSending(nullptr), m_pxlLogger(nullptr),
      m_stmAckTask(this, &CFileDownloadAgent::TimeToAckBlocks, &CFileDownloadAgent::AbortTask),
      m_stmActivityTask(this, &CFileDownloadAgent::ActivityCheckTimeArrived, &CFileDownloadAgent::AbortTask),
      m_eCategory(EFTC_UNDEFINED), m_iMode(0), m_eHostType(ESHT_UNDEFINED), m_eEndReason(EFTER_UNKNOWN), m_iToken(0),
      m_iDeviceID(0), m_iPendingAcks(0), m_iIdleCounter(0), m_ullStartOffset(0), m_ullSize(0),
      m_ullBytesReceived(0), m_vAckOffsets(), m_ullActivityPeriod(DATAGRAM_PERIOD_US), m_bDone(false),
      m_bActive(false), m_bSizeKnown(false), m_bRequestByPacket(false), m_bNoAckScheduled(true),
      m_bStreamConnection(false), m_bActivityScheduled(false), m_bEndReported(false), m_pOwned(nullptr),
      m_pfnDeleteOwned(nullptr)
{
}

CFileDownloadAgent::~CFileDownloadAgent()
{
    // Every scheduled task held a reference: none is queued any more.
    if (m_pisSending)
        m_pisSending->Release();
    delete m_pRequestPacket;
    delete m_pAckPacket;
    if (m_pOwned && m_pfnDeleteOwned)
        m_pfnDeleteOwned(m_pOwned);
    if (m_pContext)
        m_pContext->Release();
    if (m_pxlLogger)
        m_pxlLogger->Release();
}

bool CFileDownloadAgent::LoggerTakes(int severity) const
{
    return m_pxlLogger && severity >= m_pxlLogger->GetLowestLoggerServerity();
}

void CFileDownloadAgent::SetProtocol(IFileDownloadManagement* hub)
{
    IScheduler* sending = hub ? hub->GetSendingScheduler() : nullptr;
    // The new scheduler is referenced before the old one is released, so setting the same one
    // again cannot drop its last reference in between. SetConnection and SetXMLLogger keep the
    // same order. The hub itself is stored without a reference.
    if (sending)
        sending->AddRef();
    if (m_pisSending)
        m_pisSending->Release();
    m_pmpmHub = hub;
    m_pisSending = sending;
}

void CFileDownloadAgent::SetConnection(CMessagingConnnectionContext* context)
{
    if (context)
        context->AddRef();
    if (m_pContext)
        m_pContext->Release();
    m_pContext = context;
}

void CFileDownloadAgent::SetXMLLogger(IXMLLogger* logger)
{
    if (logger)
        logger->AddRef();
    if (m_pxlLogger)
        m_pxlLogger->Release();
    m_pxlLogger = logger;
}

void CFileDownloadAgent::SetDownloadRequestParams(EFileTransferCategory category, const std::wstring& directory,
                                                  const std::wstring& name, unsigned long long startOffset)
{
    m_eCategory = category;
    m_wsDirectory = directory;
    m_wsName = name;
    m_ullStartOffset = startOffset;
}

void CFileDownloadAgent::SetDownloadSize(unsigned long long size)
{
    m_ullSize = size;
    m_bSizeKnown = true;
    // Nothing to receive: done at once.
    if (size == 0)
        m_bDone = true;
    else
        m_bDone = m_mReceived.IsDownloadDone(m_ullStartOffset, size);
}

std::wstring CFileDownloadAgent::GetPath() const
{
    if (m_wsDirectory.empty())
        return m_wsName;
    return m_wsDirectory + L"/" + m_wsName;
}

std::string CFileDownloadAgent::GetRemoteAddress()
{
    std::string address;
    if (m_pContext)
        m_pContext->GetAnyRemoteAddress(address);
    return address;
}

double CFileDownloadAgent::GetPortionDone() const
{
    // Also covers a size that is not known yet, which would otherwise divide by zero.
    if (m_ullSize == 0)
        return 0;
    double portion = static_cast<double>(m_ullBytesReceived) / static_cast<double>(m_ullSize);
    return portion > 1 ? 1 : portion;
}

// ---- Start and requests ----

bool CFileDownloadAgent::StartDownload()
{
    m_bActive = true;
    m_ullActivityPeriod = DATAGRAM_PERIOD_US;
    m_bStreamConnection = false;
    if (m_pContext)
    {
        CStickyScope scope;
        // A connection without a packets sender is treated like a stream. Without any connection,
        // as for a device's file, the datagram period stays.
        if (m_pContext->HasStreamTransport() || !m_pContext->GetPacketsSender(scope))
        {
            m_bStreamConnection = true;
            m_ullActivityPeriod = STREAM_PERIOD_US;
        }
    }
    ScheduleActivityCheck();
    RequestAllSequences();
    return true;
}

void CFileDownloadAgent::ScheduleActivityCheck()
{
    if (!m_pisSending)
        return;
    // An aborted check drops its own reference.
    m_pisSending->RemoveTask(&m_stmActivityTask, nullptr);
    // The reference is taken before scheduling, since the task may run and drop it at any time
    // afterwards. If scheduling fails, no task will drop it, so it is given back here.
    LockedAddRef();
    m_bActivityScheduled = true;
    if (!m_pisSending->Schedule(static_cast<long long>(m_ullActivityPeriod), "download activity check",
                                &m_stmActivityTask, nullptr, nullptr, nullptr, 0))
    {
        m_bActivityScheduled = false;
        LockedRelease();
    }
}

// Asks for the first missing range only, and returns 1 when that request was sent, else 0. Later
// gaps follow in later calls, after HandleBlocksSent or an idle period. With nothing received, the
// whole range is requested, or a fixed placeholder size while the real one is unknown.
int CFileDownloadAgent::RequestAllSequences()
{
    if (m_mReceived.empty())
        return RequestSequence(m_ullStartOffset, m_bSizeKnown && m_ullSize > 0 ? m_ullSize : UNKNOWN_SIZE_REQUEST) ? 1
                                                                                                                  : 0;
    unsigned long long cursor = m_ullStartOffset;
    // With size 5000 from 0 and ranges 0-1000 and 2000-3000 received, the cursor moves to 1000,
    // meets the start at 2000 and requests 1000 bytes at 1000. Once that gap is filled, the cursor
    // ends at 3000 and the tail of 2000 bytes is requested below.
    for (const auto& entry : m_mReceived)
    {
        if (entry.second == DBOT_END)
            cursor = entry.first;
        else if (entry.first > cursor)
            return RequestSequence(cursor, entry.first - cursor) ? 1 : 0;
    }
    if (m_ullSize > 0 && cursor < m_ullStartOffset + m_ullSize)
        return RequestSequence(cursor, m_ullStartOffset + m_ullSize - cursor) ? 1 : 0;
    return 0;
}

// Fills in the common fields of a packet that is created on first use and then reused until the
// destructor. Requests and acknowledgements have separate packets because an acknowledgement is
// sent without the lock, and a request may be built at that moment.
SBinaryPacketFields* CFileDownloadAgent::OwnedPacket(SBinaryPacketFields*& packet, int type)
{
    if (!packet)
        packet = new SBinaryPacketFields();
    packet->m_bptPacketType = static_cast<SBPF::EBinaryPacketType>(type);
    packet->m_uiTransferID = static_cast<unsigned int>(m_iToken);
    packet->m_uiDeviceID = static_cast<unsigned int>(m_iDeviceID);
    packet->m_vMonitorIDs.clear();
    packet->m_pullBlockOffsets = nullptr;
    packet->m_iArrayCount = 0;
    return packet;
}

// Picks one of three routes: a packet once the sender has reported its blocks as sent, a
// maintenance message over the connection when there is no device, or else a command to the device
// through the hub. The last route returns true without knowing whether the command arrived.
bool CFileDownloadAgent::RequestSequence(unsigned long long offset, unsigned long long size)
{
    if (LoggerTakes(IBaseLogger::SEV_STATUS))
    {
        CXMLLogMessage record(L"Requesting file chunk");
        record.AddParameter(L"Name", m_wsName.c_str());
        record.AddParameter(L"Offset", offset);
        record.AddParameter(L"Size", size);
        record.Send(m_pxlLogger, IBaseLogger::SEV_STATUS);
    }
    if (!m_pmpmHub)
        return false;
    if (m_bRequestByPacket)
    {
        SBinaryPacketFields* packet = OwnedPacket(m_pRequestPacket, SBPF::BPT_REQUEST_SEQUENCE);
        packet->m_ullBlockOffset = offset;
        // This field carries the size of the requested range here, not an offset.
        packet->m_ullLastBlockOffset = size;
        return m_pmpmHub->SendFileBlocksReceivedPacket(packet, m_pContext, m_eHostType);
    }
    if (m_iDeviceID <= 0)
    {
        if (!m_pContext)
            return false;
        SMaintenanceMessage message;
        message.m_emtType = SMaintenanceMessage::MMT_REQUEST_FILE_CONTENT;
        message.m_eftcFileTransferCategory = m_eCategory;
        message.m_iReceiveToken = m_iToken;
        message.m_wsDirectory = m_wsDirectory;
        message.m_wsFileName = m_wsName;
        message.m_iOffset = static_cast<int>(static_cast<unsigned int>(offset & 0xFFFFFFFFULL));
        message.m_iSize = static_cast<int>(static_cast<unsigned int>(size & 0xFFFFFFFFULL));
        return m_pContext->SendMessage(message, 0);
    }
    SCaptureDeviceCommand command;
    command.m_ectType = SCaptureDeviceCommand::CT_REQUEST_FILE_CONTENT;
    command.m_iDeviceID = m_iDeviceID;
    command.SetMachineRoleByStorageHostType(m_eHostType);
    command.m_eftcStorageSource = m_eCategory;
    command.m_iReceiveToken = m_iToken;
    command.m_wsMonitorsChain = L"0";
    command.m_wsDirectory = m_wsDirectory;
    command.m_wsName = m_wsName;
    command.m_llPosition = static_cast<long long>(offset);
    command.m_llSize = static_cast<long long>(size);
    m_pmpmHub->SendCommandToDevice(command, false);
    return true;
}

// ---- Blocks ----

bool CFileDownloadAgent::HandleDownloadedBlock(unsigned long long offset, int length, const void* data)
{
    // Outside the wanted range, empty, or before the size is known: ignored.
    if (!m_bActive || !m_bSizeKnown || m_ullSize == 0 || length <= 0 || !data || offset < m_ullStartOffset)
        return false;
    unsigned long long end = offset + static_cast<unsigned long long>(length);
    // The first test catches an end that wrapped around in the unsigned addition. The wanted range
    // runs from the start offset for m_ullSize bytes, so the size does not include what lies
    // before the start offset.
    if (end < offset || end > m_ullStartOffset + m_ullSize)
        return false;
    // Repeated blocks count as activity too, so the activity check does not repeat the request
    // while the peer is still sending.
    m_iIdleCounter = 0;
    m_psTraffic.Count(length);
    bool write = false;
    // Finds the first range border at or after the block's offset; its kind tells where the block
    // lies. A start entry there means the offset is in a gap or begins a known range, an end entry
    // means it is inside a range or touches its end, and no entry means it lies beyond everything
    // received.
    auto found = m_mReceived.lower_bound(offset);
    if (found == m_mReceived.end())
    {
        m_mReceived.Insert(offset, DBOT_START);
        m_mReceived.Insert(end, DBOT_END);
        write = true;
    }
    else if (found->second == DBOT_START)
    {
        // A start before the block's end means the block repeats or overlaps a known range;
        // neither branch takes it and nothing is written.
        if (found->first > end)
        {
            m_mReceived.Insert(offset, DBOT_START);
            m_mReceived.Insert(end, DBOT_END);
            write = true;
        }
        else if (found->first == end)
        {
            // The block ends where the next range starts, so that range grows downwards: with
            // 2000-3000 received, a block 1000-2000 moves the start entry to 1000.
            m_mReceived.erase(found);
            m_mReceived.Insert(offset, DBOT_START);
            write = true;
        }
    }
    else if (found->first == offset)
    {
        // An end entry at the offset: the range before grows.
        auto next = std::next(found);
        if (next == m_mReceived.end() || next->first > end)
        {
            m_mReceived.erase(found);
            m_mReceived.Insert(end, DBOT_END);
            write = true;
        }
        else if (next->first == end)
        {
            // The block closes the gap exactly. With 0-1000 and 2000-3000 received, the block
            // 1000-2000 removes the borders at 1000 and 2000 and leaves the single range 0-3000.
            m_mReceived.erase(next);
            m_mReceived.erase(found);
            write = true;
        }
    }
    if (write && WriteReceived(offset, length, data))
    {
        m_bDone = m_mReceived.IsDownloadDone(m_ullStartOffset, m_ullSize);
        // A done agent is closed by its caller through the collection, without this lock.
        if (m_pProgress)
            m_pProgress->HandleTransportProgress(m_wsName.c_str(), m_ullBytesReceived, m_ullSize,
                                                 m_psTraffic.m_iLastPeriodBytes);
    }
    // Blocks that were not written are acknowledged as well: a repeated block may mean that the
    // earlier acknowledgement was lost.
    AcknowledgeBlock(offset);
    return true;
}

bool CFileDownloadAgent::WriteReceived(unsigned long long offset, int length, const void* data)
{
    m_ullBytesReceived += static_cast<unsigned long long>(length);
    // The local file begins at the start offset: with a start of 4096, a block at 5120 goes to
    // position 1024.
    return m_pWriter &&
           m_pWriter->WriteBlock(offset - m_ullStartOffset, static_cast<unsigned int>(length), data);
}

void CFileDownloadAgent::HandleBlocksSent()
{
    // From here on, gaps are requested by packet, until an idle period switches back to the
    // message or command.
    m_bRequestByPacket = true;
    m_iIdleCounter = 0;
    // A done agent is closed by its caller through the collection.
    if (!m_bDone)
        RequestAllSequences();
}

// ---- Acknowledgements ----

bool CFileDownloadAgent::AcknowledgeBlock(unsigned long long offset)
{
    // With the array full, the offset is dropped and this block goes unacknowledged.
    if (m_iPendingAcks >= MAX_PENDING_ACKS)
        return false;
    m_vAckOffsets[m_iPendingAcks++] = offset;
    // At most one acknowledgement task is queued or running. It collects the offsets that arrive
    // before it takes the lock, so several blocks can share one packet.
    if (m_bNoAckScheduled && m_pisSending)
    {
        m_bNoAckScheduled = false;
        LockedAddRef();
        if (!m_pisSending->Schedule(0, "acknowledge downloaded block", &m_stmAckTask, nullptr, nullptr, nullptr, 0))
        {
            m_bNoAckScheduled = true;
            LockedRelease();
        }
    }
    return true;
}

void CFileDownloadAgent::TimeToAckBlocks(IScheduler*, void*, int, bool& reschedule)
{
    Lock(WAIT_FOREVER);
    int count = m_iPendingAcks;
    bool sent = false;
    if (count > 0 && m_pmpmHub)
    {
        SBinaryPacketFields* packet =
            OwnedPacket(m_pAckPacket, count == 1 ? SBPF::BPT_BLOCK_RECEIVED : SBPF::BPT_BLOCKS_RECEIVED);
        if (count == 1)
            packet->m_ullBlockOffset = m_vAckOffsets[0];
        else
        {
            packet->m_iArrayCount = count;
            packet->m_pullBlockOffsets = m_vAckOffsets;
        }
        IFileDownloadManagement* hub = m_pmpmHub;
        CMessagingConnnectionContext* context = m_pContext;
        EStorageHostType host = m_eHostType;
        // Blocks that arrive meanwhile append after the offsets being sent.
        Unlock();
        sent = hub->SendFileBlocksReceivedPacket(packet, context, host);
        Lock(WAIT_FOREVER);
        // The packet pointed into the agent's own array, which changes from here on, so the
        // pointer is not left behind.
        packet->m_pullBlockOffsets = nullptr;
        packet->m_iArrayCount = 0;
    }
    if (sent)
    {
        int left = m_iPendingAcks - count;
        // With 3 offsets sent and 2 added meanwhile, the entries at 3 and 4 move to 0 and 1 and go
        // out in the next run.
        for (int i = 0; i < left; ++i)
            m_vAckOffsets[i] = m_vAckOffsets[count + i];
        m_iPendingAcks = left;
        if (left > 0)
        {
            // Runs again at once, keeping its reference.
            reschedule = true;
            Unlock();
            return;
        }
    }
    else if (count > 0 && !m_pmpmHub)
        m_iPendingAcks = 0;
    // After a failed send the offsets stay in the array, and the next block that is queued
    // schedules the task again and sends them with its own.
    m_bNoAckScheduled = true;
    UnlockRelease(this);
}

// ---- Activity ----

void CFileDownloadAgent::ActivityCheckTimeArrived(IScheduler*, void*, int, bool& reschedule)
{
    Lock(WAIT_FOREVER);
    if (++m_iIdleCounter < IDLE_CHECKS_TO_REPEAT)
    {
        reschedule = true;
        Unlock();
        return;
    }
    // A finished agent stays active until the line has been idle, so late repeats of its blocks
    // still get their acknowledgements.
    if (m_bDone)
    {
        m_bActive = false;
        m_bActivityScheduled = false;
        UnlockRelease(this);
        return;
    }
    if (m_bActive)
    {
        // Nothing accepted for ten checks: the request goes again as at the start.
        m_iIdleCounter = 0;
        m_bRequestByPacket = false;
        RequestAllSequences();
        reschedule = true;
        Unlock();
        return;
    }
    m_bActivityScheduled = false;
    UnlockRelease(this);
}

void CFileDownloadAgent::AbortTask(IScheduler*, void* , int)
{
    // A removal by the agent's own thread happens under its lock, with a reference of its own.
    if (IsLockedByCurrentThread())
        LockedRelease();
    else
    {
        Lock(WAIT_FOREVER);
        UnlockRelease(this);
    }
}

// ---- End ----

void CFileDownloadAgent::SetEndReason(EFileTransferEndReason reason)
{
    // Once bytes have arrived the file must have existed, so the failure is reported as a read
    // error.
    if (reason == EFTER_FILE_NOT_FOUND && m_ullBytesReceived > 0)
        reason = EFTER_FILE_READ_ERROR;
    m_eEndReason = reason;
}

// Stops the agent and tells the progress handler how the transfer ended. A second call finds the
// end already reported and tells nobody. The caller needs its own reference, because removing the
// check drops one. A queued acknowledgement task is not removed here; its reference keeps the
// agent alive until it has run.
void CFileDownloadAgent::Close()
{
    IFileDownloadProgressInterface* progress;
    EFileTransferEndReason reason;
    Lock(WAIT_FOREVER);
    m_bActive = false;
    // Taken under the lock together with the reason, so that the call after Unlock uses no member
    // of the agent.
    progress = m_bEndReported ? nullptr : m_pProgress;
    m_bEndReported = true;
    m_pProgress = nullptr;
    m_pWriter = nullptr;
    reason = m_eEndReason;
    if (m_pisSending && m_bActivityScheduled)
    {
        // The aborted check drops its reference; the caller's keeps the agent.
        m_bActivityScheduled = false;
        m_pisSending->RemoveTask(&m_stmActivityTask, nullptr);
    }
    Unlock();
    // The handler is told without the agent's lock.
    if (progress)
        progress->HandleTransferEnd(reason);
}
