#pragma once

// Profile token to owned media profile.

#include <string>

#include "ONVIFWebExtension/MediaProfile.h"
#include "ONVIFWebExtension/OwnedRecordsMap.h"

class IRandomizer;

class CMediaProfilesMap : public COwnedRecordsMap<SMediaProfile>
{
public:
    // Writes into token "Profile_" and a decimal random number that no profile of the map has
    // as its token. random null: the process's randomizer.
    void CreateNewToken(std::wstring& token, IRandomizer* random = nullptr) const;
};
