#include "Network/DatagramBatch.h"

#include <errno.h>

#include <algorithm>
#include <cstring>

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
    Clear();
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
    size_t at = 0;
    int sent = 0;
    int interrupted = 0;
    while (at < m_vMessages.size())
    {
        unsigned int count = static_cast<unsigned int>(std::min<size_t>(m_vMessages.size() - at, MAX_PER_CALL));
        ++m_llCalls;
        int result = m_pSend(descriptor, &m_vMessages[at], count);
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
        ++m_llFailures;
        ++at;
    }
    return sent;
}
