#pragma once

#include <atomic>
#include <string>

#include "Connections/WSUploadAgent.h"
#include "Runtime/FileAccess.h"
#include "Runtime/LoggerInterfaces.h"
#include "Runtime/MutualExclusion.h"
#include "Runtime/ScheduledTaskMethod.h"

class IFileTransferHub;
class IScheduler;

// Sends a file as a "200 OK" answer in blocks of 4,096 bytes: each block is read on the read
// scheduler (the hub's storage thread) and written to the connection on the send scheduler
// (the sending thread); the next read starts when the connection has room, or at its next
// write-space event. At most one block is in flight. Every scheduled task holds a reference,
// so the agent lives until its last task has run or been aborted. The connection is looked
// up by index for every use; the agent holds no reference on it.
//
// The path is opened as given (a symbolic link as its last section is not followed, and only a
// regular file is sent): the creator decides which file may be served. A range set before
// Start sends that part of the file as "206 Partial Content" ("416 Range Not Satisfiable" when
// it begins at or after the end). While the body goes out the connection knows that its reply
// continues, so that a connection which ends after its reply waits for the whole body.
// Created only as AutoDeleteThreadObjectImpl<CWSFileUploadAgent>.
class CWSFileUploadAgent : public IWSUploadAgent
{
public:
    static const int BLOCK_SIZE = 4096;

    enum EState
    {
        ST_CREATED = 0,
        ST_READ_SCHEDULED = 1,
        ST_SEND_SCHEDULED = 2,
        ST_WAITING_FOR_SPACE = 3
    };

    CWSFileUploadAgent();

    CWSFileUploadAgent(const CWSFileUploadAgent&) = delete;
    CWSFileUploadAgent& operator=(const CWSFileUploadAgent&) = delete;

    // Set before Start. The hub is not counted: it outlives its schedulers' tasks.
    void SetHub(IFileTransferHub* hub) { m_pHub = hub; }
    void SetContextIndex(int index) { m_iContextIndex = index; }
    void SetPath(const std::wstring& path) { m_wsPath = path; }
    void SetReadScheduler(IScheduler* scheduler) { m_pisReadScheduler = scheduler; }
    void SetSendScheduler(IScheduler* scheduler) { m_pisSendScheduler = scheduler; }
    void SetCacheable(bool cacheable) { m_bCacheable = cacheable; }
    // The bytes from first on, count of them (0: to the end), as IWebServerExtContext::GetHTTPRange
    // gives them.
    void SetRange(unsigned long long first, unsigned long long count)
    {
        m_bRange = true;
        m_ullRangeFirst = first;
        m_ullRangeCount = count;
    }

    // Opens the file read-only (false, nothing sent, when it cannot), sends the header and,
    // unless there is nothing to send, schedules the first read.
    bool Start();
    // "200 OK" with the content type of the file's extension and the whole size, or the
    // partial answer of the range; false when the connection is gone.
    bool SendHTTPHeader();

    void ContinueWriteReliableBuffer() override;
    // Cancels the scheduled read or send; a task under way schedules nothing more.
    void Close() override;
    bool IsDone() const override { return m_bDone.load(); }

    int GetState();
    unsigned long long GetFileSize() const { return m_ullFileSize; }
    const std::wstring& GetExtension() const { return m_wsExtension; }

    // The scheduled halves of one block and the abort of either.
    void TimeToReadNextBlock(IScheduler* scheduler, void* context, int id, bool& reschedule);
    void TimeToSendBlock(IScheduler* scheduler, void* context, int id, bool& reschedule);
    void AbortScheduledOp(IScheduler* scheduler, void* context, int id);

protected:
    ~CWSFileUploadAgent();

private:
    // Agent mutex held: state 1 and the read task scheduled at once.
    void ScheduleReadNextBlock();
    // The connection is told whether the reply still goes on.
    void SetReplyContinues(bool continues);
    // The body cannot be completed (the file failed or the connection refused a block):
    // logged, and the connection ends once what it holds has gone out.
    void EndCutShort(const wchar_t* reason, IBaseLogger::Severity severity);

    CMutualExclusion m_meExclusion;
    CFileAccess m_faFile;
    std::wstring m_wsPath;
    IScheduler* m_pisReadScheduler = nullptr;
    IScheduler* m_pisSendScheduler = nullptr;
    CScheduledTaskMethod<CWSFileUploadAgent> m_stmReadTask;
    CScheduledTaskMethod<CWSFileUploadAgent> m_stmSendTask;
    IFileTransferHub* m_pHub = nullptr;
    int m_iContextIndex = -1;
    std::atomic<bool> m_bDone{false};
    bool m_bDrainSignalled = false;
    bool m_bCacheable = false;
    bool m_bRange = false;
    bool m_bUnsatisfiable = false;
    unsigned long long m_ullRangeFirst = 0;
    unsigned long long m_ullRangeCount = 0;
    std::wstring m_wsExtension;
    unsigned long long m_ullFileSize = 0;
    unsigned long long m_ullRemaining = 0;
    unsigned long long m_ullSent = 0; // body bytes the connection took
    int m_iBlockLength = 0;
    unsigned char m_ucBlock[BLOCK_SIZE];
    int m_iState = ST_CREATED;
};
