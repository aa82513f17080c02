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

