#pragma once

// Told by the access tables, after an edit and outside their lock, which devices' password rows
// (the first row of each device) the edit added, removed or changed.

#include <vector>

class IDevicePasswordRowsObserver
{
public:
    // generation: the tables' generation that edit raised them to.
    virtual void DevicePasswordRowsChanged(const std::vector<int>& devices, unsigned long long generation) = 0;

protected:
    ~IDevicePasswordRowsObserver() = default;
};
