#include "Network/DatagramBatch.h"

#include <errno.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "Network/SocketRef.h"

namespace
{

// A call interrupted this many times in a row gives up on its front datagram.
const int MAX_INTERRUPTIONS = 8;

int SendMessages(int socket, mmsghdr* messages, unsigned int count)
{
    return sendmmsg(socket, messages, count, MSG_NOSIGNAL);
}

} // namespace

CDatagramBatch::CDatagramBatch(TSendMessages send) : m_pSend(send ? send : &SendMessages)
{
}

CDatagramBatch::~CDatagramBatch()
{
    {
        std::lock_guard<std::mutex> lock(m_mxTasks);
        m_bStopping = true;
    }
    m_cvTasks.notify_all();
    for (std::thread& helper : m_vHelpers)
        helper.join();
    Clear();
}

void CDatagramBatch::HelperMain()
{
    std::unique_lock<std::mutex> lock(m_mxTasks);
    for (;;)
    {
        m_cvTasks.wait(lock, [this]() { return m_bStopping || (m_pTasks && m_uiNextTask < m_pTasks->size()); });
        if (m_bStopping)
            return;
        std::function<void()>& task = (*m_pTasks)[m_uiNextTask++];
        lock.unlock();
        task();
        lock.lock();
        if (--m_uiPendingTasks == 0)
            m_cvDone.notify_all();
    }
}

void CDatagramBatch::RunTasks(std::vector<std::function<void()>>& tasks)
{
    if (tasks.empty())
        return;
    while (m_vHelpers.size() + 1 < tasks.size())
        m_vHelpers.emplace_back([this]() { HelperMain(); });
    {
        std::lock_guard<std::mutex> lock(m_mxTasks);
        m_pTasks = &tasks;
        m_uiNextTask = 1;
        m_uiPendingTasks = tasks.size() - 1;
    }
    m_cvTasks.notify_all();
    tasks[0]();
    std::unique_lock<std::mutex> lock(m_mxTasks);
    m_cvDone.wait(lock, [this]() { return m_uiPendingTasks == 0; });
    m_pTasks = nullptr;
}

void CDatagramBatch::Clear()
{
    for (CSocketRef* socket : m_vSockets)
        socket->Release();
    m_vSockets.clear();
    m_vDatagrams.clear();
}

bool CDatagramBatch::Add(CSocketRef* socket, const sockaddr_in& target, const void* header, int headerLength,
                         const void* body, int bodyLength)
{
    if (!socket || headerLength < 0 || headerLength > MAX_HEADER || bodyLength < 0)
        return false;
    // Most batches have one socket: the last one is looked at first.
    int index = -1;
    for (int n = static_cast<int>(m_vSockets.size()) - 1; n >= 0; --n)
        if (m_vSockets[static_cast<size_t>(n)] == socket)
        {
            index = n;
            break;
        }
    if (index < 0)
    {
        socket->AddRef();
        m_vSockets.push_back(socket);
        index = static_cast<int>(m_vSockets.size()) - 1;
    }
    SDatagram datagram;
    datagram.m_iSocket = index;
    datagram.m_saTarget = target;
    if (headerLength > 0)
        std::memcpy(datagram.m_aHeader, header, static_cast<size_t>(headerLength));
    datagram.m_iHeaderLength = headerLength;
    datagram.m_pBody = body;
    datagram.m_iBodyLength = body ? bodyLength : 0;
    m_vDatagrams.push_back(datagram);
    return true;
}

int CDatagramBatch::Flush()
{
    int sent = 0;
    for (size_t index = 0; index < m_vSockets.size(); ++index)
        sent += SendSocket(static_cast<int>(index));
    Clear();
    return sent;
}

int CDatagramBatch::SendSocket(int index)
{
    m_vMessages.clear();
    m_vVectors.clear();
    // Pointers into the vectors are taken once both are complete.
    for (const SDatagram& datagram : m_vDatagrams)
    {
        if (datagram.m_iSocket != index)
            continue;
        iovec header;
        header.iov_base = const_cast<unsigned char*>(datagram.m_aHeader);
        header.iov_len = static_cast<size_t>(datagram.m_iHeaderLength);
        iovec body;
        body.iov_base = const_cast<void*>(datagram.m_pBody);
        body.iov_len = static_cast<size_t>(datagram.m_iBodyLength);
        m_vVectors.push_back(header);
        m_vVectors.push_back(body);
        mmsghdr message;
        std::memset(&message, 0, sizeof(message));
        message.msg_hdr.msg_name = const_cast<sockaddr_in*>(&datagram.m_saTarget);
        message.msg_hdr.msg_namelen = sizeof(datagram.m_saTarget);
        m_vMessages.push_back(message);
    }
    for (size_t n = 0; n < m_vMessages.size(); ++n)
    {
        m_vMessages[n].msg_hdr.msg_iov = &m_vVectors[2 * n];
        m_vMessages[n].msg_hdr.msg_iovlen = 2;
    }
    int descriptor = m_vSockets[static_cast<size_t>(index)]->GetSocket();
    size_t total = m_vMessages.size();
    size_t runs = std::min<size_t>(static_cast<size_t>(m_iThreads), total / MIN_PER_THREAD);
    if (runs <= 1)
        return SendRun(m_pSend, descriptor, m_vMessages.data(), total, m_llFailures, m_llCalls);
    // Runs of about equal length that end where the target changes: a target's datagrams stay
    // in one run, in their order.
    std::vector<size_t> starts(1, 0);
    for (size_t run = 1; run < runs; ++run)
    {
        size_t at = std::max(starts.back() + 1, total * run / runs);
        while (at < total &&
               std::memcmp(m_vMessages[at].msg_hdr.msg_name, m_vMessages[at - 1].msg_hdr.msg_name, sizeof(sockaddr_in)) == 0)
            ++at;
        if (at >= total)
            break;
        starts.push_back(at);
    }
    starts.push_back(total);
    size_t count = starts.size() - 1;
    std::vector<int> sent(count, 0);
    std::vector<long long> failures(count, 0);
    std::vector<long long> calls(count, 0);
    TSendMessages send = m_pSend;
    mmsghdr* messages = m_vMessages.data();
    // Each run leaves through a socket of its own bound to the same port, where the socket
    // lends one: threads sharing one socket contend for it in the kernel.
    std::vector<int> descriptors(count, descriptor);
    for (size_t run = 1; run < count; ++run)
        descriptors[run] = m_vSockets[static_cast<size_t>(index)]->GetSendingSocket(static_cast<int>(run));
    std::vector<std::function<void()>> tasks;
    for (size_t run = 0; run < count; ++run)
        tasks.emplace_back([&, run]() {
            sent[run] = SendRun(send, descriptors[run], messages + starts[run], starts[run + 1] - starts[run],
                                failures[run], calls[run]);
        });
    RunTasks(tasks);
    int all = 0;
    for (size_t run = 0; run < count; ++run)
    {
        all += sent[run];
        m_llFailures += failures[run];
        m_llCalls += calls[run];
    }
    return all;
}

int CDatagramBatch::SendRun(TSendMessages send, int descriptor, mmsghdr* messages, size_t total, long long& failures,
                            long long& calls)
{
    size_t at = 0;
    int sent = 0;
    int interrupted = 0;
    while (at < total)
    {
        unsigned int count = static_cast<unsigned int>(std::min<size_t>(total - at, MAX_PER_CALL));
        ++calls;
        int result = send(descriptor, &messages[at], count);
        if (result > 0)
        {
            int taken = std::min(result, static_cast<int>(count));
            sent += taken;
            at += static_cast<size_t>(taken);
            interrupted = 0;
            continue;
        }
        if (result < 0 && errno == EINTR && ++interrupted < MAX_INTERRUPTIONS)
            continue;
        interrupted = 0;
        // The front datagram is refused (or the call took none): it is passed over.
        ++failures;
        ++at;
    }
    return sent;
}
