#pragma once

// UDP datagrams gathered for sending with few system calls: each datagram is a short header of
// its own (copied in) followed by a body that many datagrams may share (referenced: it must
// stay until Flush), sent through a socket to a target. Flush hands each socket's datagrams to
// sendmmsg in the order they were added, as many at a time as one call takes; a datagram the
// kernel refuses is counted and passed over, the rest still go. The batch holds one reference
// on every socket it was given until Flush. One thread uses a batch at a time; keep one for
// reuse, as its arrays grow to the largest batch and stay.

#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class CSocketRef;

class CDatagramBatch
{
public:
    // sendmmsg, or a stand-in with its contract: the datagrams sent from the front, or -1 with
    // errno when the first could not be sent.
    typedef int (*TSendMessages)(int socket, mmsghdr* messages, unsigned int count);
    static const int MAX_HEADER = 16;
    // The datagrams one call takes at most.
    static const unsigned int MAX_PER_CALL = 1024;

    // A socket's datagrams beyond this many are shared among threads of the flush, each
    // taking a run of whole targets (so that each target's datagrams keep their order) and
    // sending it through the socket CSocketRef::GetSendingSocket lends that thread.
    static const unsigned int MIN_PER_THREAD = 256;

    explicit CDatagramBatch(TSendMessages send = nullptr);
    // Up to this many threads (the caller's included) send a large batch; 1 by default. The
    // helpers are started at the first batch that needs them and kept until the batch goes.
    void SetSendingThreads(int threads) { m_iThreads = threads < 1 ? 1 : threads; }
    ~CDatagramBatch();
    CDatagramBatch(const CDatagramBatch&) = delete;
    CDatagramBatch& operator=(const CDatagramBatch&) = delete;

    // False (nothing added) without a socket or with a header longer than MAX_HEADER.
    bool Add(CSocketRef* socket, const sockaddr_in& target, const void* header, int headerLength, const void* body,
             int bodyLength);
    int GetCount() const { return static_cast<int>(m_vDatagrams.size()); }
    // Sends every datagram and empties the batch; the datagrams sent.
    int Flush();
    // Datagrams the kernel refused since the batch was made.
    long long GetFailures() const { return m_llFailures; }
    // System calls made since the batch was made.
    long long GetCalls() const { return m_llCalls; }

private:
    struct SDatagram
    {
        int m_iSocket; // index into m_vSockets
        sockaddr_in m_saTarget;
        unsigned char m_aHeader[MAX_HEADER];
        int m_iHeaderLength;
        const void* m_pBody;
        int m_iBodyLength;
    };

    int SendSocket(int index);
    // Sends the messages in calls of at most MAX_PER_CALL; the datagrams sent.
    static int SendRun(TSendMessages send, int descriptor, mmsghdr* messages, size_t count, long long& failures,
                       long long& calls);
    void Clear();

    TSendMessages m_pSend;
    std::vector<CSocketRef*> m_vSockets; // counted
    std::vector<SDatagram> m_vDatagrams;
    std::vector<mmsghdr> m_vMessages;
    std::vector<iovec> m_vVectors;
    long long m_llFailures = 0;
    long long m_llCalls = 0;
    int m_iThreads = 1;

    // Runs the tasks, the first on the calling thread, the others on the helpers; returns
    // when all are done.
    void RunTasks(std::vector<std::function<void()>>& tasks);
    void HelperMain();
    std::vector<std::thread> m_vHelpers;
    std::mutex m_mxTasks;
    std::condition_variable m_cvTasks;
    std::condition_variable m_cvDone;
    std::vector<std::function<void()>>* m_pTasks = nullptr;
    size_t m_uiNextTask = 0;
    size_t m_uiPendingTasks = 0;
    bool m_bStopping = false;
};
