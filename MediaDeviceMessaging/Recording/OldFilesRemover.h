#pragma once

// Keeps the recordings disk from filling up: when free space on the recordings root falls to
// 5 % of the disk, the oldest automatically named files of the recordings tree, of the
// separate downloads tree and of their "Device N" folders are deleted, in one common name
// order, until free space is back above a higher threshold; emptied folders go with them.
// Only files under those two roots are touched, never a file that the owner reports as being
// written, and never the two roots themselves. When a whole walk cannot bring free space
// above the low threshold, the disk is reported full and nothing more is deleted until free
// space has come back above it.
//
// Also deletes whole trees on request and owns the name tests of the server's own files.
// Runs on the storage thread; one removal at a time, a second caller returns at once.

#include <functional>
#include <string>
#include <vector>

#include "Recording/MultiPathFileIterator.h"
#include "Runtime/MutualExclusion.h"
#include "Wire/MessagingEnumerations.h"

class CMediaRecorderConfiguration;
class IXMLLogger;

// What the remover asks of its owner.
class IOldFilesRemoverHost
{
public:
    // True for a file of a recording set that is open for writing (the media file or one of
    // its companions); such a file is left alone.
    virtual bool IsFileBeingWritten(const std::wstring& path) = 0;
    // A whole walk left free space at or below the low threshold: the storage is full.
    virtual void HandleStorageFull() = 0;

protected:
    ~IOldFilesRemoverHost() = default;
};

class COldFilesRemover : public IMultiPathOrderHandler
{
public:
    // Total and free bytes of the volume holding a folder; false when it cannot be measured.
    typedef std::function<bool(const wchar_t* folder, unsigned long long& total, unsigned long long& free)>
        DiskSpaceProbe;

    COldFilesRemover();
    virtual ~COldFilesRemover() = default;

    COldFilesRemover(const COldFilesRemover&) = delete;
    COldFilesRemover& operator=(const COldFilesRemover&) = delete;

    // Not owned; set before the first run.
    void SetConfiguration(CMediaRecorderConfiguration* configuration) { m_pmrcConfiguration = configuration; }
    void SetLogger(IXMLLogger* logger) { m_pxlLogger = logger; }
    void SetHost(IOldFilesRemoverHost* host) { m_pofrhHost = host; }
    // mu::GetDiskSpaceAvailable unless replaced.
    void SetDiskSpaceProbe(const DiskSpaceProbe& probe) { m_fnDiskSpace = probe; }

    // One removal run. True when it deleted something, or when there was nothing to do;
    // false without configuration, when the disk cannot be measured, when nothing could be
    // deleted and while the disk is reported full.
    bool RemoveOldFiles();
    // Deletes everything under root / subdirectory of the category (the root's contents for an
    // empty subdirectory); files plus directories deleted, 1 while another removal runs, 0
    // without configuration or for a subdirectory that leaves the root.
    int RemoveAllFiles(const std::wstring& subdirectory, EFileTransferCategory category);

    // The thresholds for a disk of total bytes and a split threshold; false when low is not
    // below high. Integer arithmetic throughout.
    static bool ComputeThresholds(unsigned long long total, long long splitThreshold, unsigned long long& low,
                                  unsigned long long& high);

    // Name tests on a bare file name; the device number is 0 when the name holds none.
    static bool IsLocationsLogFile(const std::wstring& name, int& device);
    static bool IsEventsLogFile(const std::wstring& name, int& device);
    static bool IsDebugLogFile(const std::wstring& name, int& device);
    static bool IsTransfersListFile(const std::wstring& name, int& device);
    static bool IsAutoImageFile(const std::wstring& name, int& device);
    static bool IsModemDiagnosticsLogFile(const std::wstring& name);
    // A recording named "%02d_%02d_%02d_<device name>_<channel name>" with an extension.
    static bool IsNamedRecordingFile(const std::wstring& name);
    // On a full path: numbered recordings and their companions, and the logs above.
    static bool IsAutoGenFile(const std::wstring& path);

    int m_iNumFilesDeleted = 0;
    int m_iNumDirsDeleted = 0;
    unsigned long long m_uiNumTotalBytes = 0;
    unsigned long long m_uiNumBytesFree = 0;

    bool IsStorageFull() const { return m_bStorageFull; }

    // IMultiPathOrderHandler
    void HandleDirectoryOpen(const std::wstring& path, bool& stop, int generation, bool& develop) override;
    void HandleDirectoryClose(const std::wstring& path, bool& stop) override;
    void HandleFile(const std::wstring& path, bool& stop) override;

private:
    struct SDirElement
    {
        std::wstring m_wsPath;
        bool m_bDirectory = false;
        bool m_bExpanded = false;
    };

    bool QueryDisk();
    void PrepareWalk();
    bool IsInsideRoots(const std::wstring& path) const;
    bool IsRoot(const std::wstring& path) const;
    void Log(const wchar_t* text, const std::wstring& path, bool warning);

    CMutualExclusion m_meExclusion;   // guards the busy flag
    bool m_bBusy = false;
    CMultiPathFileIterator m_mpfiIterator;
    CMediaRecorderConfiguration* m_pmrcConfiguration = nullptr;
    IXMLLogger* m_pxlLogger = nullptr;
    IOldFilesRemoverHost* m_pofrhHost = nullptr;
    DiskSpaceProbe m_fnDiskSpace;
    unsigned long long m_uiHighThreshold = 0;
    std::wstring m_wsRecordingsRoot;
    std::vector<std::wstring> m_vwsRoots;   // the walk's top roots, without a trailing separator
    int m_iDeletedThisRun = 0;
    bool m_bUseNamesInFiles = false;
    bool m_bStorageFull = false;
};
