#pragma once

// The recording pages: the form of the local recorder settings (folders, split thresholds,
// ring size, file formats and switches), storing it, the list of the running recordings and
// stopping one. The form and the stop buttons carry the session's request token.

#include <string>

#include "ServerAdminWebExtension/RequestHandlerEntry.h"
#include "ServerAdminWebExtension/ServerAdminSleepPages.h" // STimeUnitsEntry, GetMultiplicationFields
#include "Wire/MessagingEnumerations.h"

struct SMediaRecorderStatus;

// The four time units as options (value: the factor), the one at the index selected.
void AddTimeUnitOptions(std::string& html, int selectedIndex);
// The six file formats as options (value: the index), the given one selected.
void AddMediaFileFormatOptions(std::string& html, EMediaFileFormat selectedFormat);
// The list of the recordings given, the stop buttons carrying the token.
bool WriteRecordingsList(CServerAdminWebExtension* extension, IWebServerExtContext* context,
                         const SMediaRecorderStatus& status, const std::string& token);

bool ConfigureRecordings(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                         IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                         bool withBody);
bool SetRecordingParameters(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                            IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                            const void* body, int length);
bool RecordingsList(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                    IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                    bool withBody);
// Stops the "identifier" recording: back to the list, or a 404 page (logged) when there is
// no such recording.
bool StopRecording(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                   IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                   bool withBody);
