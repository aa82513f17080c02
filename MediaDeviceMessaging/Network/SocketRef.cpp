#include "Network/SocketRef.h"

#include <unistd.h>

CSocketRef::~CSocketRef()
{
    if (m_iSocket != -1)
        close(m_iSocket);
}
