#include "Network/DatagramBatch.h"

#include <errno.h>
#include <netinet/udp.h>
#include <unistd.h>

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

// Whether this kernel knows UDP_SEGMENT (an older one would send a run as one datagram).
bool KernelCutsRuns()
{
    static const bool cuts = []() {
        int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
        if (probe == -1)
            return false;
        int size = 0;
        socklen_t length = sizeof(size);
        bool known = getsockopt(probe, SOL_UDP, UDP_SEGMENT, &size, &length) == 0;
        close(probe);
        return known;
    }();
    return cuts;
}

// The errors of a kernel that will not cut a message (no checksum offload on the route, a
// segment above the route's MTU, an option it does not know): its datagrams may go singly.
bool RefusesCutting(int error)
{
    return error == EIO || error == EINVAL || error == ENOPROTOOPT || error == EOPNOTSUPP || error == EMSGSIZE;
}

bool SameTarget(const sockaddr_in& a, const sockaddr_in& b)
{
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

const sockaddr_in& TargetOf(const mmsghdr& message)
{
    return *static_cast<const sockaddr_in*>(message.msg_hdr.msg_name);
}

// The datagrams of a message: a header and a body each.
size_t Segments(const mmsghdr& message)
{
    return message.msg_hdr.msg_iovlen / 2;
}

} // namespace

CDatagramBatch::CDatagramBatch(TSendMessages send, bool segmentation)
    : m_pSend(send ? send : &SendMessages), m_bSegmentation(segmentation)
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
    m_mapLast.clear();
    m_piLastOfKey = nullptr;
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
    datagram.m_iNext = -1;
    datagram.m_bFirst = true;
    int added = static_cast<int>(m_vDatagrams.size());
    // A socket and target in one key; beyond 65,535 sockets the datagrams stay in the order
    // they came.
    if (index <= 0xFFFF)
    {
        unsigned long long key = static_cast<unsigned long long>(index) << 48 |
                                 static_cast<unsigned long long>(target.sin_addr.s_addr) << 16 | target.sin_port;
        int* last = m_piLastOfKey;
        if (!last || key != m_ullLastKey)
        {
            auto found = m_mapLast.try_emplace(key, -1).first;
            last = &found->second;
            m_ullLastKey = key;
            m_piLastOfKey = last;
        }
        if (*last >= 0)
        {
            m_vDatagrams[static_cast<size_t>(*last)].m_iNext = added;
            datagram.m_bFirst = false;
        }
        *last = added;
    }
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
    m_vOrder.clear();
    for (size_t n = 0; n < m_vDatagrams.size(); ++n)
        if (m_vDatagrams[n].m_iSocket == index)
            m_vOrder.push_back(n);
    size_t datagrams = m_vOrder.size();
    size_t runs = std::min<size_t>(static_cast<size_t>(m_iThreads), datagrams / MIN_PER_THREAD);
    if (m_bSegmentation || runs > 1)
    {
        // A target's datagrams follow its first one: runs of them for the kernel to cut, and
        // runs of whole targets for the threads.
        m_vOrder.clear();
        for (size_t n = 0; n < m_vDatagrams.size(); ++n)
        {
            const SDatagram& datagram = m_vDatagrams[n];
            if (datagram.m_iSocket != index || !datagram.m_bFirst)
                continue;
            for (int at = static_cast<int>(n); at >= 0; at = m_vDatagrams[static_cast<size_t>(at)].m_iNext)
                m_vOrder.push_back(static_cast<size_t>(at));
        }
    }
    int descriptor = m_vSockets[static_cast<size_t>(index)]->GetSocket();
    bool cut = m_bSegmentation && KernelCutsRuns() &&
               std::find(m_vUncut.begin(), m_vUncut.end(), descriptor) == m_vUncut.end();
    for (size_t n : m_vOrder)
    {
        const SDatagram& datagram = m_vDatagrams[n];
        iovec header;
        header.iov_base = const_cast<unsigned char*>(datagram.m_aHeader);
        header.iov_len = static_cast<size_t>(datagram.m_iHeaderLength);
        iovec body;
        body.iov_base = const_cast<void*>(datagram.m_pBody);
        body.iov_len = static_cast<size_t>(datagram.m_iBodyLength);
        m_vVectors.push_back(header);
        m_vVectors.push_back(body);
    }
    // One message a datagram, or a run of a target's datagrams of one size (the last may be
    // shorter, not empty) in one message the kernel cuts.
    if (m_vControls.size() < m_vOrder.size())
        m_vControls.resize(m_vOrder.size());
    for (size_t at = 0; at < m_vOrder.size();)
    {
        const SDatagram& first = m_vDatagrams[m_vOrder[at]];
        size_t size = static_cast<size_t>(first.m_iHeaderLength + first.m_iBodyLength);
        size_t count = 1;
        size_t bytes = size;
        while (cut && size > 0 && at + count < m_vOrder.size() && count < MAX_SEGMENTS)
        {
            const SDatagram& next = m_vDatagrams[m_vOrder[at + count]];
            size_t length = static_cast<size_t>(next.m_iHeaderLength + next.m_iBodyLength);
            if (!SameTarget(next.m_saTarget, first.m_saTarget) || length == 0 || length > size ||
                bytes + length > MAX_SEGMENTED_BYTES)
                break;
            bytes += length;
            ++count;
            if (length < size)
                break;
        }
        mmsghdr message;
        std::memset(&message, 0, sizeof(message));
        msghdr& header = message.msg_hdr;
        header.msg_name = const_cast<sockaddr_in*>(&first.m_saTarget);
        header.msg_namelen = sizeof(first.m_saTarget);
        header.msg_iov = &m_vVectors[2 * at];
        header.msg_iovlen = 2 * count;
        if (count > 1)
        {
            unsigned char* bytesOfControl = m_vControls[m_vMessages.size()].m_aBytes;
            std::memset(bytesOfControl, 0, sizeof(SControl::m_aBytes));
            header.msg_control = bytesOfControl;
            header.msg_controllen = sizeof(SControl::m_aBytes);
            cmsghdr* control = CMSG_FIRSTHDR(&header);
            control->cmsg_level = SOL_UDP;
            control->cmsg_type = UDP_SEGMENT;
            unsigned short segment = static_cast<unsigned short>(size);
            control->cmsg_len = CMSG_LEN(sizeof(segment));
            std::memcpy(CMSG_DATA(control), &segment, sizeof(segment));
        }
        m_vMessages.push_back(message);
        at += count;
    }

    size_t total = m_vMessages.size();
    std::vector<size_t> starts(1, 0);
    if (runs > 1)
    {
        // Runs of about equal numbers of datagrams that end where the target changes: a
        // target's datagrams stay in one run, in their order.
        size_t at = 0;
        size_t done = 0;
        for (size_t run = 1; run < runs; ++run)
        {
            size_t goal = datagrams * run / runs;
            do
                done += Segments(m_vMessages[at++]);
            while (at < total && done < goal);
            while (at < total && SameTarget(TargetOf(m_vMessages[at]), TargetOf(m_vMessages[at - 1])))
                done += Segments(m_vMessages[at++]);
            if (at >= total)
                break;
            starts.push_back(at);
        }
    }
    starts.push_back(total);
    size_t count = starts.size() - 1;
    std::vector<SRunCounts> counts(count);
    if (count == 1)
        SendRun(m_pSend, descriptor, m_vMessages.data(), total, counts[0]);
    else
    {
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
                SendRun(send, descriptors[run], messages + starts[run], starts[run + 1] - starts[run], counts[run]);
            });
        RunTasks(tasks);
    }
    int all = 0;
    bool refused = false;
    for (const SRunCounts& run : counts)
    {
        all += run.m_iSent;
        m_llFailures += run.m_llFailures;
        m_llCalls += run.m_llCalls;
        refused = refused || run.m_bCutRefused;
    }
    if (refused)
    {
        // Kept for the batch's life; a few at most in practice.
        if (m_vUncut.size() >= 256)
            m_vUncut.erase(m_vUncut.begin());
        m_vUncut.push_back(descriptor);
    }
    return all;
}

void CDatagramBatch::SendRun(TSendMessages send, int descriptor, mmsghdr* messages, size_t total, SRunCounts& counts)
{
    size_t at = 0;
    int interrupted = 0;
    while (at < total)
    {
        unsigned int count = static_cast<unsigned int>(std::min<size_t>(total - at, MAX_PER_CALL));
        ++counts.m_llCalls;
        int result = send(descriptor, &messages[at], count);
        if (result > 0)
        {
            size_t taken = std::min(static_cast<size_t>(result), static_cast<size_t>(count));
            for (size_t n = 0; n < taken; ++n)
                counts.m_iSent += static_cast<int>(Segments(messages[at + n]));
            at += taken;
            interrupted = 0;
            continue;
        }
        if (result < 0 && errno == EINTR && ++interrupted < MAX_INTERRUPTIONS)
            continue;
        interrupted = 0;
        if (result < 0 && messages[at].msg_hdr.msg_controllen > 0 && RefusesCutting(errno))
        {
            // The kernel does not cut this socket's runs: the rest go one datagram a message.
            counts.m_bCutRefused = true;
            std::vector<mmsghdr> single;
            for (size_t n = at; n < total; ++n)
                for (size_t segment = 0; segment < Segments(messages[n]); ++segment)
                {
                    mmsghdr message;
                    std::memset(&message, 0, sizeof(message));
                    message.msg_hdr.msg_name = messages[n].msg_hdr.msg_name;
                    message.msg_hdr.msg_namelen = messages[n].msg_hdr.msg_namelen;
                    message.msg_hdr.msg_iov = messages[n].msg_hdr.msg_iov + 2 * segment;
                    message.msg_hdr.msg_iovlen = 2;
                    single.push_back(message);
                }
            SendRun(send, descriptor, single.data(), single.size(), counts);
            return;
        }
        // The front message is refused (or the call took none): its datagrams are passed over.
        counts.m_llFailures += static_cast<long long>(Segments(messages[at]));
        ++at;
    }
}
