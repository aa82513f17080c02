#include "Network/ConnectionTickClock.h"

void CConnectionTickClock::Wake(IMessagingConnectionContext* member)
{
    if (!member)
        return;
    std::lock_guard<std::mutex> lock(m_mtxWakes);
    try
    {
        m_vWakes.push_back(member);
    }
    catch (const std::bad_alloc&)
    {
        // Not woken: its armed second still comes.
    }
}

void CConnectionTickClock::TakeWakes(std::vector<IMessagingConnectionContext*>& woken)
{
    woken.clear();
    std::lock_guard<std::mutex> lock(m_mtxWakes);
    woken.swap(m_vWakes);
}
