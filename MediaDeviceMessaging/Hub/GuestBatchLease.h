#pragma once

// The batch that one distribution pass of a device packet puts its RTP-over-UDP guests'
// datagrams in: the thread's own, kept for reuse (with threads for thousands of players), or a
// fresh one when a pass runs inside another on the same thread. Each guest's datagrams to one
// target go together, and a run of them as one message the kernel cuts.
//
// What the batch holds leaves when the pass ends, unless a hold is open on the thread: then
// the datagrams of a unit that comes in several device packets wait in the thread's batch until
// the pass of the unit's last packet, so that each guest's datagrams of the unit leave
// together. They never wait past the hold, which is opened around the work of one input event:
// what is left leaves when it closes. A batch of MAX_HELD datagrams or more leaves at the end
// of the pass.

#include <memory>
#include <string>

class CDatagramBatch;
class IXMLLogger;

class CGuestBatchLease
{
public:
    class CHold
    {
    public:
        // The logger hears of the datagrams the kernel refused when the hold sends them.
        explicit CHold(IXMLLogger* logger);
        ~CHold();
        CHold(const CHold&) = delete;
        CHold& operator=(const CHold&) = delete;

    private:
        IXMLLogger* m_pxlLogger;
    };

    static const int MAX_HELD = 32768;

    CGuestBatchLease();
    // Sends what the batch holds when Finish was not called.
    ~CGuestBatchLease();
    CGuestBatchLease(const CGuestBatchLease&) = delete;
    CGuestBatchLease& operator=(const CGuestBatchLease&) = delete;

    CDatagramBatch& Batch();
    // Empty room for bodies that the batch's datagrams point into: it stays (and its bytes do
    // not move) until they were sent, when it is reused.
    std::string& NewBodies();
    // The pass is over: what the batch holds leaves now unless it may wait (above). The
    // datagrams the kernel refused are logged with the device.
    void Finish(bool unitEnded, int device, IXMLLogger* logger);

    struct SBatch;

private:
    SBatch* m_pBatch;
    std::unique_ptr<SBatch> m_upOwn;
    bool m_bFinished = false;
};
