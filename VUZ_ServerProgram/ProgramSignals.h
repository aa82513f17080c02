#pragma once

// The program's own signals: SIGINT and SIGTERM ask for the orderly shutdown, SIGALRM is the
// watchdog's expiry. The handlers do only async-signal-safe work: on a termination signal
// they give SIGINT and SIGTERM back their default action (so that a second one ends the
// process at once) and pass the signal number through a pipe; on SIGALRM they re-arm the
// watchdog timer and pass it on the same way. A watch thread ("Signal Watch") reads the pipe
// and acts outside signal context: a termination signal is noted and signals the done event,
// on which the main thread waits; SIGALRM takes the fatal-state path with the text
// "Main scheduler failed to re-arm alarm!" (a report in the crash file, exit code 1).
// One instance per process.

#include <atomic>

#include "Runtime/SimpleThread.h"

class CWinEvent;

class CProgramSignals final : private CSimpleThread
{
public:
    // Creates the pipe, starts the watch thread and installs the three handlers. The event
    // must live as long as the process. False (nothing installed) when the pipe or the
    // thread cannot be made.
    static bool Install(CWinEvent* doneEvent);
    // The termination signal received, 0 while none.
    static int GetTerminationSignal();

private:
    CProgramSignals();

    int ThreadMain(void* argument) override;

    int m_iReadDescriptor;
    CWinEvent* m_pweDone;
    std::atomic<int> m_iTerminationSignal;
};
