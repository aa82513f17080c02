#pragma once

// The sending side of one file transfer: a stored file, limited to the requested range, goes
// out either as numbered data packets with acknowledgements and resending (binary packets) or
// as the body of an HTTP response. Reading and the activity check run on the hub's storage
// scheduler, data packets go out on its sending scheduler. Created as
// AutoDeleteThreadObjectImpl<CFileUploadAgent> by the upload agents collection, which hands
// agents out locked.

#include <string>

#include "Runtime/DataTransportHandler.h"
#include "Runtime/PeriodicSummary.h"
#include "Runtime/PreciseTimer.h"
#include "Runtime/ScheduledTaskMethod.h"
#include "Runtime/Sticky.h"
#include "Wire/BinaryPacketFields.h"
#include "Wire/MessagingEnumerations.h"

class CFileUploadAgent;
class CMessagingConnnectionContext;
class IFileUploadManagement;
class IScheduler;
class IXMLLogger;

enum EFileUploadProtocol
{
    FUP_UNDEFINED = 0,
    FUP_BINARY_PACKETS = 1,
    FUP_HTTP_BODY = 2
};

// One send block of the window: the data packet of one file range, kept for resending until
// it is acknowledged.
struct SUploadFileBlock : public IDataTransportHandler
{
    SUploadFileBlock();
    // The block's packet was sent (or dropped) by the connection.
    bool HandleTransportDone(const void* data, int length, int result) override;

    bool m_bInUse;
    bool m_bResend;
    // Its packet is handed to the connection and not completed yet (the agent's own view,
    // kept under the agent's lock).
    bool m_bSending;
    int m_iIndex;
    int m_iNext;
    int m_iPrevious;
    unsigned int m_uiSize;
    unsigned long long m_ullOffset;
    SBinaryPacketFields* m_pPacket;
    CFileUploadAgent* m_pAgent;
};

// The send window: a fixed table of blocks with index-linked free and used lists (the used
// list in sending order). Guarded by the agent's lock.
class CUploadFileBlocks
{
public:
    static const int NUM_BLOCKS = 64;

    CUploadFileBlocks(CFileUploadAgent* agent, int allowed);
    ~CUploadFileBlocks();
    CUploadFileBlocks(const CUploadFileBlocks&) = delete;
    CUploadFileBlocks& operator=(const CUploadFileBlocks&) = delete;

    // Empties both lists and gives every packet back.
    void Reset();
    // A free block for the offset, appended to the used list; null when the window is full.
    SUploadFileBlock* GetFreeBlockToSend(unsigned long long offset);
    // The first block flagged for resending, moved to the tail of the used list.
    SUploadFileBlock* GetNextBlockToResend(IXMLLogger* logger);
    // Frees an acknowledged block and flags the earlier, lower unacknowledged ones for
    // resending; false when no block of the offset is in use.
    bool ReleaseBlockByOffset(unsigned long long offset);
    void ReleaseBlock(SUploadFileBlock* block);
    void FlagForResend(SUploadFileBlock* block);
    void ClearResend(SUploadFileBlock* block);
    // Releases the blocks outside [offset, offset + size) and flags the others for
    // resending; the number kept.
    int LimitToRange(unsigned long long offset, unsigned long long size);

    int GetUsedCount() const { return m_iUsedCount; }
    int GetResendCount() const { return m_iResendCount; }
    SUploadFileBlock* GetBlock(int index) { return index >= 0 && index < NUM_BLOCKS ? &m_vBlocks[index] : nullptr; }
    int GetUsedHead() const { return m_iUsedHead; }

private:
    void Unlink(SUploadFileBlock* block);
    void AppendUsed(SUploadFileBlock* block);
    static void GiveBackPacket(SUploadFileBlock* block);

    SUploadFileBlock m_vBlocks[NUM_BLOCKS];
    int m_iFreeHead;
    int m_iUsedTail;
    int m_iUsedHead;
    int m_iUsedCount;
    int m_iAllowedCount;
    int m_iResendCount;
};

class CFileUploadAgent : public IDataTransportHandler, public ILockableSticky
{
public:
    enum EState
    {
        ST_UNDEFINED = 0,
        ST_IDLE = 1,
        ST_SENDING_BLOCKS = 2,
        ST_WAITING_FOR_ACK = 3
    };
    static const wchar_t* const s_vszStatusTexts[4];
    static const char* const s_vszStatusNarrowTexts[4];

    // Results of ReadNextBlock.
    enum EReadResult
    {
        RR_SENT = 1,
        RR_NOTHING_LEFT = 2,
        RR_NO_BLOCK = 3,
        RR_READ_ERROR = 4,
        RR_SEND_FAILED = 5,
        RR_NO_CONNECTION = 6,
        RR_UNKNOWN_PROTOCOL = 7,
        RR_BLOCK_LOST = 8
    };

    static const int BLOCK_SIZE = 1000;
    static const int IDLE_CHECKS_TO_END = 10;
    // Free pool packets left for other traffic before a data block takes one.
    static const int MIN_FREE_POOL_PACKETS = 10;

    typedef void (*PFN_CloseAgent)(void* data, int id);

    CFileUploadAgent();
    CFileUploadAgent(const CFileUploadAgent&) = delete;
    CFileUploadAgent& operator=(const CFileUploadAgent&) = delete;

    // ---- Set-up (the caller holds the lock) ----
    void SetUploadProtocol(int protocol);
    // Not counted; takes (counted) the hub's storage and sending schedulers.
    void SetProtocol(IFileUploadManagement* hub);
    // Counted.
    void SetXMLLogger(IXMLLogger* logger);
    void SetConnection(CMessagingConnnectionContext* context);
    void SetMonitorIDs(const unsigned int* ids, int count);
    void SetDeviceID(int device) { m_iDeviceID = device; }
    void SetReceiveToken(unsigned int token) { m_uiToken = token; }
    void SetCloseAgentFunc(PFN_CloseAgent function, void* data);
    void SetID(int id) { m_iID = id; }
    // Blocks allowed in flight, 1 to 64 (before the first read).
    void SetWindowSize(int blocks);

    // ---- Queries ----
    bool IsUploadAgent(CMessagingConnnectionContext* context, const unsigned int* ids, int count,
                       unsigned int token) const;
    bool IsUploadAgent(CMessagingConnnectionContext* context, const CMonitorIDsVector& ids, unsigned int token) const;
    bool IsBoundTo(CMessagingConnnectionContext* context) const { return context && m_pContext == context; }
    int GetID() const { return m_iID; }
    int GetState() const { return m_iState; }
    bool IsActive() const { return m_bActive; }
    // Every byte of an HTTP body is read: its last piece is on its way to the connection.
    bool IsHandingOverHTTPBodyEnd() const
    {
        return m_bActive && m_eProtocol == FUP_HTTP_BODY && m_ullRemaining == 0 && m_iPendingChunk > 0;
    }
    unsigned int GetReceiveToken() const { return m_uiToken; }
    unsigned long long GetPosition() const { return m_ullPosition; }
    unsigned long long GetFileSize() const { return m_ullFileSize; }
    unsigned long long GetRemaining() const { return m_ullRemaining; }
    unsigned long long GetMaxIdleTime() const { return m_ullMaxIdleTime; }
    const std::wstring& GetPath() const { return m_wsPath; }
    double GetPortionDone() const;
    const CPeriodicSummary& GetTrafficSummary() const { return m_psTraffic; }
    std::string GetRemoteAddress();
    int GetIdleCounter() const { return m_iIdleCounter; }
    bool IsResponseReceived() const { return m_bResponseReceived; }

    // ---- Transfer ----
    // The file path must already be checked by the caller: the name is opened under the
    // category's root without following a final symbolic link.
    bool Open(EFileTransferCategory category, const std::wstring& directory, const std::wstring& name);
    bool SetUploadLimits(unsigned long long offset, unsigned long long size);
    bool StartUpload();
    bool SendHTTPHeader();
    void HandleResponse();
    bool HandleBlockAck(unsigned long long offset);
    // offsets: count little-endian u64 values as they came on the wire.
    bool HandleMultipleBlockAck(int count, const void* offsets);
    void ContinueWriteReliableBuffer();
    void SetMaxIdleTime(unsigned long long microseconds);
    void HandleConnectionTermination() { m_iIdleCounter = IDLE_CHECKS_TO_END; }
    void ScheduleTerminationImmediately() { m_iIdleCounter = IDLE_CHECKS_TO_END; }
    bool SendFileErrorPacket();
    void Close();
    void HandleSummaryPeriodComplete() { m_psTraffic.HandlePeriodComplete(); }

    // The agent's own HTTP writes completed (each held a reference).
    bool HandleTransportDone(const void* data, int length, int result) override;
    // A data packet's send completed; the agent is locked here.
    void HandleBlockTransportDone(SUploadFileBlock* block, const void* data, int result);

    // Scheduled tasks; each holds one reference of the agent.
    void TimeToReadFile(IScheduler* scheduler, void* context, int id, bool& reschedule);
    void AbortTask(IScheduler* scheduler, void* context, int id);
    void ActivityCheckTimeArrived(IScheduler* scheduler, void* context, int id, bool& reschedule);
    void TimeToSendDataPacket(IScheduler* scheduler, void* context, int id, bool& reschedule);
    void AbortSendingBinaryPacket(IScheduler* scheduler, void* context, int id);

    IXMLLogger* GetLogger() const { return m_pxlLogger; }

protected:
    virtual ~CFileUploadAgent();

private:
    int ReadNextBlock();
    int SendBlock(SUploadFileBlock* block);
    int WriteHTTPChunk();
    bool ScheduleBlocksSentMessage();
    bool SendEmptyDataPacket();
    bool ScheduleRead(const char* name);
    SBinaryPacketFields* AllocatePacket(SBinaryPacketFields::EBinaryPacketType type);
    // The body is over; cutShort: before its announced length (the file shrank or could not be
    // read), so the connection ends after what was sent, with a record: the next answer would
    // otherwise be read as the rest of this body.
    void EndHTTPTransfer(bool cutShort);
    void CloseFile();
    void LogWarning(const wchar_t* text, const wchar_t* name = nullptr, unsigned long long value = 0);
    void LogStatus(const wchar_t* text);
    bool LoggerTakes(int severity) const;

    int m_iState;
    IFileUploadManagement* m_pmpmHub;
    IXMLLogger* m_pxlLogger;
    CMessagingConnnectionContext* m_pContext;
    unsigned char* m_pReadBuffer;
    IScheduler* m_pisStorage;
    IScheduler* m_pisSending;
    CUploadFileBlocks* m_pufbBlocks;
    CScheduledTaskMethod<CFileUploadAgent> m_stmReadTask;
    CScheduledTaskMethod<CFileUploadAgent> m_stmActivityTask;
    CScheduledTaskMethod<CFileUploadAgent> m_stmSendTask;
    int m_iFile;
    CPreciseTimer m_ptResponseTimer;
    bool m_bResponseTimerRunning;
    CPeriodicSummary m_psTraffic;
    CMonitorIDsVector m_vMonitorIDs;
    std::wstring m_wsFileName;
    std::wstring m_wsPath;
    std::wstring m_wsExtension;
    unsigned long long m_ullPosition;
    unsigned long long m_ullFileSize;
    unsigned long long m_ullRemaining;
    unsigned long long m_ullMaxIdleTime;
    unsigned int m_uiToken;
    int m_iIdleCounter;
    int m_iPendingChunk;
    bool m_bPartial;
    // The file ended before the HTTP body's announced length.
    bool m_bHTTPBodyShort = false;
    bool m_bActive;
    bool m_bResponseReceived;
    bool m_bReadQueued;
    int m_iID;
    int m_iDeviceID;
    int m_iWindowSize;
    PFN_CloseAgent m_pfnClose;
    void* m_pCloseData;
    EFileUploadProtocol m_eProtocol;
};
