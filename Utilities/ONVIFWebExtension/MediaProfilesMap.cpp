/*
 * Draws random profile tokens until it finds one the map does not hold yet.
 */
#include "ONVIFWebExtension/MediaProfilesMap.h"

#include "Runtime/Randomizer.h"

void CMediaProfilesMap::CreateNewToken(std::wstring& token, IRandomizer* random) const
{
    if (!random)
        random = CRandomizer::Get();
    do
        token = L"Profile_" + std::to_wstring(random->GetRandomNumber());
    while (Find(token));
}
