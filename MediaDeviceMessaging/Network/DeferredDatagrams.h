#pragma once

// Datagrams sent on one thread while a batch is open there: kept and sent together, by
// sendmmsg, when the batch closes. An input thread opens one around the datagrams it read at
// one wake-up, so that the answers to them cost a system call per batch rather than one per
// answer. Only datagrams through a counted socket (a listener's, CSocketRef) are kept; their
// bytes are copied, so the caller's buffer is free at once. Before they leave, the batch runs
// the work handed to it for its end (AddEndHandler), such as acknowledgements gathered over
// the batch. Batches nest: an inner one is part of the outer one, which sends.
// Kept datagrams leave in the order they were kept (per socket); past MAX_DATAGRAMS or
// MAX_BYTES the ones kept so far are sent first.

#include <netinet/in.h>

#include "Runtime/Sticky.h"

class CSocketRef;

class CDeferredDatagrams
{
public:
    // Work to be done on the thread at the end of its batch.
    class IEndHandler : public virtual ISticky
    {
    public:
        virtual void HandleBatchEnd() = 0;

    protected:
        ~IEndHandler() = default;
    };

    static const int MAX_DATAGRAMS = 64;
    static const int MAX_BYTES = 64 * 1024;

    // Opens a batch on the calling thread (or joins the one open).
    CDeferredDatagrams();
    // The outermost closes: the end handlers run, in the order they were given (the datagrams
    // they send are part of the batch), then the datagrams leave.
    ~CDeferredDatagrams();

    CDeferredDatagrams(const CDeferredDatagrams&) = delete;
    CDeferredDatagrams& operator=(const CDeferredDatagrams&) = delete;

    static bool IsOpen();
    // Keeps a copy of the datagram for the calling thread's batch; false (nothing kept) when no
    // batch is open there, without a socket, or for a datagram longer than MAX_BYTES.
    static bool Add(CSocketRef* socket, const sockaddr_in& target, const void* data, int length);
    // The handler runs once at the end of the calling thread's batch, holding a reference until
    // then; false (no reference taken) when no batch is open there.
    static bool AddEndHandler(IEndHandler* handler);
    // On the calling thread, since it started: the system calls that sent kept datagrams, and
    // the kept datagrams the kernel refused.
    static long long GetThreadSendCalls();
    static long long GetThreadFailures();
};
