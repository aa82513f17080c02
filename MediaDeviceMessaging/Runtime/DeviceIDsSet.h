#pragma once

#include <set>

// Device identifiers in ascending order without duplicates; filled and emptied through the
// set's own operations. No lock of its own.
class CDeviceIDsSet : public std::set<int>
{
public:
    bool Find(int id) const;
    // Removes and returns the smallest identifier; 0 when the set is empty.
    int GetAndRemoveFirst();
};
