/*
 * Carries out one export as a chain of steps in which each failure ends the chain: measure the
 * files, create the folder, copy the recordings, pack them. Each branch writes one outcome line
 * for the page and, on failure, sets a short reason for the server log. All branches then meet
 * again to write the server record, end the page's log and schedule its removal. The destructor
 * returns the log reference and the user's running-export mark.
 */
#include "UserAreaWebExtension/ExportRecordingsTask.h"

#include "Data/TextLogBuffer.h"
#include "Data/XMLLogMessage.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/FolderPaths.h"
#include "Runtime/Scheduler.h"
#include "Runtime/TextConversions.h"
#include "UserAreaWebExtension/ExportProgressLogger.h"
#include "UserAreaWebExtension/RecordingsExportArchive.h"
#include "UserAreaWebExtension/RecordingsExportHub.h"
#include "UserAreaWebExtension/RecordingsExportPages.h"
#include "UserAreaWebExtension/UserAreaWebExtension.h"

namespace
{
std::string ExportSizeText(unsigned long long bytes)
{
    std::string text;
    mu::GetByteCountString(bytes, text);
    return text;
}
} // namespace

SExportRecordingsTask::SExportRecordingsTask(CUserAreaWebExtension* extension, int logId, CTextLogBuffer* log)
    : m_puaweExtension(extension), m_iLogId(logId), m_ptlbLog(log)
{
}

SExportRecordingsTask::~SExportRecordingsTask()
{
    // The entry stays for the page's last poll; the clean-up task removes it.
    if (m_ptlbLog)
        m_ptlbLog->Release();
    // Done here and not in Run, so that a task freed before it ran also ends the user's running
    // export.
    if (m_bUserExport)
        m_puaweExtension->EndUserExport(m_wsUser);
}

std::wstring SExportRecordingsTask::GetArchivePath() const
{
    return m_efpParameters.m_wsDestination + (m_bCompress ? L".tar.gz" : L".tar");
}

void SExportRecordingsTask::Run(IScheduler* scheduler)
{
    // The page shows names within the user's folder and the recordings root, never the
    // server's own paths.
    CExportProgressLogger progress(m_ptlbLog);
    progress.HideFolder(m_wsUserFolder);
    // Both folders must be hidden before Shown is used for the names below. With "/srv/ann"
    // hidden, "/srv/ann/trip.tar" is shown as "trip.tar".
    progress.HideFolder(m_efpParameters.m_wsSourceRoot);
    const std::wstring archive = GetArchivePath();
    const std::string archiveName = progress.Shown(mu::WideStringToNarrow(archive));
    const std::string folderName = progress.Shown(mu::WideStringToNarrow(m_efpParameters.m_wsDestination));
    // The reason of a failure, for the server log; empty when the archive is done.
    const wchar_t* failure = nullptr;

    // The size is measured before any folder is made, so a refused export creates nothing on disk.
    unsigned long long size = CMediaRecorder::MeasureExportFiles(m_efpParameters);
    // An export of exactly the maximum passes. The default maximum of 0 refuses whatever measures
    // above zero bytes, so the creator of the task has to set it.
    if (size > m_ullMaxSize)
    {
        progress.LogOutcome(IBaseLogger::SEV_ERROR,
                            "The export is too large: the recordings take %s, an export may take %s. Nothing was "
                            "exported.",
                            ExportSizeText(size).c_str(), ExportSizeText(m_ullMaxSize).c_str());
        failure = L"Too large";
    }
    else if (!mu::CreateDirectoriesPath(m_efpParameters.m_wsDestination))
    {
        progress.LogOutcome(IBaseLogger::SEV_ERROR, "Failed to create the export folder %s.", folderName.c_str());
        failure = L"Export folder not created";
    }
    else
    {
        // The logger goes into a copy because it lives on this stack frame; the task's own
        // parameters must not keep a pointer to it after Run returns.
        CMediaRecorder::SExportFilesParameters files = m_efpParameters;
        files.m_ptlLogger = &progress;
        if (!CMediaRecorder::ExportFiles(files))
        {
            progress.LogOutcome(IBaseLogger::SEV_ERROR,
                                "Export failed: recordings could not be written to %s; no archive was made.",
                                folderName.c_str());
            failure = L"Recordings not written";
        }
        else
        {
            CRecordingsExportArchive packer;
            // The archive path is the export folder's name plus a suffix, so the archive lies
            // beside the folder being packed and not inside it.
            switch (packer.Pack(m_efpParameters.m_wsDestination, archive, m_bCompress, &progress))
            {
            case CRecordingsExportArchive::AR_DONE:
                progress.LogOutcome(IBaseLogger::SEV_STATUS, "Target file %s done.", archiveName.c_str());
                break;
            case CRecordingsExportArchive::AR_NOT_OPENED:
                progress.LogOutcome(IBaseLogger::SEV_ERROR, "Failed to open target file: %s", archiveName.c_str());
                failure = L"Archive not opened";
                break;
            // Takes every result other than done or not opened, so a result added to the
            // enumeration would be reported as a write failure.
            default:
                progress.LogOutcome(IBaseLogger::SEV_ERROR,
                                    "Export failed: target file %s could not be written; no archive was made.",
                                    archiveName.c_str());
                failure = L"Archive not written";
                break;
            }
        }
    }

    IRecordingsExportHub* hub = m_puaweExtension->GetRecordingsExportHub();
    IXMLLogger* logger = hub ? hub->GetLogger() : nullptr;
    IBaseLogger::Severity severity = failure ? IBaseLogger::SEV_ERROR : IBaseLogger::SEV_STATUS;
    // A missing hub or logger skips just the server record; the page's log is still ended below.
    if (logger && severity >= logger->GetLowestLoggerServerity())
    {
        CXMLLogMessage record(failure ? L"Recordings export failed" : L"Recordings export done");
        record.AddParameter(L"User", m_wsUser);
        // The server log gets the full path, unlike the page's lines.
        record.AddParameter(L"Archive", archive);
        if (failure)
            record.AddParameter(L"Reason", failure);
        record.Send(logger, severity);
    }

    // Must follow the outcome line, so that a reader who finds the end of the stream has the
    // outcome before it.
    m_ptlbLog->SetEndOfStream();
    // The clean-up gets the log's identifier and the buffer collection, not this task, which may
    // be freed before the delay is over.
    if (scheduler)
        scheduler->Schedule(DELETE_LOG_DELAY, "delete log buffer", nullptr, TimeToDeleteLogBuffer, nullptr,
                            m_puaweExtension->GetExportLogBuffers(), m_iLogId);
}
