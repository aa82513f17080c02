#pragma once

// Told by the access tables, after an edit and outside their lock, on the editing thread, whose
// credentials and which devices' levels the edit changed.

#include <string>
#include <vector>

class IAccessRowsObserver
{
public:
    // users: the names whose password row (the first row of each name) the edit removed, renamed
    // away or gave another password; a row added for a name that had none is not counted.
    // devices: the devices whose levels the edit may have changed for some user or for anyone;
    // everyDevice: the edit may have changed levels on every device (a user's default row, the
    // default level, the unlisted switches, a whole table).
    virtual void AccessRowsChanged(const std::vector<std::wstring>& users, const std::vector<int>& devices,
                                   bool everyDevice) = 0;

protected:
    ~IAccessRowsObserver() = default;
};
