// The hub's storage commands on recordings: forwards to its CStorageCommands.

#include "Hub/MessagingProtocolManagement.h"

#include "Hub/StorageCommands.h"

// Passes the hub's recording and stored-file requests on to CStorageCommands and returns its
// answers unchanged. The hub adds no check, lock or reply of its own here, so the rules on access
// and the handling of each command belong in CStorageCommands.
int CMessagingProtocolManagement::GetStoredFolderDevice(const std::wstring& relative)
{
    // A static call, so it needs no CStorageCommands object, unlike the other forwards.
    return CStorageCommands::GetStoredFolderDevice(relative);
}

bool CMessagingProtocolManagement::MayReadStoredFolder(CMessagingConnnectionContext* connection,
                                                       const std::wstring& relative)
{
    // The pointer is used without a test, here and in the methods below, so m_upStorageCommands
    // must be set before the hub takes such requests.
    return m_upStorageCommands->MayReadStoredFolder(connection, relative);
}

bool CMessagingProtocolManagement::GetFileTransferCategoryRootDirectory(EFileTransferCategory category,
                                                                        std::wstring& root)
{
    // root is filled by the callee, if at all; a caller has to look at the result before using it.
    return m_upStorageCommands->GetFileTransferCategoryRootDirectory(category, root);
}

bool CMessagingProtocolManagement::IsLocalServerFileAccessAllowed(CMessagingConnnectionContext* connection,
                                                                  EFileTransferCategory category,
                                                                  const std::wstring& directory,
                                                                  const std::wstring& name,
                                                                  const std::wstring& action, EDeviceFeature feature,
                                                                  EDeviceAccessLevel required)
{
    // The arguments go on in the same order; directory, name and action are all wide strings, so a
    // swap among them would still compile.
    return m_upStorageCommands->IsLocalServerFileAccessAllowed(connection, category, directory, name, action, feature,
                                                               required);
}

bool CMessagingProtocolManagement::SendRecordingsList(const SCaptureDeviceCommand& command,
                                                      CMessagingConnnectionContext* sender)
{
    // The result is the handler's own; command and sender are only lent for the call, as in the
    // forwards below.
    return m_upStorageCommands->SendRecordingsList(command, sender);
}

bool CMessagingProtocolManagement::DeleteDirectory(const SCaptureDeviceCommand& command,
                                                   CMessagingConnnectionContext* sender)
{
    return m_upStorageCommands->DeleteDirectory(command, sender);
}

bool CMessagingProtocolManagement::DeleteRecording(const SCaptureDeviceCommand& command,
                                                   CMessagingConnnectionContext* sender)
{
    return m_upStorageCommands->DeleteRecording(command, sender);
}

bool CMessagingProtocolManagement::RenameRecording(const SCaptureDeviceCommand& command,
                                                   CMessagingConnnectionContext* sender)
{
    return m_upStorageCommands->RenameRecording(command, sender);
}

bool CMessagingProtocolManagement::ExtractMediaSection(const SCaptureDeviceCommand& command,
                                                       CMessagingConnnectionContext* sender)
{
    return m_upStorageCommands->ExtractMediaSection(command, sender);
}
