#pragma once

// The software update pages: the catalogue of update files, the switch that offers them to
// connecting applications, the updates folder, and uploading and deleting one file. The
// actions that change something carry the session's request token in their links and forms.
// File names from a request name a file directly inside the updates folder and nothing else.

#include <string>

#include "ServerAdminWebExtension/RequestHandlerEntry.h"

// The temporary name an upload is written under before it replaces its target: no package
// suffix, so the catalogue never takes a partial upload for an update.
std::wstring MakeSoftwareUploadTemporaryName();
// An unnamed file for the body of an upload as it arrives (in the updates folder when uploads
// may go there, else in the data folder); -1 when none could be made. The caller closes it.
int OpenSoftwareUploadFile(CServerAdminWebExtension* extension);

bool SoftwareUpdatesList(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                         IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                         bool withBody);
bool EnableSoftwareUpdates(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                           IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                           bool withBody);
bool ConfigureSoftwareUpdates(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                              IWebServerExtContext* context, const std::string& path,
                              const CURLParamsMap& parameters, bool withBody);
bool SetSoftwareUpdateParams(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                             IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                             const void* body, int length);
bool UploadSoftwareFile(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                        IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                        bool withBody);
// The multipart body's part "file" written into the updates folder under the last section of
// its file name, when it is a package. A null body with a length: the body is in the session's
// upload file.
bool SetSoftwareUpdateFileContent(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                                  IWebServerExtContext* context, const std::string& path,
                                  const CURLParamsMap& parameters, const void* body, int length);
bool DeleteSoftwareUpdateFile(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                              IWebServerExtContext* context, const std::string& path,
                              const CURLParamsMap& parameters, bool withBody);
