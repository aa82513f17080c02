#pragma once

// The local file of one download: blocks go into "<name>.partial" in a folder opened once,
// and only a complete transfer whose file has the announced size gets the final name. Links
// are never followed at either name, and a file already present under the final name is
// never replaced. An unfinished transfer leaves its ".partial" file; the next attempt
// truncates and rewrites it.

#include <atomic>
#include <string>

#include "Runtime/FileInterfaces.h"
#include "Storage/FileDownloadAgent.h"

class CMessagingConnnectionContext;

// Opens root / directory ('/' or '\' between sections) as a folder: each folder below the root
// is made when missing and entered without following a link; a ".." section is refused. The
// folder's descriptor (the caller closes it), or -1.
int OpenFolderBelowRoot(const std::string& root, const std::string& directory);

// A file to fetch from a peer into the server's storage.
struct SFileDownloadRequest
{
    // The node connection the file comes over; null for a device's file.
    CMessagingConnnectionContext* m_pSource = nullptr;
    // The connection that asked for the download; null when the server itself asks.
    CMessagingConnnectionContext* m_pAsking = nullptr;
    int m_iDeviceID = 0;
    EStorageHostType m_eHostType = ESHT_NODE;
    EFileTransferCategory m_eRemoteCategory = EFTC_RECORDING;
    std::wstring m_wsRemoteDirectory;
    std::wstring m_wsRemoteName;
    // The file size when the sending side does not announce it (node transfers).
    bool m_bSizeKnown = false;
    unsigned long long m_ullSize = 0;
    EFileTransferCategory m_eLocalCategory = EFTC_DOWNLOADS;
    std::wstring m_wsLocalDirectory;
    std::wstring m_wsLocalName;
};

class CDownloadedFileWriter final : public IRandomPositionWriter, public IFileDownloadProgressInterface
{
public:
    enum EResult
    {
        DFR_RUNNING = 0,
        DFR_FINISHED = 1,       // renamed to the final name
        DFR_LEFT_PARTIAL = 2,   // the transfer ended otherwise; the ".partial" file stays
        DFR_SIZE_MISMATCH = 3,  // complete by the agent, but the file has another size
        DFR_RENAME_FAILED = 4   // the final name exists (or the rename failed)
    };

    CDownloadedFileWriter();
    ~CDownloadedFileWriter();
    CDownloadedFileWriter(const CDownloadedFileWriter&) = delete;
    CDownloadedFileWriter& operator=(const CDownloadedFileWriter&) = delete;

    // The file name in the relative directory under the root: each folder below the root is
    // made when missing and entered without following a link. False when a folder cannot be
    // entered, the final name exists (even as a link), or the ".partial" name cannot be
    // created as a regular file without following a link.
    bool Create(const std::string& root, const std::string& directory, const std::string& name);

    bool WriteBlock(unsigned long long position, unsigned int length, const void* data) override;
    void HandleTransferEnd(EFileTransferEndReason reason) override;
    void HandleTransportProgress(const wchar_t* name, unsigned long long received, unsigned long long wanted,
                                 int periodBytes) override;

    // Removes the ".partial" file of a download that never started.
    void Abandon();
    // The size the agent announced (from its set-up or from the sending side).
    void SetExpectedSize(unsigned long long size) { m_ullExpected = size; }
    int GetResult() const { return m_iResult.load(); }
    EFileTransferEndReason GetEndReason() const { return m_eEndReason.load(); }

private:
    void CloseFiles();

    int m_iFolder;
    int m_iFile;
    std::string m_sName;
    std::string m_sPartial;
    unsigned long long m_ullExpected;
    bool m_bWriteFailed;
    std::atomic<int> m_iResult;
    std::atomic<EFileTransferEndReason> m_eEndReason;
};
