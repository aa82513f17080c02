/*
 * Membership test and smallest-first removal, both resting on std::set's ascending order.
 */
#include "Runtime/DeviceIDsSet.h"

bool CDeviceIDsSet::Find(int id) const
{
    return find(id) != end();
}

int CDeviceIDsSet::GetAndRemoveFirst()
{
    if (empty())
        return 0;
    int id = *begin();
    erase(begin());
    return id;
}
