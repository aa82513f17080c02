#pragma once

// The seconds of a connections set's sweeps, and the members that asked to be ticked at the
// next sweep. Shared by the set and its members (each holds it), so that a member may read the
// clock and ask for a tick under any lock of its own, and after the set has gone.

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

class IMessagingConnectionContext;

class CConnectionTickClock
{
public:
    CConnectionTickClock() = default;
    CConnectionTickClock(const CConnectionTickClock&) = delete;
    CConnectionTickClock& operator=(const CConnectionTickClock&) = delete;

    // Sweeps so far.
    long long Now() const { return m_llSeconds.load(std::memory_order_acquire); }
    // The next sweep begins; returns its second.
    long long Advance() { return m_llSeconds.fetch_add(1, std::memory_order_acq_rel) + 1; }

    // The member is ticked at the next sweep, whatever it is armed for. Takes only a lock of
    // the clock's own; the member is named, not referenced (the set checks it is still one).
    void Wake(IMessagingConnectionContext* member);
    // The members woken since the last call.
    void TakeWakes(std::vector<IMessagingConnectionContext*>& woken);

    // Members that tell (IMessagingConnectionContext::TellsTrafficAndState): the member
    // counted traffic in the current summary period (told once a period), or its reported
    // connection state changed. Named, not referenced, as with Wake.
    void NoteTraffic(IMessagingConnectionContext* member);
    void TakeTrafficNotes(std::vector<IMessagingConnectionContext*>& noted);
    void NoteStateChange(IMessagingConnectionContext* member);
    void TakeStateNotes(std::vector<IMessagingConnectionContext*>& noted);
    // Members that tell their devices (IMessagingConnectionContext::TellsKnownDevices): the
    // member took the device into its introductions (pending or made), so it is to be told
    // when the device disconnects. Named, not referenced, as with Wake.
    typedef std::pair<IMessagingConnectionContext*, int> TDeviceNote;
    void NoteKnownDevice(IMessagingConnectionContext* member, int device);
    void TakeKnownDeviceNotes(std::vector<TDeviceNote>& noted);

private:
    static void Note(std::mutex& mutex, std::vector<IMessagingConnectionContext*>& list,
                     IMessagingConnectionContext* member);
    static void Take(std::mutex& mutex, std::vector<IMessagingConnectionContext*>& list,
                     std::vector<IMessagingConnectionContext*>& taken);

    std::atomic<long long> m_llSeconds{0};
    std::mutex m_mtxWakes;
    std::vector<IMessagingConnectionContext*> m_vWakes;   // m_mtxWakes
    std::mutex m_mtxTraffic;
    std::vector<IMessagingConnectionContext*> m_vTraffic;   // m_mtxTraffic
    std::mutex m_mtxStates;
    std::vector<IMessagingConnectionContext*> m_vStates;    // m_mtxStates
    std::mutex m_mtxDevices;
    std::vector<TDeviceNote> m_vDevices;                    // m_mtxDevices
};
