#pragma once

// What the upload agents use of the hub: its threads, the stored files they send and the
// binary packet pool. The hub implements it; it is not counted (the hub owns the agents).

#include <string>

#include "Wire/BinaryPacketFields.h"
#include "Wire/MessagingEnumerations.h"

class IScheduler;

class IFileUploadManagement
{
public:
    // No reference is handed out by either.
    virtual IScheduler* GetLocalStorageScheduler() = 0;
    virtual IScheduler* GetSendingScheduler() = 0;
    // True while a recorder writes that file.
    virtual bool IsRecordingToFile(const std::wstring& directory, const std::wstring& name) = 0;
    // The root-based path of a stored file and the same file with links resolved; false when
    // any check fails.
    virtual bool ResolveStoredFilePath(EFileTransferCategory category, const std::wstring& directory,
                                       const std::wstring& name, std::wstring& path, std::string& resolved) = 0;
    virtual SBinaryPacketFields* AllocateBinaryPacket(SBinaryPacketFields::EBinaryPacketType tag) = 0;
    virtual int GetBinaryPacketsAvailableCount() = 0;

protected:
    ~IFileUploadManagement() = default;
};
