#pragma once

// The functional state of the recordings volume, which the recorders collection reads, sets
// when a write fails and has measured again. The hub implements it.

#include "Wire/MessagingEnumerations.h"

class IRecordingStorageState
{
public:
    virtual EStorageFunctionalState GetStorageFunctionalState() const = 0;
    virtual void SetStorageFunctionalState(EStorageFunctionalState state) = 0;
    // Touches the disk: storage thread only.
    virtual void AnalyzeStorageFunctionalState() = 0;

protected:
    ~IRecordingStorageState() = default;
};
