#include "ProgramSignals.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include "MainThreadWatchdog.h"
#include "Runtime/ExceptionReport.h"
#include "Runtime/StateReport.h"
#include "Runtime/WinEvent.h"

namespace
{

// The write end of the pipe, read by the handlers; -1 until installed. Never closed, so that
// a late signal never writes into a reused descriptor.
std::atomic<int> s_iSignalPipe(-1);
CProgramSignals* s_ppsInstance = nullptr;

void SetAction(int signal, void (*handler)(int))
{
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(signal, &action, nullptr);
}

void PassOn(int signal)
{
    int descriptor = s_iSignalPipe.load();
    if (descriptor < 0)
        return;
    unsigned char number = static_cast<unsigned char>(signal);
    // A full pipe already holds a signal for the watch thread: nothing is lost that matters.
    ssize_t written = write(descriptor, &number, 1);
    (void)written;
}

extern "C" void signalHandler(int signal)
{
    int savedErrno = errno;
    SetAction(SIGINT, SIG_DFL);
    SetAction(SIGTERM, SIG_DFL);
    PassOn(signal);
    errno = savedErrno;
}

extern "C" void MainSchedulerAlarmSignalHandler(int signal)
{
    int savedErrno = errno;
    CMainThreadWatchdog::ReArmAlarmFromSignal();
    PassOn(signal);
    errno = savedErrno;
}

} // namespace

CProgramSignals::CProgramSignals() : m_iReadDescriptor(-1), m_pweDone(nullptr), m_iTerminationSignal(0)
{
}

bool CProgramSignals::Install(CWinEvent* doneEvent)
{
    CFunctionSwitch fs("PS::Install");
    if (s_ppsInstance)
        return false;
    int descriptors[2];
    if (pipe2(descriptors, O_CLOEXEC) != 0)
        return false;
    // The handlers never block on a full pipe.
    fcntl(descriptors[1], F_SETFL, fcntl(descriptors[1], F_GETFL) | O_NONBLOCK);
    // Lives as long as the process: the watch thread never ends.
    CProgramSignals* instance = new CProgramSignals();
    instance->m_iReadDescriptor = descriptors[0];
    instance->m_pweDone = doneEvent;
    if (!instance->StartThread("Signal Watch", nullptr, nullptr))
    {
        close(descriptors[0]);
        close(descriptors[1]);
        delete instance;
        return false;
    }
    s_ppsInstance = instance;
    s_iSignalPipe = descriptors[1];
    SetAction(SIGINT, signalHandler);
    SetAction(SIGTERM, signalHandler);
    SetAction(SIGALRM, MainSchedulerAlarmSignalHandler);
    return true;
}

int CProgramSignals::GetTerminationSignal()
{
    return s_ppsInstance ? s_ppsInstance->m_iTerminationSignal.load() : 0;
}

int CProgramSignals::ThreadMain(void*)
{
    for (;;)
    {
        unsigned char number = 0;
        ssize_t got = read(m_iReadDescriptor, &number, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return 0;
        int sig = number;
        if (sig == SIGALRM)
        {
            CFunctionSwitch fs("AlarmSignal");
            FatalProgramState("Main scheduler failed to re-arm alarm!");
        }
        CFunctionSwitch fs("SH");
        SFuncStateParam signalParam;
        SetNewFuncParam(&signalParam, "sig", &sig, EFSPT_DECINT);
        fs.AddParam(&signalParam);
        int none = 0;
        m_iTerminationSignal.compare_exchange_strong(none, sig);
        if (m_pweDone)
            m_pweDone->Signal();
    }
}
