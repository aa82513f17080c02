#pragma once

// The recordings export pages of the user web area: the export form, the list of devices with
// recordings in a period, the export request with its progress page and the progress log the
// page polls; and the storage-thread tasks behind them.

#include <string>

class CUserAreaSessionContext;
class CUserAreaWebExtension;
class CURLParamsMap;
class IScheduler;
class IWebServerExtContext;

// The form: dates, device, integrate and compress boxes, archive name, and the session's
// request token.
bool ExportRecordings(CUserAreaWebExtension* extension, CUserAreaSessionContext* session,
                      IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                      bool withBody);
// The devices with stored data between "start" and "end" that the connection's user may
// watch, as drop-down options answered later from the storage thread; no options without a
// user.
bool GetActiveDeviceOptionsInPeriod(CUserAreaWebExtension* extension, CUserAreaSessionContext* session,
                                    IWebServerExtContext* context, const std::string& path,
                                    const CURLParamsMap& parameters, bool withBody);
// Starts an export (same-site form with the session's token) and answers the progress page.
bool DoExportRecordings(CUserAreaWebExtension* extension, CUserAreaSessionContext* session,
                        IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                        const void* body, int length);
// The export log text buffered since the last poll, for the user who started the export;
// not handled (404) for an unknown or ended log or another user.
bool GetTextLogMessages(CUserAreaWebExtension* extension, CUserAreaSessionContext* session,
                        IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                        bool withBody);

// The scheduled tasks: context is the SDeviceOptionsTask or SExportRecordingsTask, which the
// task (or its abort) frees; the log buffer clean-up gets the map as context and the buffer's
// number as id.
void TimeToGetActiveDeviceOptionsInPeriod(IScheduler* scheduler, void* context, int id, bool& reschedule);
void AbortGetActiveDeviceOptionsInPeriod(IScheduler* scheduler, void* context, int id);
void TimeToExportRecordings(IScheduler* scheduler, void* context, int id, bool& reschedule);
void AbortExportRecordings(IScheduler* scheduler, void* context, int id);
void TimeToDeleteLogBuffer(IScheduler* scheduler, void* context, int id, bool& reschedule);
