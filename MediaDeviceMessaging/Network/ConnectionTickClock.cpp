/*
 * Collects notes from members in four lists, each guarded by its own mutex, until a consumer
 * empties a list in one go. Note and Take do the work for the three lists of plain pointers; the
 * device list holds pairs and repeats the same steps. No method holds two of these mutexes at
 * once.
 */
#include "Network/ConnectionTickClock.h"

void CConnectionTickClock::Note(std::mutex& mutex, std::vector<IMessagingConnectionContext*>& list,
                                IMessagingConnectionContext* member)
{
    if (!member)
        return;
    std::lock_guard<std::mutex> lock(mutex);
    try
    {
        // Duplicates are kept: a member noted twice before the next take appears twice in the
        // taken list.
        list.push_back(member);
    }
    catch (const std::bad_alloc&)
    {
        // Not noted: a wake keeps its armed second; the others are lost for this second.
    }
}

void CConnectionTickClock::Take(std::mutex& mutex, std::vector<IMessagingConnectionContext*>& list,
                                std::vector<IMessagingConnectionContext*>& taken)
{
    // Emptied before the swap, so the shared list starts over empty and the lock covers only an
    // exchange of storage, however many notes there are.
    taken.clear();
    std::lock_guard<std::mutex> lock(mutex);
    taken.swap(list);
}

void CConnectionTickClock::Wake(IMessagingConnectionContext* member)
{
    Note(m_mtxWakes, m_vWakes, member);
}

void CConnectionTickClock::TakeWakes(std::vector<IMessagingConnectionContext*>& woken)
{
    Take(m_mtxWakes, m_vWakes, woken);
}

void CConnectionTickClock::NoteTraffic(IMessagingConnectionContext* member)
{
    Note(m_mtxTraffic, m_vTraffic, member);
}

void CConnectionTickClock::TakeTrafficNotes(std::vector<IMessagingConnectionContext*>& noted)
{
    Take(m_mtxTraffic, m_vTraffic, noted);
}

void CConnectionTickClock::NoteStateChange(IMessagingConnectionContext* member)
{
    Note(m_mtxStates, m_vStates, member);
}

void CConnectionTickClock::TakeStateNotes(std::vector<IMessagingConnectionContext*>& noted)
{
    Take(m_mtxStates, m_vStates, noted);
}

void CConnectionTickClock::NoteKnownDevice(IMessagingConnectionContext* member, int device)
{
    if (!member)
        return;
    std::lock_guard<std::mutex> lock(m_mtxDevices);
    try
    {
        m_vDevices.emplace_back(member, device);
    }
    catch (const std::bad_alloc&)
    {
        // Not noted: the member keeps the device when it disconnects (introduced no more).
    }
}

void CConnectionTickClock::TakeKnownDeviceNotes(std::vector<TDeviceNote>& noted)
{
    // Whatever the caller's vector still held is dropped, not added to.
    noted.clear();
    std::lock_guard<std::mutex> lock(m_mtxDevices);
    noted.swap(m_vDevices);
}
