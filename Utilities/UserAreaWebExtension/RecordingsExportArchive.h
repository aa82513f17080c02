#pragma once

// Packs an exported folder into a tar archive, plain or gzip-compressed. The archive is
// written under a temporary name beside it and takes its own name only once it is whole, so
// that no half archive ever carries the name (an earlier archive of the name stays until the
// new one replaces it). The folder's contents become the archive's top level, with names
// relative to the folder; each source file is deleted once its member is in, and the folder
// once it is empty. A write that fails (a full disk) leaves no archive and keeps the files
// that were not packed yet. One export at a time per object.

#include <string>

#include "Runtime/FileInterfaces.h"

class ITextLogger;

class CRecordingsExportArchive : private IFileWriter
{
public:
    enum EResult
    {
        AR_DONE = 0,
        AR_NOT_OPENED = 1, // nothing was written, the folder is untouched
        AR_FAILED = 2      // a write failed: the temporary file is gone
    };

    CRecordingsExportArchive();

    CRecordingsExportArchive(const CRecordingsExportArchive&) = delete;
    CRecordingsExportArchive& operator=(const CRecordingsExportArchive&) = delete;

    // The name an archive is written under until it is whole.
    static std::wstring GetTemporaryPath(const std::wstring& archivePath);

    // Progress and the tar writer's lines go to the logger (may be null); the outcome is the
    // caller's to log.
    EResult Pack(const std::wstring& folder, const std::wstring& archivePath, bool compress, ITextLogger* logger);

private:
    // IFileWriter between the tar writer and the file or the gzip stream: remembers a failure
    // and takes nothing after it.
    int Write(const void* data, int size) override;
    bool Flush() override;

    IFileWriter* m_pTarget;
    bool m_bFailed;
};
