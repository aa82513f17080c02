#pragma once

#include "Runtime/Sticky.h"

#include <mutex>
#include <vector>

// A counted owner of one socket descriptor, shared by a datagram listener and the reply
// senders it makes: the descriptor is closed when the last reference goes. Created as
// AutoDeleteThreadObjectImpl<CSocketRef>.
//
// A UDP socket bound with SO_REUSEPORT may also lend its sending threads sockets of their own
// bound to the same address and port (GetSendingSocket), so that their datagrams leave from
// that port without sharing one socket; they are closed with it.
class CSocketRef : public ISticky
{
public:
    // Takes ownership of the descriptor (-1 for none).
    explicit CSocketRef(int socket = -1) : m_iSocket(socket) {}

    CSocketRef(const CSocketRef&) = delete;
    CSocketRef& operator=(const CSocketRef&) = delete;

    int GetSocket() const { return m_iSocket; }

    // The descriptor sending thread index (0 the first) sends through: 0 gets the socket
    // itself, any other index a socket of its own bound where this one is, made at the first
    // call. The socket itself when that cannot be made (no SO_REUSEPORT, a failed bind).
    int GetSendingSocket(int index);

protected:
    ~CSocketRef();

private:
    const int m_iSocket;
    std::mutex m_mxSending;
    // Index n - 1 holds thread n's descriptor; -1 where none could be made.
    std::vector<int> m_vSending;
    bool m_bSendingRefused = false;   // this socket cannot lend any
};
