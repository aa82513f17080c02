#pragma once

#include "Runtime/Sticky.h"

// A counted owner of one socket descriptor, shared by a datagram listener and the reply
// senders it makes. Created as AutoDeleteThreadObjectImpl<CSocketRef>; the descriptor is
// closed when the last reference goes (not when it is -1).
class CSocketRef : public virtual ISticky
{
public:
    explicit CSocketRef(int socket) : m_iSocket(socket) {}

    CSocketRef(const CSocketRef&) = delete;
    CSocketRef& operator=(const CSocketRef&) = delete;

    int GetSocket() const { return m_iSocket; }

protected:
    ~CSocketRef();

private:
    const int m_iSocket;
};
