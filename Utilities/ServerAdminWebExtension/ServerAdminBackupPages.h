#pragma once

// The administration pages of the automatic device backups: the list of backed-up devices
// with their progress, the entry form, storing an entry and removing one.

#include "ServerAdminWebExtension/RequestHandlerEntry.h"

bool DeviceBackupSettings(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                          IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                          bool withBody);
bool EditDeviceBackup(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                      IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                      bool withBody);
bool CancelDeviceBackup(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                        IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                        bool withBody);
bool SetDeviceBackupAttributes(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                               IWebServerExtContext* context, const std::string& path,
                               const CURLParamsMap& parameters, const void* body, int length);
