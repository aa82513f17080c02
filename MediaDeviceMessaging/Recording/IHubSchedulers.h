#pragma once

// The schedulers of the hub's sending thread and storage thread, for work that the recorders
// and the storage agents hand to those threads. The hub implements it. Each falls back to the
// main scheduler when its thread does not exist; no reference is handed out.

class IScheduler;

class IHubSchedulers
{
public:
    virtual IScheduler* GetSendingScheduler() = 0;
    virtual IScheduler* GetLocalStorageScheduler() = 0;

protected:
    ~IHubSchedulers() = default;
};
