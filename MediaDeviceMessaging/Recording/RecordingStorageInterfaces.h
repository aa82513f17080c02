#pragma once

// What the recorder needs of the storage services, kept small so that recording does not
// depend on how the storage thread and the old-files remover are built.

#include <string>

#include "Wire/MessagingEnumerations.h"

// Told by a recorder how the recordings volume behaves: Full or Faulty when a file could not
// be written or created, OK once a new file is written after such a failure.
class IRecordingStorageStateListener
{
public:
    virtual void HandleRecordingStorageState(int device, EStorageFunctionalState state,
                                             const std::wstring& folder) = 0;

protected:
    ~IRecordingStorageStateListener() = default;
};

// The old-files remover's tests on the names of stored files that are no recordings. Each
// test yields the device the file belongs to (0 for a server-wide file).
class IStoredFileNamesClassifier
{
public:
    virtual bool IsLocationsLogName(const std::wstring& name, int& device) = 0;
    virtual bool IsEventsLogName(const std::wstring& name, int& device) = 0;
    virtual bool IsDebugLogName(const std::wstring& name, int& device) = 0;
    virtual bool IsTransfersListName(const std::wstring& name, int& device) = 0;
    virtual bool IsStillImageName(const std::wstring& name, int& device) = 0;

protected:
    ~IStoredFileNamesClassifier() = default;
};
