/*
 * Streams a folder through a tar writer, and optionally gzip, into a temporary file that is
 * renamed once everything has succeeded. The object itself is the tar writer's output: Write and
 * Flush pass the data on to m_pTarget and record failures in m_bFailed. Both fields are set up
 * anew by each Pack.
 */
#include "UserAreaWebExtension/RecordingsExportArchive.h"

#include "Data/GZFile.h"
#include "Data/TAR.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/FileAccess.h"
#include "Runtime/FileSystem.h"
#include "Runtime/LoggerInterfaces.h"

CRecordingsExportArchive::CRecordingsExportArchive() : m_pTarget(nullptr), m_bFailed(false) {}

std::wstring CRecordingsExportArchive::GetTemporaryPath(const std::wstring& archivePath)
{
    return archivePath + L".part";
}

int CRecordingsExportArchive::Write(const void* data, int size)
{
    if (m_bFailed || !m_pTarget)
        return -1;
    int written = m_pTarget->Write(data, size);
    // A short count is a failure as well: 100 bytes taken out of 512 would leave a hole in the
    // archive, so later calls are refused.
    if (written != size)
        m_bFailed = true;
    return written;
}

bool CRecordingsExportArchive::Flush()
{
    if (m_bFailed || !m_pTarget)
        return false;
    if (!m_pTarget->Flush())
        m_bFailed = true;
    return !m_bFailed;
}

CRecordingsExportArchive::EResult CRecordingsExportArchive::Pack(const std::wstring& folder,
                                                                 const std::wstring& archivePath, bool compress,
                                                                 ITextLogger* logger)
{
    const std::wstring temporary = GetTemporaryPath(archivePath);
    const std::string name = mu::WideStringToNarrow(archivePath);
    CFileAccess file;
    // Declared after the file it writes to, so it is destroyed first.
    CGZFile gzip;
    if (!file.Open(temporary.c_str(), CFileAccess::FM_CREATE_OVERWRITE, false) ||
        (compress && !gzip.SetWriter(&file)))
    {
        file.Close();
        mu::DeleteFilePath(temporary.c_str());
        return AR_NOT_OPENED;
    }
    LogTextMessageF(logger, IBaseLogger::SEV_STATUS, "Creating target file: %s", name.c_str());
    m_pTarget = compress ? static_cast<IFileWriter*>(&gzip) : static_cast<IFileWriter*>(&file);
    m_bFailed = false;
    bool whole;
    {
        // The inner scope ends the tar writer's life before the gzip stream and the file beneath
        // it are closed.
        CTAR tar;
        tar.m_ptlLogger = logger;
        tar.OpenForWriting(this);
        tar.AddFile(folder, std::wstring(), true, true);
        whole = tar.Close();
    }
    // The gzip trailer goes to the file itself; then everything to the disk.
    if (compress)
        whole = gzip.Close() && whole;
    whole = !m_bFailed && file.Flush() && whole;
    file.Close();
    // The target is a local of this call and must not be reachable after it returns.
    m_pTarget = nullptr;
    if (whole && mu::RenameFilePath(temporary.c_str(), archivePath.c_str()))
        return AR_DONE;
    mu::DeleteFilePath(temporary.c_str());
    return AR_FAILED;
}
