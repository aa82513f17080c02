#pragma once

// The storage commands of monitors on the server's recordings: the "Media Files List" of a
// folder, deleting a folder, deleting and renaming a recording, and the section request; the
// root folder of each file-transfer category and the access check on a stored file. Run on
// the storage thread. Owned by the hub, which forwards its storage-command members here.

#include <initializer_list>
#include <string>
#include <utility>

#include "Runtime/LoggerInterfaces.h"
#include "Wire/MessagingEnumerations.h"

class CMediaRecordersCollection;
class CMessagingConnnectionContext;
class IDeviceAccessChecks;
class ILocalStorage;
class IMonitorMessageDistribution;
class IProtocolLog;
struct SCaptureDeviceCommand;

class CStorageCommands
{
public:
    CStorageCommands(ILocalStorage& storage, IDeviceAccessChecks& access, IMonitorMessageDistribution& monitors,
                     IProtocolLog& log)
        : m_storage(storage), m_access(access), m_monitors(monitors), m_log(log)
    {
    }

    CStorageCommands(const CStorageCommands&) = delete;
    CStorageCommands& operator=(const CStorageCommands&) = delete;

    // "Get Recordings List": the "Media Files List" of the command's folder to the monitors of
    // its chain. False when nothing was sent (refused folder or sender, or not delivered).
    bool SendRecordingsList(const SCaptureDeviceCommand& command, CMessagingConnnectionContext* sender);
    // "Delete Directory": the folder and everything in it (the root's contents for an empty
    // folder); needs the administrative level. On success the parent folder is listed.
    bool DeleteDirectory(const SCaptureDeviceCommand& command, CMessagingConnnectionContext* sender);
    // "Delete Recording" and "Rename Recording": the file set of a recording that has a
    // description and is not being written; on success the folder is listed.
    bool DeleteRecording(const SCaptureDeviceCommand& command, CMessagingConnnectionContext* sender);
    bool RenameRecording(const SCaptureDeviceCommand& command, CMessagingConnnectionContext* sender);
    // "Clone media section": the chain hears the section's answer. False when refused or not
    // delivered.
    bool ExtractMediaSection(const SCaptureDeviceCommand& command, CMessagingConnnectionContext* sender);
    // The root folder of a file-transfer category; false for a category without one, root
    // unchanged.
    bool GetFileTransferCategoryRootDirectory(EFileTransferCategory category, std::wstring& root);
    // Whether the connection may act on root / directory / name: by the device and feature of
    // the file (a recording's base name by its description) or, for a file of no device, by
    // the default level; a null connection and a link the server opened may. Refusals are
    // logged with the action text.
    bool IsLocalServerFileAccessAllowed(CMessagingConnnectionContext* connection, EFileTransferCategory category,
                                        const std::wstring& directory, const std::wstring& name,
                                        const std::wstring& action, EDeviceFeature feature,
                                        EDeviceAccessLevel required);
    // The device whose own folder ("Device %d") starts a path relative to a category root;
    // 0 when the path starts with no such folder.
    static int GetStoredFolderDevice(const std::wstring& relative);
    // Whether the connection may read a folder given relative to a category root: a device's
    // own folder ("Device %d" first) needs playback of that device; other folders pass.
    bool MayReadStoredFolder(CMessagingConnnectionContext* connection, const std::wstring& relative);

private:
    // A Warning record with the parameters given as (name, value) pairs; nothing when the
    // logger does not take warnings.
    void LogStorageWarning(const wchar_t* text, std::initializer_list<std::pair<const wchar_t*, std::wstring>> params);
    // The check of a command that came over a connection by the command alone (a null sender
    // passes); the others are checked per row or per file.
    bool IsStorageCommandSenderPermitted(const SCaptureDeviceCommand& command, CMessagingConnnectionContext* sender);
    // The command's folder as an absolute path ending in a separator, after the folder text
    // was accepted and the path resolved inside the category's root; empty otherwise.
    std::wstring GetCheckedStorageDirectory(const SCaptureDeviceCommand& command, const std::wstring& relative);
    bool LoggerTakes(IBaseLogger::Severity severity) const;
    CMediaRecordersCollection* Recorders() const;

    ILocalStorage& m_storage;
    IDeviceAccessChecks& m_access;
    IMonitorMessageDistribution& m_monitors;
    IProtocolLog& m_log;
};
