#pragma once

#include "Runtime/Sticky.h"

// A counted owner of one socket descriptor, shared by a datagram listener and the reply
// senders it makes: the descriptor is closed when the last reference goes. Created as
// AutoDeleteThreadObjectImpl<CSocketRef>.
class CSocketRef : public ISticky
{
public:
    // Takes ownership of the descriptor (-1 for none).
    explicit CSocketRef(int socket = -1) : m_iSocket(socket) {}

    CSocketRef(const CSocketRef&) = delete;
    CSocketRef& operator=(const CSocketRef&) = delete;

    int GetSocket() const { return m_iSocket; }

protected:
    ~CSocketRef();

private:
    const int m_iSocket;
};
