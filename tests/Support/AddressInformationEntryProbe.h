#pragma once

// Hands a WHOIS answer to an entry's parser of final answers, as its lookup thread does.

#include "Network/AddressInformationMap.h"

class CAddressInformationEntryProbe
{
public:
    static void ParseFinalAnswer(CAddressInformationEntry& entry, const char* text, int length)
    {
        entry.ParseFinalAnswer(text, length);
    }
};
