#pragma once

// The delayed password check of an administrator login: scheduled half a second after the
// login form arrives, it checks the password (unless the login-failure limiter blocks the
// address), answers the connection with the success page and a new "sid" cookie or with the
// failure page, and then deletes itself. It holds a reference on the extension and on the web
// context until it ends; the password is wiped when it goes.

#include <string>

#include "Runtime/Scheduler.h"

class CServerAdminWebExtension;
class IWebServerExtContext;

struct SLoginDelayTask final : public IScheduledTask
{
    static const long long LOGIN_DELAY = 500000;

    SLoginDelayTask(CServerAdminWebExtension* extension, IWebServerExtContext* context, const std::string& password,
                    const std::string& redirect, const std::string& address, bool secure);
    ~SLoginDelayTask();

    SLoginDelayTask(const SLoginDelayTask&) = delete;
    SLoginDelayTask& operator=(const SLoginDelayTask&) = delete;

    void TimeArrived(IScheduler* scheduler, void* context, int id, bool& reschedule) override;
    // Lets go of the references and deletes the task.
    void Abort(IScheduler* scheduler, void* context, int id) override;
    // The check and the reply (the body of TimeArrived).
    void Check();

    CServerAdminWebExtension* m_psaweExtension; // counted
    IWebServerExtContext* m_pContext;           // counted
    std::string m_sPassword;
    std::string m_sRedirect;
    std::string m_sAddress;
    bool m_bSecure;
};
