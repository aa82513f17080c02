#pragma once

#include "Runtime/BasicStringsMap.h"

// The parameters of a request's query or of a form body, stored URL-decoded. Belongs to one
// request; not thread-safe.
class CURLParamsMap : public CBasicStringsMap
{
public:
    // Adds the name=value pairs of the text, joined by '&'; both sides are URL-decoded. A pair
    // without '=' or with an empty name is skipped; a name already present keeps its value.
    void FromBuffer(const char* text, int length);
};
