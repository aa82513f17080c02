#pragma once

// One delayed WS-Discovery answer: one datagram sent from the discovery listener's socket to
// the asker when due. Owns itself: TimeArrived and Abort both end by deleting it.
//
// The task holds a counted reference on the listener, so a Stop of the front while answers
// wait cannot free it under them; an answer that comes due after the listener was closed is
// dropped. It also holds its place in its front's bounded queue of waiting answers (see
// TryReservePlace) and gives it back when it goes; it shares the queue's count, which may
// outlive the front.

#include <atomic>
#include <memory>
#include <string>

#include "Runtime/Scheduler.h"

class IPacketsReceiver;

struct SSendTextPacketTask : public IScheduledTask
{
    // At most this many answers of one front wait at once.
    static constexpr int MAX_WAITING_ANSWERS = 256;
    // The count of a front's waiting answers.
    using TWaitingAnswers = std::shared_ptr<std::atomic<int>>;

    // Takes a place in the queue of waiting answers; false when it is full. A task made after
    // a true, with the same count, gives the place back when it goes.
    static bool TryReservePlace(std::atomic<int>& waiting);
    // Gives back a place taken by TryReservePlace without making a task.
    static void ReleasePlace(std::atomic<int>& waiting);

    // The listener may be null (nothing is sent); a reference is taken on it. The task holds
    // one place of the waiting answers (not null).
    SSendTextPacketTask(IPacketsReceiver* listener, const std::string& address, int port, const std::string& text,
                        TWaitingAnswers waiting);

    void TimeArrived(IScheduler* scheduler, void* context, int id, bool& reschedule) override;
    void Abort(IScheduler* scheduler, void* context, int id) override;

    IPacketsReceiver* m_pprListener;
    std::string m_strAddress;
    std::string m_strText;
    int m_iPort;

protected:
    virtual ~SSendTextPacketTask();

private:
    TWaitingAnswers m_spWaiting;
};
