#include "Connections/UnidentifiedPeersBudget.h"

void CUnidentifiedPeersBudget::SetLimits(size_t peer, size_t total)
{
    m_stPeerLimit = peer;
    m_stTotalLimit = total;
}

bool CUnidentifiedPeersBudget::Take(size_t bytes)
{
    size_t held = m_stHeld.load();
    for (;;)
    {
        size_t limit = m_stTotalLimit.load();
        if (bytes > limit || held > limit - bytes)
            return false;
        if (m_stHeld.compare_exchange_weak(held, held + bytes))
            return true;
    }
}

void CUnidentifiedPeersBudget::Give(size_t bytes)
{
    size_t held = m_stHeld.load();
    while (!m_stHeld.compare_exchange_weak(held, held >= bytes ? held - bytes : 0))
    {
    }
}
