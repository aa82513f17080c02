#pragma once

// The commands that the storage thread carries out for their senders, first in first out.
// Each entry is a full copy of the command and a counted reference to the connection context
// it came from (or none), which keeps the context alive until the command has run. Each
// device has a bound on its waiting commands: past it a command is refused, and its sender
// is told by the caller. The hub owns one queue for its whole life.

#include <deque>
#include <map>

#include "Runtime/MutualExclusion.h"
#include "Wire/CaptureDeviceCommand.h"

class CMessagingConnnectionContext;
class CStickyScope;

struct SCaptureDeviceCommandNContext
{
    SCaptureDeviceCommand m_cdcCommand;
    CMessagingConnnectionContext* m_pmccContext = nullptr; // counted
};

class CCaptureDeviceCommandsQueue
{
public:
    // Waiting commands of one device at most.
    static const int DEFAULT_MAX_COMMANDS_PER_DEVICE = 64;

    explicit CCaptureDeviceCommandsQueue(int maxPerDevice = DEFAULT_MAX_COMMANDS_PER_DEVICE);
    // The entries left go, with their references.
    ~CCaptureDeviceCommandsQueue();

    CCaptureDeviceCommandsQueue(const CCaptureDeviceCommandsQueue&) = delete;
    CCaptureDeviceCommandsQueue& operator=(const CCaptureDeviceCommandsQueue&) = delete;

    // Appends a copy and a reference to the context; the number of entries after the append.
    // -1, with nothing appended, when the command's device has its bound of waiting commands.
    int EnqueueCommand(const SCaptureDeviceCommand& command, CMessagingConnnectionContext* context);
    // Removes the oldest entry: its command into out, its context through context, its
    // reference moved into scope (the scope drops what it held; an entry without context
    // leaves the scope empty). False when the queue is empty.
    bool DequeueCommand(SCaptureDeviceCommand& out, CMessagingConnnectionContext** context, CStickyScope& scope);

    int GetCount();
    int GetDeviceCount(int device);
    int GetMaxCommandsPerDevice() const { return m_iMaxPerDevice; }

private:
    CMutualExclusion m_meExclusion;
    const int m_iMaxPerDevice;
    std::deque<SCaptureDeviceCommandNContext> m_dqEntries;
    // Waiting commands by device identifier.
    std::map<int, int> m_mapDeviceCounts;
};
