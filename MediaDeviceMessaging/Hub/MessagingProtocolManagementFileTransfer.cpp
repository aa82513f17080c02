// The hub's file transfers in numbered blocks: forwards to its CFileTransfers.

#include "Hub/MessagingProtocolManagement.h"

#include "Hub/FileTransfers.h"

// Keeps file transfer calls available on the hub while the work and its state live in the object
// behind m_upFileTransfers. Each method makes one call with its arguments in the same order and
// hands back the result unchanged. Nothing here locks, validates or logs, so such steps belong in
// the callers or in the transfers object. The pointer is used without a null test, so it must be
// set before the first call and stay set through the last one.
bool CMessagingProtocolManagement::ResolveStoredFilePath(EFileTransferCategory category,
                                                         const std::wstring& directory, const std::wstring& name,
                                                         std::wstring& path, std::string& resolved)
{
    return m_upFileTransfers->ResolveStoredFilePath(category, directory, name, path, resolved);
}

bool CMessagingProtocolManagement::SendDeviceFileContent(const SCaptureDeviceCommand& command,
                                                         CMessagingConnnectionContext* connection)
{
    return m_upFileTransfers->SendDeviceFileContent(command, connection);
}

void CMessagingProtocolManagement::HandleFileBlocksReceivedPacket(SBinaryPacketFields& packet,
                                                                  CMessagingConnnectionContext* context)
{
    m_upFileTransfers->HandleFileBlocksReceivedPacket(packet, context);
}

// The packet comes as a pointer here, not as a reference, and goes on untested, so a null one
// reaches the transfers object as null.
bool CMessagingProtocolManagement::SendFileBlocksReceivedPacket(SBinaryPacketFields* packet,
                                                                CMessagingConnnectionContext* connection,
                                                                EStorageHostType hostType)
{
    return m_upFileTransfers->SendFileBlocksReceivedPacket(packet, connection, hostType);
}

// The caller's own reschedule flag is passed by reference, so a value set by the transfers object
// is what the caller reads after the return.
void CMessagingProtocolManagement::TimeToSaveDownloadedBlock(IScheduler* scheduler, void* context, int id,
                                                             bool& reschedule)
{
    m_upFileTransfers->TimeToSaveDownloadedBlock(scheduler, context, id, reschedule);
}

void CMessagingProtocolManagement::AbortSaveDownloadedBlock(IScheduler* scheduler, void* context, int id)
{
    m_upFileTransfers->AbortSaveDownloadedBlock(scheduler, context, id);
}

void CMessagingProtocolManagement::SaveDownloadedBlock(SBinaryPacketFields& packet)
{
    m_upFileTransfers->SaveDownloadedBlock(packet);
}

bool CMessagingProtocolManagement::RefuseDownloadPacket(CMessagingConnnectionContext* context,
                                                        const SBinaryPacketFields& packet, const wchar_t* text,
                                                        IBaseLogger::Severity severity)
{
    return m_upFileTransfers->RefuseDownloadPacket(context, packet, text, severity);
}

// All four limits are plain ints, so swapping two of them still compiles. Keep the order: uploads
// before downloads, and within each pair the per-connection limit before the other.
void CMessagingProtocolManagement::SetFileTransferLimits(int uploadsPerConnection, int uploads,
                                                         int downloadsPerConnection, int downloads)
{
    m_upFileTransfers->SetFileTransferLimits(uploadsPerConnection, uploads, downloadsPerConnection, downloads);
}

// The release flag goes through by reference and is not given a value here, so it keeps what the
// caller put in it unless the transfers object changes it.
void CMessagingProtocolManagement::RelayDeviceFilePacketToMonitor(SBinaryPacketFields& packet, bool& release)
{
    m_upFileTransfers->RelayDeviceFilePacketToMonitor(packet, release);
}

void CMessagingProtocolManagement::HandleDownloadPacket(CMessagingConnnectionContext* context,
                                                        SBinaryPacketFields& packet, bool& release)
{
    m_upFileTransfers->HandleDownloadPacket(context, packet, release);
}

// Although the method is const, the pointer it returns is not to const, so a caller with a const
// hub can still change the configuration through it.
CFileDownloadsConfiguration* CMessagingProtocolManagement::GetFileDownloadsConfigurationPtr() const
{
    return m_upFileTransfers->GetFileDownloadsConfigurationPtr();
}

int CMessagingProtocolManagement::StartFileDownload(const SFileDownloadRequest& request)
{
    return m_upFileTransfers->StartFileDownload(request);
}

// The raw pointer is passed straight on and no copy is kept here, so the hub's own code cannot
// delete the agent later.
CMediaDownloadAgent* CMessagingProtocolManagement::CreateMediaDownloadAgent()
{
    return m_upFileTransfers->CreateMediaDownloadAgent();
}

bool CMessagingProtocolManagement::SendTransferProgess(CMessagingConnnectionContext* connection,
                                                       const std::string& query, bool withBody)
{
    return m_upFileTransfers->SendTransferProgess(connection, query, withBody);
}
