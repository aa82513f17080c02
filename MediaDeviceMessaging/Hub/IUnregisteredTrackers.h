#pragma once

#include <string>

// What the administration site's list of other makers' trackers reads of the hub.
class IUnregisteredTrackers
{
public:
    // The hardware ID of the last tracker whose packets came without a registration (empty:
    // none came).
    virtual std::string GetLastUnconfiguredTrackerID() = 0;

protected:
    ~IUnregisteredTrackers() = default;
};
