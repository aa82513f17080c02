#pragma once

// UDP datagrams gathered for sending with few system calls: each datagram is a short header of
// its own (copied in) followed by a body that many datagrams may share (referenced: it must
// stay until Flush), sent through a socket to a target. Flush hands each socket's datagrams to
// sendmmsg in the order they were added, as many at a time as one call takes; a datagram the
// kernel refuses is counted and passed over, the rest still go. The batch holds one reference
// on every socket it was given until Flush. One thread uses a batch at a time; keep one for
// reuse, as its arrays grow to the largest batch and stay.
//
// A batch made to cut runs (segmentation), and one whose socket's datagrams are shared among
// threads, sends each socket's datagrams to one target together, in the order they were added
// (the targets in the order of their first datagram). With segmentation a run of them whose
// sizes are equal (but the last, which may be shorter) goes as one message that the kernel cuts
// into those datagrams (UDP_SEGMENT). Each receiver gets the same datagrams in the same order as
// without. Where the kernel refuses to cut for a socket, the run's datagrams go one a message,
// and so do that socket's later ones.

#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Runtime/SeededHash.h"

class CSocketRef;

class CDatagramBatch
{
public:
    // sendmmsg, or a stand-in with its contract: the messages sent from the front, or -1 with
    // errno when the first could not be sent.
    typedef int (*TSendMessages)(int socket, mmsghdr* messages, unsigned int count);
    static const int MAX_HEADER = 16;
    // The messages one call takes at most.
    static const unsigned int MAX_PER_CALL = 1024;
    // A message the kernel cuts carries at most this many datagrams and bytes (an IPv4 UDP
    // payload).
    static constexpr unsigned int MAX_SEGMENTS = 64;
    static constexpr size_t MAX_SEGMENTED_BYTES = 65507;

    // A socket's datagrams beyond this many are shared among threads of the flush, each
    // taking a run of whole targets (so that each target's datagrams keep their order) and
    // sending it through the socket CSocketRef::GetSendingSocket lends that thread.
    static const unsigned int MIN_PER_THREAD = 256;

    explicit CDatagramBatch(TSendMessages send = nullptr, bool segmentation = false);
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
        // The next datagram of the socket to the same target (-1 none), and whether this one
        // is the first.
        int m_iNext;
        bool m_bFirst;
    };
    // What the threads of one socket's flush tell.
    struct SRunCounts
    {
        int m_iSent = 0;
        long long m_llFailures = 0;
        long long m_llCalls = 0;
        bool m_bCutRefused = false;
    };

    int SendSocket(int index);
    // Sends the messages in calls of at most MAX_PER_CALL.
    static void SendRun(TSendMessages send, int descriptor, mmsghdr* messages, size_t count, SRunCounts& counts);
    void Clear();

    TSendMessages m_pSend;
    const bool m_bSegmentation;
    std::vector<CSocketRef*> m_vSockets; // counted
    std::vector<SDatagram> m_vDatagrams;
    std::vector<mmsghdr> m_vMessages;
    std::vector<iovec> m_vVectors;
    std::vector<size_t> m_vOrder; // a socket's datagrams in the order they leave
    struct SControl
    {
        alignas(cmsghdr) unsigned char m_aBytes[CMSG_SPACE(sizeof(unsigned short))];
    };
    std::vector<SControl> m_vControls; // per message
    // Per socket and target the last datagram added; the last one looked up.
    std::unordered_map<unsigned long long, int, CSeededHash> m_mapLast;
    unsigned long long m_ullLastKey = 0;
    int* m_piLastOfKey = nullptr;
    // Sockets whose runs the kernel would not cut: they send one datagram a message.
    std::vector<int> m_vUncut;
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
