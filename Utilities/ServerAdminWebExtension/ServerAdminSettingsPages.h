#pragma once

// The server settings pages: the backup, download and restore of the settings file, the TLS
// certificate and key, the users folder, the logging parameters, the client connection
// switches, the packet pools and the number of input threads, with the two status pages
// that carry the last forms (clients and resource limits). Every change is saved at once.
// The stored private key is never written into a page.

#include <string>

#include "ServerAdminWebExtension/RequestHandlerEntry.h"

// The settings document as "text/xml" (at most 65,536 bytes) or gzip-compressed.
bool ServerParameters(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                      IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                      bool withBody);
bool ServerParametersCompressed(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                                IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                                bool withBody);
// The download buttons and the restore form.
bool BackupSettings(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                    IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                    bool withBody);
// The uploaded settings file (multipart part "file"): read whole before anything changes,
// then saved.
bool SettingsFileContent(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                         IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                         const void* body, int length);
// The certificate and key form, and storing them: a pair that does not belong together is
// refused before anything changes; an empty key field with "has_key" set keeps the stored key.
bool ServerAuthentication(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                          IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                          bool withBody);
bool SetServerAuthentication(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                             IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                             const void* body, int length);
// The users folder form ("/config_user_area") and storing it ("/configure_user_area").
bool ConfigureUserArea(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                       IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                       bool withBody);
bool ConfigureUserArea(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                       IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                       const void* body, int length);
bool ConfigureLogging(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                      IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                      bool withBody);
bool SetLoggingParams(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                      IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                      const void* body, int length);
// The client switches, applied to the hub at once.
bool SetClientOptions(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                      IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                      const void* body, int length);
// Pool sizes and input threads within the settings' bounds; other values are refused.
bool SetPacketsPoolSize(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                        IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                        bool withBody);
bool SetConnectionPoolSize(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                           IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                           bool withBody);
// Answered by the task on the sending thread once the threads were restarted.
bool SetNumInputThreads(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                        IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                        bool withBody);
// The status pages holding the client switches form and the pool and thread forms.
bool Clients(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
             IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
             bool withBody);
bool ResourceLimits(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                    IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                    bool withBody);
