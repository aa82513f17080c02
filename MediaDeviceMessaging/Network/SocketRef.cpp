/*
 * Makes extra UDP sockets on demand by copying the owned socket's family and bound address to a
 * new one. Outcomes, failures included, are kept in a slot list under a mutex, so a settled slot
 * is not tried again. Callers fall back to the owned descriptor.
 */
#include "Network/SocketRef.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

// A UDP socket bound where the given one is, beside it in its SO_REUSEPORT group; -1 if none.
int BindBeside(int socket)
{
    int reuse = 0;
    socklen_t length = sizeof(reuse);
    if (getsockopt(socket, SOL_SOCKET, SO_REUSEPORT, &reuse, &length) != 0 || reuse == 0)
        return -1;
    int type = 0;
    length = sizeof(type);
    if (getsockopt(socket, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_DGRAM)
        return -1;
    sockaddr_storage local;
    socklen_t size = sizeof(local);
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &size) != 0 ||
        (local.ss_family != AF_INET && local.ss_family != AF_INET6))
        return -1;
    int beside = ::socket(local.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (beside == -1)
        return -1;
    // The option must be set before bind, or the address already in use would be refused.
    if (setsockopt(beside, SOL_SOCKET, SO_REUSEPORT, &reuse, sizeof(reuse)) != 0 ||
        bind(beside, reinterpret_cast<const sockaddr*>(&local), size) != 0)
    {
        close(beside);
        return -1;
    }
    return beside;
}

} // namespace

CSocketRef::~CSocketRef()
{
    for (int descriptor : m_vSending)
        if (descriptor != -1)
            close(descriptor);
    if (m_iSocket != -1)
        close(m_iSocket);
}

int CSocketRef::GetSendingSocket(int index)
{
    // Thread 0 returns here without taking the lock.
    if (index <= 0 || m_iSocket == -1)
        return m_iSocket;
    std::lock_guard<std::mutex> lock(m_mxSending);
    size_t slot = static_cast<size_t>(index - 1);
    if (slot < m_vSending.size())
        return m_vSending[slot] != -1 ? m_vSending[slot] : m_iSocket;
    if (m_bSendingRefused)
        return m_iSocket;
    // Fills every slot up to the wanted one: a first call with index 3 makes slots 0, 1 and 2. A
    // failure after the first slot is stored as -1, and that thread shares the owned socket.
    while (m_vSending.size() <= slot)
    {
        int descriptor = BindBeside(m_iSocket);
        if (descriptor == -1 && m_vSending.empty())
        {
            // Not a socket that can lend any: asked no more.
            m_bSendingRefused = true;
            return m_iSocket;
        }
        m_vSending.push_back(descriptor);
    }
    return m_vSending[slot] != -1 ? m_vSending[slot] : m_iSocket;
}
