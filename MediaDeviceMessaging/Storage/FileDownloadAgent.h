#pragma once

// The receiving side of one file transfer: it asks the sending side for a range of a file,
// takes data blocks, keeps the received byte ranges, hands each new block to a writer at
// its position, acknowledges blocks, asks again for what is missing and reports progress and
// the end to a progress handler. Acknowledgements and the activity check run on the hub's
// sending scheduler. Created as AutoDeleteThreadObjectImpl<CFileDownloadAgent> by the
// download agents collection, which hands agents out locked.

#include <map>
#include <string>

#include "Runtime/PeriodicSummary.h"
#include "Runtime/ScheduledTaskMethod.h"
#include "Runtime/Sticky.h"
#include "Wire/MessagingEnumerations.h"

class CMessagingConnnectionContext;
class IFileDownloadManagement;
class IRandomPositionWriter;
class IScheduler;
class IXMLLogger;
struct SBinaryPacketFields;

// Progress and end of a download, told to the agent's owner.
class IFileDownloadProgressInterface
{
public:
    // Once, when the transfer ends.
    virtual void HandleTransferEnd(EFileTransferEndReason reason) = 0;
    // After every block written.
    virtual void HandleTransportProgress(const wchar_t* name, unsigned long long received,
                                         unsigned long long wanted, int periodBytes) = 0;

protected:
    ~IFileDownloadProgressInterface() = default;
};

enum EDownloadedBlockOffsetType
{
    DBOT_START = 1,
    DBOT_END = 2
};

// Received byte ranges: start and end (first byte after) entries alternate in key order;
// ranges that touch are merged.
class CDownloadedOffsetsMap : public std::map<unsigned long long, EDownloadedBlockOffsetType>
{
public:
    // Adds the entry only when the offset is not present.
    void Insert(unsigned long long offset, EDownloadedBlockOffsetType type) { emplace(offset, type); }
    // One range covering [start, start + size).
    bool IsDownloadDone(unsigned long long start, unsigned long long size) const;
};

class CFileDownloadAgent : public ILockableSticky
{
public:
    static constexpr int MAX_PENDING_ACKS = 100;
    static constexpr int IDLE_CHECKS_TO_REPEAT = 10;
    static constexpr unsigned long long UNKNOWN_SIZE_REQUEST = 131072;
    static constexpr unsigned long long DATAGRAM_PERIOD_US = 100000;
    static constexpr unsigned long long STREAM_PERIOD_US = 400000;

    CFileDownloadAgent();
    CFileDownloadAgent(const CFileDownloadAgent&) = delete;
    CFileDownloadAgent& operator=(const CFileDownloadAgent&) = delete;

    // ---- Set-up (the caller holds the lock) ----
    // Not counted (the hub owns the collection); takes the hub's sending scheduler (counted).
    void SetProtocol(IFileDownloadManagement* hub);
    void SetConnection(CMessagingConnnectionContext* context);
    // Counted.
    void SetXMLLogger(IXMLLogger* logger);
    void SetMode(int mode) { m_iMode = mode; }
    void SetToken(int token) { m_iToken = token; }
    void SetDownloadRequestParams(EFileTransferCategory category, const std::wstring& directory,
                                  const std::wstring& name, unsigned long long startOffset);
    // The file size; 0 makes the transfer done at once.
    void SetDownloadSize(unsigned long long size);
    void SetWriter(IRandomPositionWriter* writer) { m_pWriter = writer; }
    void SetProgressHandler(IFileDownloadProgressInterface* handler) { m_pProgress = handler; }
    void SetDeviceID(int device) { m_iDeviceID = device; }
    void SetHostType(EStorageHostType type) { m_eHostType = type; }
    // An object deleted with the agent (the writer and progress handler the hub made).
    template <class T>
    void AdoptOwned(T* object)
    {
        m_pOwned = object;
        m_pfnDeleteOwned = [](void* owned) { delete static_cast<T*>(owned); };
    }

    // ---- Queries ----
    int GetToken() const { return m_iToken; }
    int GetDeviceID() const { return m_iDeviceID; }
    EStorageHostType GetHostType() const { return m_eHostType; }
    CMessagingConnnectionContext* GetConnectionContext() const { return m_pContext; }
    bool IsBoundTo(CMessagingConnnectionContext* context) const { return context && m_pContext == context; }
    unsigned long long GetStartOffset() const { return m_ullStartOffset; }
    unsigned long long GetDownloadSize() const { return m_ullSize; }
    bool IsSizeKnown() const { return m_bSizeKnown; }
    unsigned long long GetBytesReceived() const { return m_ullBytesReceived; }
    EFileTransferEndReason GetEndReason() const { return m_eEndReason; }
    bool IsActive() const { return m_bActive; }
    bool IsRequestByPacket() const { return m_bRequestByPacket; }
    int GetPendingAcks() const { return m_iPendingAcks; }
    int GetIdleCounter() const { return m_iIdleCounter; }
    unsigned long long GetActivityPeriod() const { return m_ullActivityPeriod; }
    std::wstring GetPath() const;
    std::string GetRemoteAddress();
    const CPeriodicSummary& GetTrafficSummary() const { return m_psTraffic; }
    const CDownloadedOffsetsMap& GetReceivedRanges() const { return m_mReceived; }
    double GetPortionDone() const;
    // Done, or not active.
    bool IsDone() const { return m_bDone || !m_bActive; }
    // Every byte of the file arrived.
    bool IsComplete() const { return m_bDone; }

    // ---- Transfer ----
    bool StartDownload();
    // A block that completes the file does not close the agent: the caller closes it through
    // the collection with "Complete". Returns false when the block was refused (outside the file, empty, size unknown, not
    // active); such a block is neither written nor acknowledged.
    bool HandleDownloadedBlock(unsigned long long offset, int length, const void* data);
    void HandleBlocksSent();
    void SetEndReason(EFileTransferEndReason reason);
    // Active false; the progress handler is detached and told the end once. The caller holds
    // a reference but not the lock: the handler is called without it.
    void Close();
    void HandleSummaryPeriodComplete() { m_psTraffic.HandlePeriodComplete(); }
    int RequestAllSequences();

    // Scheduled tasks; each holds one reference of the agent.
    void TimeToAckBlocks(IScheduler* scheduler, void* context, int id, bool& reschedule);
    void ActivityCheckTimeArrived(IScheduler* scheduler, void* context, int id, bool& reschedule);
    void AbortTask(IScheduler* scheduler, void* context, int id);

protected:
    virtual ~CFileDownloadAgent();

private:
    bool AcknowledgeBlock(unsigned long long offset);
    bool RequestSequence(unsigned long long offset, unsigned long long size);
    bool WriteReceived(unsigned long long offset, int length, const void* data);
    void ScheduleActivityCheck();
    SBinaryPacketFields* OwnedPacket(SBinaryPacketFields*& packet, int type);
    bool LoggerTakes(int severity) const;

    IFileDownloadManagement* m_pmpmHub;
    CMessagingConnnectionContext* m_pContext;
    CDownloadedOffsetsMap m_mReceived;
    IRandomPositionWriter* m_pWriter;
    IFileDownloadProgressInterface* m_pProgress;
    SBinaryPacketFields* m_pRequestPacket;
    SBinaryPacketFields* m_pAckPacket;
    IScheduler* m_pisSending;
    IXMLLogger* m_pxlLogger;
    CScheduledTaskMethod<CFileDownloadAgent> m_stmAckTask;
    CScheduledTaskMethod<CFileDownloadAgent> m_stmActivityTask;
    CPeriodicSummary m_psTraffic;
    EFileTransferCategory m_eCategory;
    int m_iMode;
    EStorageHostType m_eHostType;
    EFileTransferEndReason m_eEndReason;
    std::wstring m_wsDirectory;
    std::wstring m_wsName;
    int m_iToken;
    int m_iDeviceID;
    int m_iPendingAcks;
    int m_iIdleCounter;
    unsigned long long m_ullStartOffset;
    unsigned long long m_ullSize;
    unsigned long long m_ullBytesReceived;
    unsigned long long m_vAckOffsets[MAX_PENDING_ACKS];
    unsigned long long m_ullActivityPeriod;
    bool m_bDone;
    bool m_bActive;
    bool m_bSizeKnown;
    bool m_bRequestByPacket;
    bool m_bNoAckScheduled;
    bool m_bStreamConnection;
    bool m_bActivityScheduled;
    bool m_bEndReported;
    void* m_pOwned;
    void (*m_pfnDeleteOwned)(void*);
};
