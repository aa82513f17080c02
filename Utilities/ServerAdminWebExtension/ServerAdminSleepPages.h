#pragma once

// The sleep management pages: the list of the devices' sleep actions, the action form, storing
// an action and removing one. The administration site reaches them through its route tables
// (the routes below, for every device); the user web area reaches the same pages through the
// extension's ISleepManagementWebInterface with the logged-in user's name, and they then show
// and change only the devices that user may operate ("Active" access or higher). Links and form
// targets are relative, so the pages work under both sites. The forms carry the token given;
// the sites check it, and the origin, before a form's POST reaches the acting pages.

#include <string>

#include "ServerAdminWebExtension/RequestHandlerEntry.h"

// One unit of the repeat period: its length in minutes and its name.
struct STimeUnitsEntry
{
    int m_iMinutesFactor;
    const char* m_pszName;
};

// The form's script that enables the controls of the action type and disables the others.
void AppendDisabledSleepControlsEvents(int actionType, std::string& script);
// The largest of the units (tried from the last down) whose length divides the minutes: its
// index and the count of it. Both stay unchanged when none divides.
void GetMultiplicationFields(int minutes, const STimeUnitsEntry* units, int numUnits, int& unitIndex, int& count);

// ---- The pages, for the user (empty: the administrator, every device) ----
bool SleepManagementDevices(CServerAdminWebExtension* extension, const std::wstring& user,
                            IWebServerExtContext* context, const CURLParamsMap& parameters, bool withBody);
bool EditDeviceSleep(CServerAdminWebExtension* extension, const std::wstring& user, const std::string& token,
                     IWebServerExtContext* context, const CURLParamsMap& parameters, bool withBody);
// Asks to confirm the removal of the "devid" parameter's action.
bool CancelDeviceSleep(CServerAdminWebExtension* extension, const std::wstring& user, const std::string& token,
                       IWebServerExtContext* context, const CURLParamsMap& parameters, bool withBody);
// The confirmed removal: the form of the body.
bool CancelDeviceSleep(CServerAdminWebExtension* extension, const std::wstring& user, IWebServerExtContext* context,
                       const void* body, int length);
bool SetDeviceSleepAction(CServerAdminWebExtension* extension, const std::wstring& user,
                          IWebServerExtContext* context, const void* body, int length);

// ---- The administration site's routes ----
bool SleepManagementDevices(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                            IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                            bool withBody);
bool EditDeviceSleep(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                     IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                     bool withBody);
bool CancelDeviceSleep(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                       IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                       bool withBody);
bool CancelDeviceSleep(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                       IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                       const void* body, int length);
bool SetDeviceSleepAction(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                          IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                          const void* body, int length);
