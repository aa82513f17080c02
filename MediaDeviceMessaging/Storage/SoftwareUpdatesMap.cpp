#include "Storage/SoftwareUpdatesMap.h"

bool CSoftwareUpdatesMap::FindUpdate(EZELApplicationType, EHWSWPlatformType, int, std::wstring&, std::wstring&,
                                     int&) const
{
    return false;
}
