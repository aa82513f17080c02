/*
 * Bounds how many answers wait at once and sends each one when it is due. The caller reserves a
 * place first and then builds the task, whose destructor gives back both the place and the
 * listener reference, so a place is returned once whether the task ran or was aborted.
 */
#include "ONVIFWebExtension/SendTextPacketTask.h"

#include "Network/ConnectionInterfaces.h"
#include "Runtime/StateReport.h"

bool SSendTextPacketTask::TryReservePlace(std::atomic<int>& waiting)
{
    int count = waiting.load();
    do
    {
        // A failed exchange reloads count, so the limit is tested afresh: with 255 waiting, one of
        // two racing threads gets in and the other then reads 256.
        if (count >= MAX_WAITING_ANSWERS)
            return false;
    } while (!waiting.compare_exchange_weak(count, count + 1));
    return true;
}

void SSendTextPacketTask::ReleasePlace(std::atomic<int>& waiting)
{
    waiting.fetch_sub(1);
}

SSendTextPacketTask::SSendTextPacketTask(IPacketsReceiver* listener, const std::string& address, int port,
                                         const std::string& text, TWaitingAnswers waiting)
    : m_pprListener(listener), m_strAddress(address), m_strText(text), m_iPort(port), m_spWaiting(std::move(waiting))
{
    if (m_pprListener)
        m_pprListener->AddRef();
}

SSendTextPacketTask::~SSendTextPacketTask()
{
    if (m_pprListener)
        m_pprListener->Release();
    ReleasePlace(*m_spWaiting);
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
    // Must stay the last step, as the members are gone after it.
    delete this;
}

void SSendTextPacketTask::Abort(IScheduler*, void*, int)
{
    delete this;
}
