#pragma once

// The files this server publishes to other nodes, one publisher per transfer.

struct SMaintenanceMessage;

class CRemoteFilePublishersMap
{
public:
    // A "File Published" answer for one of the publishers; true when one took it. No
    // publishers are kept yet: always false.
    bool HandleMaintenanceMessage(const SMaintenanceMessage& message);
};
