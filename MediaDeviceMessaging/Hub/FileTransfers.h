#pragma once

// File transfers in numbered blocks. Requests for stored files start upload agents;
// acknowledgements and chunk requests reach them or are relayed towards a device; download
// agents' answers go out; received blocks are written on the storage thread; files are
// fetched into the server's storage. Owned by the hub, which forwards its file-transfer
// members here; it reaches the agent collections, the device and monitor channels, the
// access rule for stored files and the storage scheduler through the hub itself.

#include <string>

#include "Runtime/LoggerInterfaces.h"
#include "Wire/MessagingEnumerations.h"

class CDownloadAgentsCollection;
class CFileDownloadsConfiguration;
class CMediaDownloadAgent;
class CMessagingConnnectionContext;
class CMessagingProtocolManagement;
class CUploadAgentsCollection;
class IScheduler;
struct SBinaryPacketFields;
struct SCaptureDeviceCommand;
struct SFileDownloadRequest;

class CFileTransfers
{
public:
    explicit CFileTransfers(CMessagingProtocolManagement& hub) : m_hub(hub) {}

    CFileTransfers(const CFileTransfers&) = delete;
    CFileTransfers& operator=(const CFileTransfers&) = delete;

    // The file of a transfer: a one-way relative directory and a plain name under the
    // category's root, resolved with every link (realpath) and still under that root. path is
    // the root-based path, resolved the same file with links resolved. False when any check
    // fails.
    bool ResolveStoredFilePath(EFileTransferCategory category, const std::wstring& directory, const std::wstring& name,
                               std::wstring& path, std::string& resolved);
    // Command 59 "Request File Content" for the server's own storage (on the storage
    // thread): checks the request and starts or restarts its upload agent.
    bool SendDeviceFileContent(const SCaptureDeviceCommand& command, CMessagingConnnectionContext* connection);
    void HandleFileBlocksReceivedPacket(SBinaryPacketFields& packet, CMessagingConnnectionContext* context);
    // A download agent's acknowledgement or request (types 33, 37, 55) out to the sending
    // side: over the connection, else by host type (1 the device, 2 the node whose context
    // index is in the device field). True when it went out.
    bool SendFileBlocksReceivedPacket(SBinaryPacketFields* packet, CMessagingConnnectionContext* connection,
                                      EStorageHostType hostType);
    // The task that writes a received data block through its download agent (context: the
    // packet, which goes back to the pool in every case).
    void TimeToSaveDownloadedBlock(IScheduler* scheduler, void* packet, int id, bool& reschedule);
    void AbortSaveDownloadedBlock(IScheduler* scheduler, void* packet, int id);
    // Writes a received data block through its download agent and closes a completed agent.
    void SaveDownloadedBlock(SBinaryPacketFields& packet);
    // Counts a refused packet of a download and logs the text at the severity; false.
    bool RefuseDownloadPacket(CMessagingConnnectionContext* context, const SBinaryPacketFields& packet,
                              const wchar_t* text, IBaseLogger::Severity severity);
    // The bounds of the upload and download agents (per connection and in all).
    void SetFileTransferLimits(int uploadsPerConnection, int uploads, int downloadsPerConnection, int downloads);
    // A device's file block, blocks-sent or transfer error (15, 23, 22) for a download along a
    // monitors chain: the first id is taken off and the packet goes to that monitor channel.
    void RelayDeviceFilePacketToMonitor(SBinaryPacketFields& packet, bool& release);
    // File blocks and transfer ends of downloads into this server (14, 15, 22, 23, 24 without
    // monitor identifiers).
    void HandleDownloadPacket(CMessagingConnnectionContext* context, SBinaryPacketFields& packet, bool& release);
    // The collection's configuration (null before the collection exists).
    CFileDownloadsConfiguration* GetFileDownloadsConfigurationPtr() const;
    // Fetches a file from a device or a node into the server's storage; the agent's token, 0
    // when refused.
    int StartFileDownload(const SFileDownloadRequest& request);
    // A new agent fetching recordings into the downloads tree; null before the collections
    // exist.
    CMediaDownloadAgent* CreateMediaDownloadAgent();
    // GET "/queries/transfer_progress".
    bool SendTransferProgess(CMessagingConnnectionContext* connection, const std::string& query, bool withBody);

private:
    bool LoggerTakes(IBaseLogger::Severity severity) const;
    CUploadAgentsCollection* UploadAgents() const;
    CDownloadAgentsCollection* DownloadAgents() const;

    CMessagingProtocolManagement& m_hub;
};
