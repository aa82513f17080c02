#pragma once

// One recordings export, from the request that starts it to its end on the storage thread:
// the recordings of a device over a range of days are copied (or joined) into the user's
// export folder, which is then packed into "<folder>.tar" or "<folder>.tar.gz" beside it; the
// progress and the outcome go into the export's log buffer, which the progress page reads.
// Owned by its scheduled task ("export recordings"), freed when the task ends or is aborted.

#include <string>

#include "Recording/MediaRecorder.h"

class CTextLogBuffer;
class CUserAreaWebExtension;
class IScheduler;

struct SExportRecordingsTask
{
    // Ten seconds after the end an unread log buffer is dropped.
    static const long long DELETE_LOG_DELAY = 10000000;

    // Takes over the caller's reference on the log buffer.
    SExportRecordingsTask(CUserAreaWebExtension* extension, int logId, CTextLogBuffer* log);
    ~SExportRecordingsTask();

    SExportRecordingsTask(const SExportRecordingsTask&) = delete;
    SExportRecordingsTask& operator=(const SExportRecordingsTask&) = delete;

    // The archive's path: the export folder and ".tar" or ".tar.gz".
    std::wstring GetArchivePath() const;
    // The export, the archive and the end of the log; then the log's clean-up is scheduled on
    // the scheduler (when given).
    void Run(IScheduler* scheduler);

    CUserAreaWebExtension* m_puaweExtension;
    int m_iLogId;
    CTextLogBuffer* m_ptlbLog; // counted
    bool m_bCompress = false;
    // The user who asked, for the server log.
    std::wstring m_wsUser;
    // The export counts as the user's running one (CUserAreaWebExtension::BeginUserExport)
    // until the task is freed.
    bool m_bUserExport = false;
    // The user's folder, which the progress lines show as the start of the paths within it.
    std::wstring m_wsUserFolder;
    // The most bytes the export may copy.
    unsigned long long m_ullMaxSize = 0;
    // Dates, the device, the integrate flag, the recordings root and the export folder; the
    // logger is set by Run.
    CMediaRecorder::SExportFilesParameters m_efpParameters;
};
