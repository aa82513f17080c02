#pragma once

// The administration pages of other makers' trackers: the list of registrations (with an
// "Add" button for the last tracker that came unregistered), the registration form, storing a
// registration and removing one. Removing takes a POST with the session's token; its GET asks
// for that confirmation and changes nothing.

#include "ServerAdminWebExtension/RequestHandlerEntry.h"

bool NonVUZDevicesList(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                       IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                       bool withBody);
bool EditNonVUZDeviceEntry(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                           IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                           bool withBody);
bool DeleteNonVUZDeviceEntry(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                             IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                             bool withBody);
bool DeleteNonVUZDeviceEntry(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                             IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                             const void* body, int length);
bool SetNonVUZDevice(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                     IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                     const void* body, int length);
