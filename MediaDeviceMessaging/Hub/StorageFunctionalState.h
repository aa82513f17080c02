#pragma once

// The storage functional state of the recordings volume: its size, free space and a write
// test of "TestFile.tmp" give the state, and a change is passed to the state handler and the
// local capture devices. Owned by the hub, which keeps the state and its settings and forwards
// its functional-state members here; it reaches them through the hub itself.

#include "Wire/MessagingEnumerations.h"

class CMessagingProtocolManagement;

class CStorageFunctionalState
{
public:
    explicit CStorageFunctionalState(CMessagingProtocolManagement& hub) : m_hub(hub) {}

    CStorageFunctionalState(const CStorageFunctionalState&) = delete;
    CStorageFunctionalState& operator=(const CStorageFunctionalState&) = delete;

    // Measures the recordings volume and sets the state. Touches the disk: runs on the
    // storage thread.
    void AnalyzeStorageFunctionalState();
    // Stores the state; a change is passed to the state handler.
    void SetStorageFunctionalState(EStorageFunctionalState state);

private:
    CMessagingProtocolManagement& m_hub;
};
