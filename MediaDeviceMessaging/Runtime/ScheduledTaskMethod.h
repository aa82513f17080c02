#pragma once

#include "Runtime/Scheduler.h"

// A task object that calls member functions of an object. Not reference counted: the
// owning object creates it with new, removes its entries from the schedulers and deletes it.
template <class T>
class CScheduledTaskMethod : public IScheduledTask
{
public:
    typedef void (T::*PFN_TimeArrived)(IScheduler* scheduler, void* context, int id, bool& reschedule);
    typedef void (T::*PFN_Abort)(IScheduler* scheduler, void* context, int id);

    CScheduledTaskMethod(T* object, PFN_TimeArrived arrived, PFN_Abort abort = nullptr)
        : m_pObject(object), m_pfnTimeArrived(arrived), m_pfnAbort(abort)
    {
    }
    virtual ~CScheduledTaskMethod() = default;

    void TimeArrived(IScheduler* scheduler, void* context, int id, bool& reschedule) override
    {
        (m_pObject->*m_pfnTimeArrived)(scheduler, context, id, reschedule);
    }

    void Abort(IScheduler* scheduler, void* context, int id) override
    {
        if (m_pfnAbort)
            (m_pObject->*m_pfnAbort)(scheduler, context, id);
    }

    T* m_pObject;
    PFN_TimeArrived m_pfnTimeArrived;
    PFN_Abort m_pfnAbort;
};
