#pragma once

// One delayed WS-Discovery answer: sent from the discovery listener's socket to the prober
// when due. Owns itself: TimeArrived and Abort both end by deleting it.

#include <string>

#include "Runtime/Scheduler.h"

class IPacketsReceiver;

struct SSendTextPacketTask : public IScheduledTask
{
    SSendTextPacketTask(IPacketsReceiver* listener, const std::string& address, int port, const std::string& text);

    void TimeArrived(IScheduler* scheduler, void* context, int id, bool& reschedule) override;
    void Abort(IScheduler* scheduler, void* context, int id) override;

    IPacketsReceiver* m_pprListener;
    std::string m_strAddress;
    std::string m_strText;
    int m_iPort;

protected:
    virtual ~SSendTextPacketTask() = default;
};
