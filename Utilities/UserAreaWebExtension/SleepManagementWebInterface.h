#pragma once

// The sleep-management pages of the administration extension as the user web area reaches
// them: the same pages, limited to the devices the named user may operate. Each returns
// whether the request was answered.

#include <string>

class CURLParamsMap;
class IWebServerExtContext;

class ISleepManagementWebInterface
{
public:
    virtual bool SleepManagementDevices(const std::wstring& user, IWebServerExtContext* context,
                                        const CURLParamsMap& parameters, bool withBody) = 0;
    virtual bool EditDeviceSleep(const std::wstring& user, IWebServerExtContext* context,
                                 const CURLParamsMap& parameters, bool withBody) = 0;
    virtual bool CancelDeviceSleep(const std::wstring& user, IWebServerExtContext* context,
                                   const CURLParamsMap& parameters, bool withBody) = 0;
    virtual bool SetDeviceSleepAction(const std::wstring& user, IWebServerExtContext* context, const void* body,
                                      int length) = 0;

protected:
    ~ISleepManagementWebInterface() = default;
};
