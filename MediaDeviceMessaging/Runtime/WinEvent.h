#pragma once

#include <atomic>
#include <cstdint>

typedef std::uint32_t DWORD;

class CPosixEventObject;

// A manual-reset event: once signalled it stays signalled, and every Wait returns true at
// once, until Reset. Signal wakes every waiter. Wait(0xFFFFFFFF) waits without limit.
class CWinEvent
{
public:
    CWinEvent();
    ~CWinEvent();

    CWinEvent(const CWinEvent&) = delete;
    CWinEvent& operator=(const CWinEvent&) = delete;

    // True when the event is (or becomes) signalled within the given milliseconds.
    bool Wait(DWORD milliseconds);
    // The same for a time in microseconds (0: no wait).
    bool WaitMicroseconds(long long microseconds);
    bool Signal();
    bool Reset();
    bool IsValid() const;

private:
    CPosixEventObject* m_pEventObject;
    std::atomic<int> m_iState;                // 1 after Signal, 0 after Reset (informational)
    std::atomic<DWORD> m_dwPendingThreadID;   // the latest thread inside Wait, all ones when none
};
