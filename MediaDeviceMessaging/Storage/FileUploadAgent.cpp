/*
 * Sends a stored file, or a range of it, either as acknowledged binary packets or as an HTTP reply
 * body. Open, SetUploadLimits and StartUpload run in that order; StartUpload queues a read task on
 * the storage scheduler, which moves at most one block per run and repeats while blocks go out.
 * Packets stay in a send window until acknowledged, while HTTP chunks go straight to the
 * connection. When nothing more can go out, the agent waits, and an acknowledgement or a drained
 * output queue restarts reading. Queued tasks and running sends hold references that their
 * completion or abort drops.
 */
#include "Storage/FileUploadAgent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Connections/MessagingConnnectionContext.h"
#include "Data/XMLLogMessage.h"
#include "Registry/MediaRecorderConfiguration.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/ContentTypes.h"
#include "Runtime/FolderPaths.h"
#include "Runtime/LoggerInterfaces.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/Scheduler.h"
#include "Storage/IFileUploadManagement.h"

namespace
{

const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;
typedef SBinaryPacketFields SBPF;

// Drops a task's reference of a locked agent and unlocks it when it survives.
void UnlockRelease(CFileUploadAgent* agent)
{
    // A count of 0 means the agent is gone, lock included, so it must not be touched after this.
    if (agent->LockedRelease() > 0)
        agent->Unlock();
}

// Drops a reference from a completion or an abort: the agent's own thread may hold its lock
// already (it removes its tasks while locked, and then holds a reference of its own too).
void ReleaseFromCallback(CFileUploadAgent* agent)
{
    if (agent->IsLockedByCurrentThread())
        agent->LockedRelease();
    else
    {
        agent->Lock(WAIT_FOREVER);
        UnlockRelease(agent);
    }
}

} // namespace

const wchar_t* const CFileUploadAgent::s_vszStatusTexts[4] = {L"Undefined", L"Idle", L"Sending Blocks",
                                                              L"Waiting for Ack"};
const char* const CFileUploadAgent::s_vszStatusNarrowTexts[4] = {"Undefined", "Idle", "Sending Blocks",
                                                                 "Waiting for Ack"};

// ---- Send block ----

SUploadFileBlock::SUploadFileBlock()
    : m_bInUse(false), m_bResend(false), m_bSending(false), m_iIndex(0), m_iNext(-1), m_iPrevious(-1), m_uiSize(0), m_ullOffset(0),
      m_pPacket(nullptr), m_pAgent(nullptr)
{
}

// Runs when the send of this block's packet ends, well or not. The agent is usually locked here,
// but an abort made by Close arrives on the thread that already holds the lock; then the lock is
// left as it was and just the reference is dropped.
bool SUploadFileBlock::HandleTransportDone(const void* data, int, int result)
{
    CFileUploadAgent* agent = m_pAgent;
    bool held = agent->IsLockedByCurrentThread();
    if (!held)
        agent->Lock(WAIT_FOREVER);
    agent->HandleBlockTransportDone(this, data, result);
    // The send's reference.
    if (held)
        agent->LockedRelease();
    else
        UnlockRelease(agent);
    return true;
}

// ---- Send window ----

CUploadFileBlocks::CUploadFileBlocks(CFileUploadAgent* agent, int allowed)
    : m_iFreeHead(-1), m_iUsedTail(-1), m_iUsedHead(-1), m_iUsedCount(0),
      m_iAllowedCount(allowed < 1 ? 1 : allowed > NUM_BLOCKS ? NUM_BLOCKS : allowed), m_iResendCount(0)
{
    // The index lets a block be linked by number, and the agent pointer lets its completion find
    // the way back. Both stay fixed for the life of the window; Reset does not touch them.
    for (int i = 0; i < NUM_BLOCKS; ++i)
    {
        m_vBlocks[i].m_iIndex = i;
        m_vBlocks[i].m_pAgent = agent;
    }
    Reset();
}

CUploadFileBlocks::~CUploadFileBlocks()
{
    Reset();
}

// Ends the block's hold on its packet. The pointer is cleared first, so a late completion finds no
// packet in the block and is ignored by HandleBlockTransportDone.
void CUploadFileBlocks::GiveBackPacket(SUploadFileBlock* block)
{
    SBinaryPacketFields* packet = block->m_pPacket;
    block->m_pPacket = nullptr;
    block->m_uiSize = 0;
    if (!packet)
        return;
    bool sending;
    {
        // The status is tested and changed under the packet's own lock, the same one SendBlock
        // uses to set it. Were the two steps apart, a send could end between them and the packet
        // would be returned twice or not at all.
        CMutexProtection protection(packet->m_meExclusion, WAIT_FOREVER);
        sending = packet->m_bpsStatus == BPS_SEND_RESERVE;
        // A send still running returns the packet when it completes.
        if (sending)
            packet->m_bpsStatus = BPS_SEND_ONCE;
    }
    if (!sending)
        packet->ReturnPacket();
}

// Empties the window and chains the whole array into the free list: block 0 points to 1, 1 to 2,
// and the last has -1 as its end. Packets are given back first, so a reset with sends still
// running leaves those packets to their completion.
void CUploadFileBlocks::Reset()
{
    for (int i = 0; i < NUM_BLOCKS; ++i)
    {
        SUploadFileBlock& block = m_vBlocks[i];
        GiveBackPacket(&block);
        block.m_bInUse = false;
        block.m_bSending = false;
        block.m_bResend = false;
        block.m_ullOffset = 0;
        block.m_iPrevious = i - 1;
        block.m_iNext = i + 1 < NUM_BLOCKS ? i + 1 : -1;
    }
    m_iFreeHead = 0;
    m_iUsedHead = -1;
    m_iUsedTail = -1;
    m_iUsedCount = 0;
    m_iResendCount = 0;
}

// Takes a block out of the used list. A missing neighbour (-1) means the block was at that end, so
// the head or tail index moves instead. Not for blocks in the free list, since it would alter the
// used list's ends.
void CUploadFileBlocks::Unlink(SUploadFileBlock* block)
{
    if (block->m_iPrevious >= 0)
        m_vBlocks[block->m_iPrevious].m_iNext = block->m_iNext;
    else
        m_iUsedHead = block->m_iNext;
    if (block->m_iNext >= 0)
        m_vBlocks[block->m_iNext].m_iPrevious = block->m_iPrevious;
    else
        m_iUsedTail = block->m_iPrevious;
    block->m_iNext = -1;
    block->m_iPrevious = -1;
}

// The used list runs from the block sent longest ago at the head to the latest at the tail;
// ReleaseBlockByOffset relies on that order to tell which blocks were passed over.
void CUploadFileBlocks::AppendUsed(SUploadFileBlock* block)
{
    block->m_iPrevious = m_iUsedTail;
    block->m_iNext = -1;
    if (m_iUsedTail >= 0)
        m_vBlocks[m_iUsedTail].m_iNext = block->m_iIndex;
    else
        m_iUsedHead = block->m_iIndex;
    m_iUsedTail = block->m_iIndex;
}

// Moves the first free block to the tail of the used list. Returns null when the allowed count is
// in use, even if free blocks remain in the array. The block has no packet yet, so until
// ReadNextBlock fills it FlagForResend ignores it.
SUploadFileBlock* CUploadFileBlocks::GetFreeBlockToSend(unsigned long long offset)
{
    if (m_iFreeHead < 0 || m_iUsedCount >= m_iAllowedCount)
        return nullptr;
    SUploadFileBlock* block = &m_vBlocks[m_iFreeHead];
    m_iFreeHead = block->m_iNext;
    if (m_iFreeHead >= 0)
        m_vBlocks[m_iFreeHead].m_iPrevious = -1;
    block->m_bInUse = true;
    block->m_bResend = false;
    block->m_ullOffset = offset;
    block->m_uiSize = 0;
    AppendUsed(block);
    ++m_iUsedCount;
    return block;
}

// Returns a block to the front of the free list; null or a block not in use is ignored, so a
// second release does no harm to the lists or counters.
void CUploadFileBlocks::ReleaseBlock(SUploadFileBlock* block)
{
    if (!block || !block->m_bInUse)
        return;
    // Unlinking comes before the links are reused for the free list below, as it needs the old
    // neighbours.
    Unlink(block);
    // The resend count must equal the number of flagged blocks, or GetNextBlockToResend would
    // search for a block that is not there.
    if (block->m_bResend)
        --m_iResendCount;
    block->m_bResend = false;
    block->m_bInUse = false;
    block->m_bSending = false;
    GiveBackPacket(block);
    --m_iUsedCount;
    block->m_iNext = m_iFreeHead;
    block->m_iPrevious = -1;
    if (m_iFreeHead >= 0)
        m_vBlocks[m_iFreeHead].m_iPrevious = block->m_iIndex;
    m_iFreeHead = block->m_iIndex;
}

void CUploadFileBlocks::ClearResend(SUploadFileBlock* block)
{
    if (block && block->m_bResend)
    {
        block->m_bResend = false;
        --m_iResendCount;
    }
}

// Marks a block to go out again from its stored packet. Blocks without a packet, already flagged
// or still being sent are left alone: the first has nothing to send, the second would be counted
// twice, and the third would have its packet sent twice at once.
void CUploadFileBlocks::FlagForResend(SUploadFileBlock* block)
{
    if (!block || !block->m_bInUse || block->m_bResend || !block->m_pPacket || block->m_bSending)
        return;
    block->m_bResend = true;
    ++m_iResendCount;
}

// Picks the flagged block nearest the head, the one sent longest ago, and moves it to the tail
// because it is about to become the latest sent. The flag stays set until SendBlock clears it.
SUploadFileBlock* CUploadFileBlocks::GetNextBlockToResend(IXMLLogger* logger)
{
    if (m_iResendCount <= 0)
        return nullptr;
    for (int i = m_iUsedHead; i >= 0; i = m_vBlocks[i].m_iNext)
    {
        SUploadFileBlock* block = &m_vBlocks[i];
        if (!block->m_bResend)
            continue;
        Unlink(block);
        AppendUsed(block);
        return block;
    }
    if (logger && IBaseLogger::SEV_WARNING >= logger->GetLowestLoggerServerity())
    {
        CXMLLogMessage record(L"Failed to find file block to resend");
        record.AddParameter(L"Num-Blocks", m_iResendCount);
        record.Send(logger, IBaseLogger::SEV_WARNING);
    }
    // The count claimed a flagged block but the list has none. Setting it to 0 lets ReadNextBlock
    // go on to new data instead of searching again at each call.
    m_iResendCount = 0;
    return nullptr;
}

// Releases the acknowledged block and flags the older ones it overtook. With blocks 0, 1000 and
// 2000 in the list, an acknowledgement of 2000 flags 0 and 1000 and releases 2000. An offset that
// is not in the window returns false, yet lower offsets passed on the way may still have been
// flagged.
bool CUploadFileBlocks::ReleaseBlockByOffset(unsigned long long offset)
{
    bool flagging = true;
    for (int i = m_iUsedHead; i >= 0; i = m_vBlocks[i].m_iNext)
    {
        SUploadFileBlock* block = &m_vBlocks[i];
        if (block->m_ullOffset == offset)
        {
            ReleaseBlock(block);
            return true;
        }
        if (!flagging)
            continue;
        // A higher offset ahead of the wanted one means the wanted block was sent again later and
        // moved to the tail. With the list 1000, 2000, 0, an acknowledgement of 0 says nothing
        // about 1000 and 2000, so flagging stops while the search goes on.
        if (block->m_ullOffset > offset)
            flagging = false;
        else
            FlagForResend(block);
    }
    return false;
}

// Keeps the blocks that lie wholly inside the asked range, flags them for resend and returns their
// number; the others are released. For offset 1000 and size 2000 the end is 3000: of blocks of
// 1000 bytes at 0, 1000, 2000 and 3000, those at 1000 and 2000 stay. A block still being sent is
// kept and counted but not flagged.
int CUploadFileBlocks::LimitToRange(unsigned long long offset, unsigned long long size)
{
    unsigned long long end = offset + (size & 0xFFFFFFFFULL);
    int kept = 0;
    for (int i = m_iUsedHead; i >= 0;)
    {
        SUploadFileBlock* block = &m_vBlocks[i];
        // The next index is read before the release, which rewrites the block's link to point into
        // the free list.
        i = block->m_iNext;
        if (block->m_ullOffset < offset || block->m_ullOffset + block->m_uiSize > end)
            ReleaseBlock(block);
        else
        {
            FlagForResend(block);
            ++kept;
        }
    }
    return kept;
}

// ---- Agent ----

CFileUploadAgent::CFileUploadAgent()
    : m_iState(ST_IDLE), m_pmpmHub(nullptr), m_pxlLogger(nullptr), m_pContext(nullptr), m_pReadBuffer(nullptr),
      m_pisStorage(nullptr), m_pisSending(nullptr), m_pufbBlocks(nullptr),
      m_stmReadTask(this, &CFileUploadAgent::TimeToReadFile, &CFileUploadAgent::AbortTask),
      m_stmActivityTask(this, &CFileUploadAgent::ActivityCheckTimeArrived, &CFileUploadAgent::AbortTask),
      m_stmSendTask(this, &CFileUploadAgent::TimeToSendDataPacket, &CFileUploadAgent::AbortSendingBinaryPacket),
      m_iFile(-1), m_bResponseTimerRunning(false), m_ullPosition(0), m_ullFileSize(0), m_ullRemaining(0),
      m_ullMaxIdleTime(0), m_uiToken(0), m_iIdleCounter(0), m_iPendingChunk(0), m_bPartial(false), m_bActive(false),
      m_bResponseReceived(false), m_bReadQueued(false), m_iID(0), m_iDeviceID(0),
      m_iWindowSize(CUploadFileBlocks::NUM_BLOCKS), m_pfnClose(nullptr), m_pCloseData(nullptr),
      m_eProtocol(FUP_UNDEFINED)
{
}

// Deleting the window gives its packets back. After Close both scheduler pointers are null, so
// their references are not dropped a second time here.
CFileUploadAgent::~CFileUploadAgent()
{
    CloseFile();
    delete m_pufbBlocks;
    delete[] m_pReadBuffer;
    if (m_pisStorage)
        m_pisStorage->Release();
    if (m_pisSending)
        m_pisSending->Release();
    if (m_pContext)
        m_pContext->Release();
    if (m_pxlLogger)
        m_pxlLogger->Release();
}

bool CFileUploadAgent::LoggerTakes(int severity) const
{
    return m_pxlLogger && severity >= m_pxlLogger->GetLowestLoggerServerity();
}

// The value is added just when a name is given; a null name leaves it out of the record.
void CFileUploadAgent::LogWarning(const wchar_t* text, const wchar_t* name, unsigned long long value)
{
    if (!LoggerTakes(IBaseLogger::SEV_WARNING))
        return;
    CXMLLogMessage record(text);
    record.AddParameter(L"Path", m_wsPath.c_str());
    record.AddParameter(L"Token", m_uiToken);
    if (name)
        record.AddParameter(name, value);
    record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
}

void CFileUploadAgent::LogStatus(const wchar_t* text)
{
    if (LoggerTakes(IBaseLogger::SEV_STATUS))
        CXMLLogMessage::SendText(m_pxlLogger, IBaseLogger::SEV_STATUS, text);
}

// The number is taken without a range check. A protocol other than the two handled ones makes
// StartUpload return false and ReadNextBlock return RR_UNKNOWN_PROTOCOL.
void CFileUploadAgent::SetUploadProtocol(int protocol)
{
    m_eProtocol = static_cast<EFileUploadProtocol>(protocol);
}

// Takes both schedulers from the hub, each with a reference; a null hub clears them. The new
// references are added before the old ones are dropped, so setting the same hub again cannot bring
// a scheduler's count to 0 in between.
void CFileUploadAgent::SetProtocol(IFileUploadManagement* hub)
{
    m_pmpmHub = hub;
    IScheduler* storage = hub ? hub->GetLocalStorageScheduler() : nullptr;
    IScheduler* sending = hub ? hub->GetSendingScheduler() : nullptr;
    if (storage)
        storage->AddRef();
    if (sending)
        sending->AddRef();
    if (m_pisStorage)
        m_pisStorage->Release();
    if (m_pisSending)
        m_pisSending->Release();
    m_pisStorage = storage;
    m_pisSending = sending;
}

void CFileUploadAgent::SetXMLLogger(IXMLLogger* logger)
{
    // Adding before releasing keeps the logger alive when the same one is set again.
    if (logger)
        logger->AddRef();
    if (m_pxlLogger)
        m_pxlLogger->Release();
    m_pxlLogger = logger;
}

void CFileUploadAgent::SetConnection(CMessagingConnnectionContext* context)
{
    // The same order as for the logger: the new reference first, so that setting the current
    // connection again does not free it.
    if (context)
        context->AddRef();
    if (m_pContext)
        m_pContext->Release();
    m_pContext = context;
}

// Replaces the former list; a null pointer or a count below 1 leaves it empty.
void CFileUploadAgent::SetMonitorIDs(const unsigned int* ids, int count)
{
    m_vMonitorIDs.clear();
    for (int i = 0; ids && i < count; ++i)
        m_vMonitorIDs.push_back(ids[i]);
}

void CFileUploadAgent::SetCloseAgentFunc(PFN_CloseAgent function, void* data)
{
    m_pfnClose = function;
    m_pCloseData = data;
}

// Holds the value between 1 and NUM_BLOCKS, so 0 becomes 1. It is used when ReadNextBlock creates
// the window at the first packet read; a later change does not resize an existing window.
void CFileUploadAgent::SetWindowSize(int blocks)
{
    m_iWindowSize = blocks < 1 ? 1 : blocks > CUploadFileBlocks::NUM_BLOCKS ? CUploadFileBlocks::NUM_BLOCKS : blocks;
}

// Matches connection, token and the complete list of IDs in the same order: 3, 7 does not match 7,
// 3, nor 3 alone. The size is compared first, which keeps the loop within the stored list.
bool CFileUploadAgent::IsUploadAgent(CMessagingConnnectionContext* context, const unsigned int* ids, int count,
                                     unsigned int token) const
{
    if (context != m_pContext || token != m_uiToken || count < 0 || static_cast<size_t>(count) != m_vMonitorIDs.size())
        return false;
    for (int i = 0; i < count; ++i)
        if (m_vMonitorIDs[static_cast<size_t>(i)] != ids[i])
            return false;
    return true;
}

bool CFileUploadAgent::IsUploadAgent(CMessagingConnnectionContext* context, const CMonitorIDsVector& ids,
                                     unsigned int token) const
{
    return IsUploadAgent(context, ids.data(), static_cast<int>(ids.size()), token);
}

// Follows the read position, so in packet mode it also counts blocks that are still
// unacknowledged. An empty file gives 0 instead of a division by zero.
double CFileUploadAgent::GetPortionDone() const
{
    return m_ullFileSize ? static_cast<double>(m_ullPosition) / static_cast<double>(m_ullFileSize) : 0.0;
}

std::string CFileUploadAgent::GetRemoteAddress()
{
    std::string address;
    if (m_pContext)
        m_pContext->GetAnyRemoteAddress(address);
    return address;
}

void CFileUploadAgent::CloseFile()
{
    if (m_iFile >= 0)
        close(m_iFile);
    m_iFile = -1;
}

// Makes the named file the current one. Opening the file that is already open succeeds at once and
// leaves position and window as they are, so a further range can go on from there. A failed open
// leaves the agent without a file, path or size.
bool CFileUploadAgent::Open(EFileTransferCategory category, const std::wstring& directory, const std::wstring& name)
{
    m_iIdleCounter = 0;
    if (category == EFTC_RECORDING && m_pmpmHub && m_pmpmHub->IsRecordingToFile(directory, name))
    {
        if (LoggerTakes(IBaseLogger::SEV_WARNING))
        {
            CXMLLogMessage record(L"Refusing to upload a file currently recording.");
            record.AddParameter(L"Directory", directory.c_str());
            record.AddParameter(L"Name", name.c_str());
            record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
        }
        return false;
    }
    std::string resolved;
    std::wstring path;
    if (!m_pmpmHub || !m_pmpmHub->ResolveStoredFilePath(category, directory, name, path, resolved))
        return false;
    if (path == m_wsPath && m_iFile >= 0)
        return true;
    // Blocks in the window hold bytes of the former file, and an acknowledgement or resend request
    // for the new one could match their offsets.
    if (m_pufbBlocks)
        m_pufbBlocks->Reset();
    CloseFile();
    // The part after the last dot chooses the content type in SendHTTPHeader: "clip.tar.gz" gives
    // "gz", and a name without a dot gives an empty extension.
    size_t dot = name.rfind(L'.');
    m_wsExtension = dot == std::wstring::npos ? std::wstring() : name.substr(dot + 1);
    // The resolved path has no links left; a link put in place since is not followed.
    int file = open(resolved.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    // The check is made on the opened descriptor, not on the path, so it concerns the very file
    // that will be read. Directories, pipes and devices are refused.
    struct stat status;
    if (file >= 0 && (fstat(file, &status) != 0 || !S_ISREG(status.st_mode)))
    {
        close(file);
        file = -1;
    }
    if (file < 0)
    {
        m_wsPath.clear();
        m_ullPosition = 0;
        m_ullFileSize = 0;
        return false;
    }
    m_iFile = file;
    m_wsPath = path;
    m_wsFileName = name;
    m_ullPosition = 0;
    m_ullFileSize = static_cast<unsigned long long>(status.st_size);
    return true;
}

// Sets where reading goes on and how many bytes are left to read. For a file of 10000 bytes and an
// empty window, offset 4000 with size 1000 gives position 4000, 6000 left cut to 1000, and a
// partial transfer; size 0 would leave the 6000. An offset equal to the file size is accepted and
// leaves 0.
bool CFileUploadAgent::SetUploadLimits(unsigned long long offset, unsigned long long size)
{
    if (m_iFile < 0)
    {
        if (LoggerTakes(IBaseLogger::SEV_ERROR))
            CXMLLogMessage::SendText(m_pxlLogger, IBaseLogger::SEV_ERROR, L"Invalid file");
        return false;
    }
    // The size is taken anew for each range, since the file may have changed length since Open.
    struct stat status;
    if (fstat(m_iFile, &status) == 0)
        m_ullFileSize = static_cast<unsigned long long>(status.st_size);
    if (offset > m_ullFileSize)
    {
        if (LoggerTakes(IBaseLogger::SEV_WARNING))
        {
            CXMLLogMessage record(L"File upload offset exceeds file size");
            record.AddParameter(L"Path", m_wsPath.c_str());
            record.AddParameter(L"Offset", offset);
            record.AddParameter(L"Size", m_ullFileSize);
            record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
        }
        return false;
    }
    // When blocks of the range are still in the window the position stays, because those blocks
    // are sent again from their packets and need no second read.
    int kept = m_pufbBlocks ? m_pufbBlocks->LimitToRange(offset, size) : 0;
    if (m_ullPosition != offset && kept == 0)
        m_ullPosition = offset;
    m_ullRemaining = m_ullPosition <= m_ullFileSize ? m_ullFileSize - m_ullPosition : 0;
    if (size != 0 && size < m_ullRemaining)
        m_ullRemaining = size;
    // Decides between the 206 and the 200 reply in SendHTTPHeader.
    m_bPartial = m_ullRemaining < m_ullFileSize;
    return true;
}

// Queues the read task unless it is queued already, so at most one run is pending. The task holds
// a reference of the agent, dropped at once here when the scheduler refuses it. Without a storage
// scheduler, as after Close, it returns false.
bool CFileUploadAgent::ScheduleRead(const char* name)
{
    if (m_bReadQueued)
        return true;
    if (!m_pisStorage)
        return false;
    LockedAddRef();
    m_bReadQueued = true;
    if (m_pisStorage->Schedule(0, name, &m_stmReadTask, nullptr, nullptr, nullptr, 0))
        return true;
    m_bReadQueued = false;
    LockedRelease();
    return false;
}

// Starts sending the range set by SetUploadLimits; a call while blocks are being sent changes
// nothing. In HTTP mode the header goes out here, before the first read is queued.
bool CFileUploadAgent::StartUpload()
{
    if (m_iState == ST_SENDING_BLOCKS)
        return true;
    // State and active flag are set before the header is sent, because SendHTTPHeader unlocks the
    // agent and other threads can see it meanwhile.
    m_iState = ST_SENDING_BLOCKS;
    m_bActive = true;
    if (m_eProtocol == FUP_HTTP_BODY)
    {
        if (!SendHTTPHeader())
        {
            m_bActive = false;
            return false;
        }
    }
    else if (m_eProtocol != FUP_BINARY_PACKETS)
        return false;
    // Blocks of the range still in flight and flagged are sent again even when no new bytes
    // remain: the receiver asked for them and answers nothing else.
    bool resend = m_eProtocol == FUP_BINARY_PACKETS && m_pufbBlocks && m_pufbBlocks->GetResendCount() > 0;
    if (m_ullRemaining > 0 || resend)
    {
        if (ScheduleRead("start upload"))
            return true;
        m_bActive = false;
        return false;
    }
    // With nothing to read and nothing to resend, the receiver still gets an answer: a block
    // without payload that carries the position and the file size. This is the case for an empty
    // file.
    if (m_eProtocol == FUP_BINARY_PACKETS)
    {
        m_iState = ST_WAITING_FOR_ACK;
        if (SendEmptyDataPacket())
            return true;
        m_bActive = false;
        return false;
    }
    EndHTTPTransfer(false);
    return true;
}

// Gets a packet from the hub and sets the fields common to this agent's packets; returns null
// without a hub or a free packet. Packets are reused, so the handler, payload and offset are
// cleared of what an earlier use left. The caller owns the packet until it returns or sends it.
SBinaryPacketFields* CFileUploadAgent::AllocatePacket(SBinaryPacketFields::EBinaryPacketType type)
{
    SBinaryPacketFields* packet = m_pmpmHub ? m_pmpmHub->AllocateBinaryPacket(type) : nullptr;
    if (!packet)
        return nullptr;
    // The file size travels in m_ullPlaybackValueC; ReadNextBlock replaces it with the real end
    // when a read comes back short.
    packet->m_bptPacketType = type;
    packet->m_uiTransferID = m_uiToken;
    packet->m_uiDeviceID = static_cast<unsigned int>(m_iDeviceID);
    packet->m_vMonitorIDs = m_vMonitorIDs;
    packet->m_pCompletionHandler = nullptr;
    packet->m_pPayloadPtr = nullptr;
    packet->m_iPayloadLength = 0;
    packet->m_bPayloadInside = false;
    packet->m_uiBlockCRC = 0;
    packet->m_ullBlockOffset = 0;
    packet->m_ullPlaybackValueC = m_ullFileSize;
    return packet;
}

// Before the packet is built, a failure must return it to its pool here. Once it is marked
// BPS_SEND_ONCE and scheduled, it is not kept for resending and this agent holds no pointer to it.
bool CFileUploadAgent::SendEmptyDataPacket()
{
    if (!m_pContext)
        return false;
    SBinaryPacketFields* packet = AllocatePacket(m_iDeviceID > 0 ? SBPF::BPT_DEVICE_FILE_BLOCK : SBPF::BPT_NODE_FILE_BLOCK);
    if (!packet)
        return false;
    packet->m_ullBlockOffset = m_ullPosition;
    if (!packet->CreatePacketFromItems())
    {
        packet->ReturnPacket();
        return false;
    }
    packet->m_bpsStatus = BPS_SEND_ONCE;
    return m_pContext->ScheduleSendPacket(packet, false);
}

bool CFileUploadAgent::SendFileErrorPacket()
{
    if (!m_pContext)
        return false;
    SBinaryPacketFields* packet = AllocatePacket(SBPF::BPT_FILE_TRANSFER_ERROR);
    if (!packet)
        return false;
    if (!packet->CreatePacketFromItems())
    {
        packet->ReturnPacket();
        return false;
    }
    packet->m_bpsStatus = BPS_SEND_ONCE;
    return m_pContext->ScheduleSendPacket(packet, false);
}

// Tells the receiver that the range has been sent, and starts the timer that HandleResponse stops.
// That answer also lifts the limit of one block per range in SendBlock.
bool CFileUploadAgent::ScheduleBlocksSentMessage()
{
    if (!m_pContext)
        return false;
    SBinaryPacketFields* packet = AllocatePacket(m_iDeviceID > 0 ? SBPF::BPT_DEVICE_BLOCKS_SENT : SBPF::BPT_NODE_BLOCKS_SENT);
    if (!packet || !packet->CreatePacketFromItems())
    {
        if (packet)
            packet->ReturnPacket();
        LogWarning(L"Failed to create blocks send message");
        return false;
    }
    packet->m_bpsStatus = BPS_SEND_ONCE;
    m_ptResponseTimer.StartTimer();
    m_bResponseTimerRunning = true;
    return m_pContext->ScheduleSendPacket(packet, false);
}

// A sign of life from the receiver, which restarts the idle count. When a timed message or header
// was waiting for it, the answer also sets m_bResponseReceived; further answers without a running
// timer change just the idle count.
void CFileUploadAgent::HandleResponse()
{
    m_iIdleCounter = 0;
    if (m_bResponseTimerRunning)
    {
        m_bResponseReceived = true;
        m_bResponseTimerRunning = false;
        m_ptResponseTimer.StopTimer();
    }
}

// Sends one block: a flagged one first, then new bytes from the file. The result tells
// TimeToReadFile whether to run again (RR_SENT), to report the end of the range (RR_NOTHING_LEFT)
// or to wait. In HTTP mode a chunk that the connection refused earlier goes out before anything
// new is read, as it still occupies the read buffer.
int CFileUploadAgent::ReadNextBlock()
{
    if (!m_pContext)
    {
        LogWarning(L"File Upload: no connection");
        return RR_NO_CONNECTION;
    }
    if (!m_pContext->IsValid())
    {
        LogWarning(L"File Upload: connection not valid");
        return RR_NO_CONNECTION;
    }
    SUploadFileBlock* block = nullptr;
    if (m_eProtocol == FUP_BINARY_PACKETS)
    {
        if (!m_pufbBlocks)
            m_pufbBlocks = new CUploadFileBlocks(this, m_iWindowSize);
        if (SUploadFileBlock* resend = m_pufbBlocks->GetNextBlockToResend(m_pxlLogger))
            return SendBlock(resend);
        if (m_ullRemaining == 0)
            return RR_NOTHING_LEFT;
        // The window place is taken before the file is read, so a full window costs no read. From
        // here on, each early return must release the block.
        block = m_pufbBlocks->GetFreeBlockToSend(m_ullPosition);
        if (!block)
        {
            LogStatus(L"File Upload: no block to send");
            return RR_NO_BLOCK;
        }
    }
    else if (m_eProtocol == FUP_HTTP_BODY)
    {
        if (m_iPendingChunk > 0)
            return WriteHTTPChunk();
        if (m_ullRemaining == 0)
            return RR_NOTHING_LEFT;
    }
    else
    {
        LogWarning(L"File Upload: invalid protocol");
        return RR_UNKNOWN_PROTOCOL;
    }

    if (!m_pReadBuffer)
        m_pReadBuffer = new unsigned char[BLOCK_SIZE];
    int asked = m_ullRemaining < static_cast<unsigned long long>(BLOCK_SIZE) ? static_cast<int>(m_ullRemaining)
                                                                             : BLOCK_SIZE;
    // Reads at an explicit position, so the descriptor's own offset plays no part, and starts
    // again when a signal interrupts the call.
    ssize_t got;
    do
        got = pread(m_iFile, m_pReadBuffer, static_cast<size_t>(asked), static_cast<off_t>(m_ullPosition));
    while (got < 0 && errno == EINTR);
    // Zero bytes count as a failure too, because the range promised more: the file became shorter.
    // The remaining count goes to 0 to stop further reads, and in packet mode the receiver is told
    // with an error packet.
    if (got < 1 || got > asked)
    {
        LogWarning(L"File Upload: cannot read file", L"Offset", m_ullPosition);
        m_ullRemaining = 0;
        if (block)
        {
            m_pufbBlocks->ReleaseBlock(block);
            SendFileErrorPacket();
        }
        return RR_READ_ERROR;
    }
    unsigned long long before = m_ullPosition;
    m_ullPosition += static_cast<unsigned long long>(got);
    m_ullRemaining -= static_cast<unsigned long long>(got);
    // Fewer bytes than asked are taken as the end of the file. If 1000 were left and 600 arrived,
    // the position moves by 600 and the other 400 are given up; an HTTP body is marked short
    // because its header already announced them.
    bool shortRead = got < asked;
    if (shortRead)
    {
        if (m_eProtocol == FUP_HTTP_BODY && m_ullRemaining > 0)
            m_bHTTPBodyShort = true;
        m_ullRemaining = 0;
    }
    if (m_eProtocol == FUP_HTTP_BODY)
    {
        m_iPendingChunk = static_cast<int>(got);
        return WriteHTTPChunk();
    }

    // Blocks do not take the last packets of the shared pool. The position and the remaining count
    // are put back, so the same bytes are read again on a later run.
    if (m_pmpmHub->GetBinaryPacketsAvailableCount() < MIN_FREE_POOL_PACKETS)
    {
        LogStatus(L"File Upload: not enough available packets");
        m_pufbBlocks->ReleaseBlock(block);
        m_ullPosition = before;
        m_ullRemaining += static_cast<unsigned long long>(got);
        return RR_NO_BLOCK;
    }
    SBinaryPacketFields* packet = AllocatePacket(m_iDeviceID > 0 ? SBPF::BPT_DEVICE_FILE_BLOCK : SBPF::BPT_NODE_FILE_BLOCK);
    if (!packet)
    {
        LogStatus(L"File Upload: binary packet allocation failure");
        m_pufbBlocks->ReleaseBlock(block);
        m_ullPosition = before;
        m_ullRemaining += static_cast<unsigned long long>(got);
        return RR_NO_BLOCK;
    }
    // The offset is the one before the read, and it is the key by which the acknowledgement finds
    // the block.
    packet->m_ullBlockOffset = before;
    if (shortRead)
        packet->m_ullPlaybackValueC = m_ullPosition;
    // The payload is copied into the packet, which keeps it for resending.
    packet->m_bPayloadInside = true;
    packet->m_pPayloadPtr = m_pReadBuffer;
    packet->m_iPayloadLength = static_cast<int>(got);
    packet->m_uiBlockCRC = static_cast<unsigned int>(crc32(0L, m_pReadBuffer, static_cast<uInt>(got)));
    if (!packet->CreatePacketFromItems())
    {
        packet->ReturnPacket();
        m_pufbBlocks->ReleaseBlock(block);
        return RR_NO_BLOCK;
    }
    // The payload lies at the end of the built packet: with 1040 bytes in all and 1000 of payload
    // it starts at byte 40. The pointer must leave the read buffer, which the next read
    // overwrites.
    packet->m_pPayloadPtr = packet->m_pPacketPtr + (packet->m_iPacketLength - packet->m_iPayloadLength);
    block->m_pPacket = packet;
    block->m_uiSize = static_cast<unsigned int>(got);
    return SendBlock(block);
}

// Hands a filled block to the sending scheduler. The block keeps its packet until an
// acknowledgement releases it, so the same packet serves for resending.
int CFileUploadAgent::SendBlock(SUploadFileBlock* block)
{
    // Until the receiver has answered once, one block goes out per range.
    if (!m_bResponseReceived)
        m_ullRemaining = 0;
    // The reference added below belongs to the send task, then to the transport, and is dropped in
    // the block's HandleTransportDone.
    m_iState = ST_SENDING_BLOCKS;
    SBinaryPacketFields* packet = block->m_pPacket;
    m_pufbBlocks->ClearResend(block);
    LockedAddRef();
    block->m_bSending = true;
    {
        // BPS_SEND_RESERVE marks a send in progress whose packet the block still wants.
        // GiveBackPacket looks for it when the block is released before the send ends. The block
        // is set as handler so that the completion comes back to it.
        CMutexProtection protection(packet->m_meExclusion, WAIT_FOREVER);
        packet->m_bSending = true;
        packet->m_bpsStatus = BPS_SEND_RESERVE;
        packet->m_pCompletionHandler = block;
        packet->m_iPendingTransports = 1;
    }
    if (m_pisSending && m_pisSending->Schedule(0, "send file packet", &m_stmSendTask, nullptr, nullptr, packet,
                                               block->m_iIndex))
    {
        m_psTraffic.Count(packet->m_iPacketLength);
        return RR_SENT;
    }
    {
        // Nothing was queued, so the packet is set back to reserved, and no completion will come
        // to drop the reference.
        CMutexProtection protection(packet->m_meExclusion, WAIT_FOREVER);
        packet->m_bSending = false;
        packet->m_bpsStatus = BPS_RESERVED;
        packet->m_iPendingTransports = 0;
    }
    // The sending mark has to go first, since FlagForResend skips a block that is still being
    // sent.
    block->m_bSending = false;
    m_pufbBlocks->FlagForResend(block);
    LockedRelease();
    return RR_SEND_FAILED;
}

// Runs on the sending scheduler with the packet as its context. A failed send with a connection is
// just logged here.
void CFileUploadAgent::TimeToSendDataPacket(IScheduler*, void* context, int, bool&)
{
    SBinaryPacketFields* packet = static_cast<SBinaryPacketFields*>(context);
    // The task's reference passes to the send: the completion drops it.
    if (!m_pContext || !m_pContext->SendPacketWithHandler(packet, packet, false))
    {
        if (LoggerTakes(IBaseLogger::SEV_STATUS))
        {
            CXMLLogMessage record(L"Upload file block failed");
            record.AddParameter(L"offset", packet->m_ullBlockOffset);
            record.Send(m_pxlLogger, IBaseLogger::SEV_STATUS);
        }
        // Without a connection the packet was handed to nobody, so it is completed here as failed;
        // otherwise its block would stay marked as sending and the agent's reference would remain.
        if (!m_pContext)
            packet->HandleTransportDone(packet->m_pPacketPtr, 0, TR_CONNECTION_NOT_OPEN);
    }
}

void CFileUploadAgent::AbortSendingBinaryPacket(IScheduler*, void* context, int)
{
    SBinaryPacketFields* packet = static_cast<SBinaryPacketFields*>(context);
    // Not sent: completed as failed, so that its block is flagged and the reference dropped.
    packet->HandleTransportDone(packet->m_pPacketPtr, 0, TR_CONNECTION_CLOSED);
}

void CFileUploadAgent::HandleBlockTransportDone(SUploadFileBlock* block, const void* data, int result)
{
    // An acknowledgement may overtake the completion. The block may then be free, or in use again
    // with another packet, so the completed data must be that of the packet it holds now;
    // otherwise the block's marks are left alone.
    if (!block || !block->m_bInUse || !block->m_pPacket || block->m_pPacket->m_pPacketPtr != data)
        return;
    block->m_bSending = false;
    if (result != 0)
    {
        if (m_pufbBlocks)
            m_pufbBlocks->FlagForResend(block);
        // A failure stops the reading; a later acknowledgement of a block in the window starts it
        // again, and the flagged block then goes first.
        m_iState = ST_WAITING_FOR_ACK;
    }
}

// One run of the read task. To run again it sets reschedule and keeps the task's reference, so
// those paths just unlock; the other paths end the task and drop the reference at the bottom. A
// run that finds the agent inactive or waiting does nothing else.
void CFileUploadAgent::TimeToReadFile(IScheduler*, void*, int, bool& reschedule)
{
    Lock(WAIT_FOREVER);
    m_bReadQueued = false;
    if (m_bActive && m_iState == ST_SENDING_BLOCKS)
    {
        if (m_eProtocol == FUP_BINARY_PACKETS)
        {
            // The connection takes no more free datagrams for now, so the agent waits and
            // HandleBlockAck resumes it.
            if (m_pContext && !m_pContext->IsAvailableForFreeDatagrams())
                m_iState = ST_WAITING_FOR_ACK;
            else
            {
                int result = ReadNextBlock();
                if (result == RR_SENT || result == RR_BLOCK_LOST)
                {
                    m_bReadQueued = true;
                    reschedule = true;
                    Unlock();
                    return;
                }
                if (result == RR_NOTHING_LEFT)
                {
                    m_iState = ST_WAITING_FOR_ACK;
                    ScheduleBlocksSentMessage();
                }
                else if (m_bActive)
                    m_iState = ST_WAITING_FOR_ACK;
            }
        }
        else if (m_eProtocol == FUP_HTTP_BODY)
        {
            if (m_ullRemaining > 0 || m_iPendingChunk > 0)
            {
                // After the last chunk WriteHTTPChunk has already ended the transfer but still
                // returns RR_SENT. The task then runs once more, finds the agent inactive and
                // drops its reference.
                int result = ReadNextBlock();
                if (result == RR_SENT)
                {
                    m_bReadQueued = true;
                    reschedule = true;
                    Unlock();
                    return;
                }
                if (result == RR_READ_ERROR)
                    EndHTTPTransfer(true);
                else
                {
                    m_iState = ST_WAITING_FOR_ACK;
                    // The queue may have drained while the agent was unlocked for the write,
                    // its drain event finding it still sending: try again at once then.
                    if (m_iPendingChunk > 0 && m_pContext &&
                        m_pContext->GetReliableOutputQueueAvailableLength() >= m_iPendingChunk)
                    {
                        m_iState = ST_SENDING_BLOCKS;
                        m_bReadQueued = true;
                        reschedule = true;
                        Unlock();
                        return;
                    }
                }
            }
            else
                EndHTTPTransfer(false);
        }
    }
    UnlockRelease(this);
}

void CFileUploadAgent::AbortTask(IScheduler*, void*, int)
{
    ReleaseFromCallback(this);
}

// Frees the window place of an acknowledged block and, if the agent was waiting, starts reading
// again. An unknown or repeated offset returns false and does not resume the upload, but still
// counts as a sign of life.
bool CFileUploadAgent::HandleBlockAck(unsigned long long offset)
{
    m_iIdleCounter = 0;
    if (!m_pufbBlocks)
        return false;
    if (!m_pufbBlocks->ReleaseBlockByOffset(offset))
        return false;
    if (m_iState == ST_WAITING_FOR_ACK && m_bActive)
    {
        m_iState = ST_SENDING_BLOCKS;
        ScheduleRead("block released -> continue upload");
    }
    return true;
}

// Takes count offsets of 8 bytes each, lowest byte first, so the buffer must hold count * 8 bytes.
// Reading is resumed once after the whole list, when at least one offset released a block.
bool CFileUploadAgent::HandleMultipleBlockAck(int count, const void* offsets)
{
    m_iIdleCounter = 0;
    if (!m_pufbBlocks || !offsets || count <= 0)
        return false;
    const unsigned char* bytes = static_cast<const unsigned char*>(offsets);
    bool found = false;
    for (int i = 0; i < count; ++i)
    {
        unsigned long long offset = 0;
        // Built byte by byte, so neither alignment nor the machine's byte order matters. The bytes
        // 00 10 followed by six zeros give 0x10 at b = 1 and then 0x1000, offset 4096.
        for (int b = 7; b >= 0; --b)
            offset = (offset << 8) | bytes[i * 8 + b];
        if (m_pufbBlocks->ReleaseBlockByOffset(offset))
            found = true;
    }
    if (found && m_iState == ST_WAITING_FOR_ACK && m_bActive)
    {
        m_iState = ST_SENDING_BLOCKS;
        ScheduleRead("blocks released -> continue upload");
    }
    return found;
}

// ---- HTTP body ----

int CFileUploadAgent::WriteHTTPChunk()
{
    // Writes the chunk in the read buffer with the agent unlocked, so other threads may change its
    // state during the call. The added reference is dropped by HandleTransportDone when the write
    // completes, or below when the connection refuses it.
    int length = m_iPendingChunk;
    m_iState = ST_SENDING_BLOCKS;
    LockedAddRef();
    CMessagingConnnectionContext* context = m_pContext;
    Unlock();
    bool written = context->SendMessage(m_pReadBuffer, length, this);
    Lock(WAIT_FOREVER);
    if (written)
    {
        m_iPendingChunk = 0;
        m_psTraffic.Count(length);
        // The receiver takes the body: a sign of life.
        m_iIdleCounter = 0;
        // The whole body is with the connection: the client may send its next request on it
        // as soon as it has the last byte.
        if (m_ullRemaining == 0)
            EndHTTPTransfer(m_bHTTPBodyShort);
        return RR_SENT;
    }
    // The pending length stays set, so the next run writes the same buffer again instead of
    // reading over it.
    LockedRelease();
    return RR_NO_BLOCK;
}

// Builds and sends the reply header for the range. The agent is unlocked during the write, with a
// reference held for the completion as in WriteHTTPChunk; a failure makes the agent inactive.
bool CFileUploadAgent::SendHTTPHeader()
{
    if (!m_pContext)
        return false;
    std::string narrowExtension = mu::WideStringToNarrow(m_wsExtension);
    std::string type;
    if (!mu::FindContentTypeForFileExt(narrowExtension.c_str(), static_cast<int>(narrowExtension.size()), type))
        type = "application/octet-stream";
    char header[200];
    int length;
    // Content-Range names the last byte, not the one after it, hence the minus 1: position 1000
    // with 500 left in a file of 5000 gives "bytes 1000-1499/5000" and Content-Length 500.
    if (m_bPartial)
        length = std::snprintf(header, sizeof(header),
                               "HTTP/1.1 206 Partial Content\r\nContent-Type: %s\r\nAccept-Ranges: bytes\r\n"
                               "Content-Range: bytes %lld-%lld/%lld\r\nContent-Length: %lld\r\n\r\n",
                               type.c_str(), static_cast<long long>(m_ullPosition),
                               static_cast<long long>(m_ullPosition + m_ullRemaining - 1),
                               static_cast<long long>(m_ullFileSize), static_cast<long long>(m_ullRemaining));
    else
        length = std::snprintf(header, sizeof(header),
                               "HTTP/1.1 200 OK\r\nContent-Type: %s\r\nAccept-Ranges: bytes\r\nContent-Length: %lld\r\n\r\n",
                               type.c_str(), static_cast<long long>(m_ullRemaining));
    if (length <= 0)
        return false;
    if (length >= static_cast<int>(sizeof(header)))
        length = static_cast<int>(sizeof(header)) - 1;
    m_ptResponseTimer.StartTimer();
    m_bResponseTimerRunning = true;
    LockedAddRef();
    CMessagingConnnectionContext* context = m_pContext;
    Unlock();
    bool written = context->SendMessage(header, length, this);
    Lock(WAIT_FOREVER);
    if (written)
        return true;
    LockedRelease();
    m_bActive = false;
    return false;
}

// Completion of an HTTP write. It just drops the reference taken for that write; the result is not
// used.
bool CFileUploadAgent::HandleTransportDone(const void*, int, int)
{
    ReleaseFromCallback(this);
    return true;
}

// The connection's output queue has room again. The state goes back to waiting if the read cannot
// be queued, so that a later call can try again.
void CFileUploadAgent::ContinueWriteReliableBuffer()
{
    m_iIdleCounter = 0;
    if (m_iState == ST_WAITING_FOR_ACK && (m_ullRemaining > 0 || m_iPendingChunk > 0))
    {
        m_iState = ST_SENDING_BLOCKS;
        if (!ScheduleRead("read next http block"))
            m_iState = ST_WAITING_FOR_ACK;
    }
}

// Ends the HTTP side of the transfer. The agent detaches from the connection, leaving it free for
// another request, and a full idle count makes the next activity check close the agent without
// waiting out the idle time.
void CFileUploadAgent::EndHTTPTransfer(bool cutShort)
{
    m_bActive = false;
    m_iIdleCounter = IDLE_CHECKS_TO_END;
    if (!m_pContext)
        return;
    if (m_pContext->GetFileUploadAgent() == this)
        m_pContext->SetFileUploadAgent(nullptr);
    if (!cutShort)
        return;
    // The header announced more bytes than were sent. The client would take whatever follows on
    // this connection as the rest of the body, so the connection has to end.
    LogWarning(L"Stored file answer cut short", L"Offset", m_ullPosition);
    m_pContext->EndHTTPAfterReply(nullptr, IBaseLogger::SEV_WARNING);
}

// ---- Activity ----

void CFileUploadAgent::SetMaxIdleTime(unsigned long long microseconds)
{
    m_ullMaxIdleTime = microseconds;
    if (!m_pisStorage)
        return;
    // An aborted task drops its own reference.
    m_pisStorage->RemoveTask(&m_stmActivityTask, nullptr, nullptr, 0);
    long long period = static_cast<long long>(microseconds / IDLE_CHECKS_TO_END);
    if (period < 1)
        period = 1;
    LockedAddRef();
    if (!m_pisStorage->Schedule(period, "file upload activity check", &m_stmActivityTask, nullptr, nullptr, nullptr,
                                0))
        LockedRelease();
}

void CFileUploadAgent::ActivityCheckTimeArrived(IScheduler*, void*, int, bool& reschedule)
{
    Lock(WAIT_FOREVER);
    // Signs of life set the counter back to 0, so the limit is reached just by successive checks
    // without one. After Close there is no storage scheduler, and the check is not repeated
    // either.
    if (++m_iIdleCounter < IDLE_CHECKS_TO_END && m_pisStorage)
    {
        reschedule = true;
        Unlock();
        return;
    }
    // An HTTP body that stops before its end ends its connection too.
    if (m_bActive && m_eProtocol == FUP_HTTP_BODY && (m_ullRemaining > 0 || m_iPendingChunk > 0))
        EndHTTPTransfer(true);
    m_bActive = false;
    PFN_CloseAgent close = m_pfnClose;
    void* data = m_pCloseData;
    int id = m_iID;
    // Cleared under the lock, so the close function is called at most once.
    m_pfnClose = nullptr;
    // The collection takes its own locks: the agent is not held meanwhile, the task's
    // reference keeps it.
    Unlock();
    if (close)
        close(data, id);
    Lock(WAIT_FOREVER);
    UnlockRelease(this);
}

// Takes the agent out of service. The caller holds the lock and a reference of its own.
void CFileUploadAgent::Close()
{
    // The connection keeps no pointer to a closed agent.
    if (m_pContext && m_pContext->GetFileUploadAgent() == this)
        m_pContext->SetFileUploadAgent(nullptr);
    m_bActive = false;
    m_iState = ST_IDLE;
    CloseFile();
    // The members are cleared before the tasks are removed, so neither ScheduleRead nor SendBlock
    // can queue a new task while the old ones are being aborted.
    IScheduler* storage = m_pisStorage;
    IScheduler* sending = m_pisSending;
    m_pisStorage = nullptr;
    m_pisSending = nullptr;
    // Removed tasks are aborted: each drops its reference under this lock, which the
    // caller's reference keeps from reaching 0.
    if (storage)
    {
        storage->RemoveTask(&m_stmReadTask, nullptr);
        storage->RemoveTask(&m_stmActivityTask, nullptr);
        storage->Release();
    }
    if (sending)
    {
        // Aborting a queued send completes its packet as failed, which comes back to the block on
        // this same thread; that is why the block's completion checks who holds the lock.
        sending->RemoveTask(&m_stmSendTask, nullptr);
        sending->Release();
    }
    m_bReadQueued = false;
}
