#include "ONVIFWebExtension/SendTextPacketTask.h"

#include "Network/ConnectionInterfaces.h"
#include "Runtime/StateReport.h"

std::atomic<int> SSendTextPacketTask::s_iWaitingAnswers(0);

bool SSendTextPacketTask::TryReservePlace()
{
    int waiting = s_iWaitingAnswers.load();
    do
    {
        if (waiting >= MAX_WAITING_ANSWERS)
            return false;
    } while (!s_iWaitingAnswers.compare_exchange_weak(waiting, waiting + 1));
    return true;
}

void SSendTextPacketTask::ReleasePlace()
{
    s_iWaitingAnswers.fetch_sub(1);
}

int SSendTextPacketTask::GetWaitingAnswers()
{
    return s_iWaitingAnswers.load();
}

SSendTextPacketTask::SSendTextPacketTask(IPacketsReceiver* listener, const std::string& address, int port,
                                         const std::string& text)
    : m_pprListener(listener), m_strAddress(address), m_strText(text), m_iPort(port)
{
    if (m_pprListener)
        m_pprListener->AddRef();
}

SSendTextPacketTask::~SSendTextPacketTask()
{
    if (m_pprListener)
        m_pprListener->Release();
    ReleasePlace();
}

void SSendTextPacketTask::TimeArrived(IScheduler*, void*, int, bool& reschedule)
{
    CFunctionSwitch fs("STPT::TA");
    reschedule = false;
    // A closed listener has no port: the front stopped meanwhile.
    if (m_pprListener && m_pprListener->GetPortNumber() > 0)
    {
        IPacketsSender* sender = m_pprListener->CreatePacketsSender();
        if (sender)
        {
            sender->AddRef();
            if (sender->SetTarget(m_strAddress.c_str(), false, false, m_iPort))
                sender->Send(m_strText.data(), static_cast<int>(m_strText.size()), nullptr, nullptr);
            sender->Disconnect();
            sender->Release();
        }
    }
    delete this;
}

void SSendTextPacketTask::Abort(IScheduler*, void*, int)
{
    delete this;
}
