#pragma once

// The catalogue of software updates that the server offers to peers that can upgrade.

#include <string>

#include "Wire/MessagingEnumerations.h"

class CSoftwareUpdatesMap
{
public:
    // True, with the update's folder, file name and size, when an update exists for a peer of
    // that application type, platform and version. No catalogue is kept yet: always false.
    bool FindUpdate(EZELApplicationType application, EHWSWPlatformType platform, int version,
                    std::wstring& directory, std::wstring& file, int& size) const;
};
