#pragma once

// The sleep-management pages of the administration extension as the user web area reaches
// them: the same pages, limited to the devices the named user may operate. The forms of the
// pages carry the token given (the calling site's request token of the session); a form posted
// back reaches the acting pages only after the caller has checked its token and origin. Each
// returns whether the request was answered.

#include <string>

class CURLParamsMap;
class IWebServerExtContext;

class ISleepManagementWebInterface
{
public:
    virtual bool SleepManagementDevices(const std::wstring& user, IWebServerExtContext* context,
                                        const CURLParamsMap& parameters, bool withBody) = 0;
    virtual bool EditDeviceSleep(const std::wstring& user, const std::string& token, IWebServerExtContext* context,
                                 const CURLParamsMap& parameters, bool withBody) = 0;
    // Asks to confirm the removal; the removal is the form's POST (the body's form below).
    virtual bool CancelDeviceSleep(const std::wstring& user, const std::string& token, IWebServerExtContext* context,
                                   const CURLParamsMap& parameters, bool withBody) = 0;
    virtual bool SetDeviceSleepAction(const std::wstring& user, IWebServerExtContext* context, const void* body,
                                      int length) = 0;
    virtual bool CancelDeviceSleep(const std::wstring& user, IWebServerExtContext* context, const void* body,
                                   int length) = 0;

protected:
    ~ISleepManagementWebInterface() = default;
};
