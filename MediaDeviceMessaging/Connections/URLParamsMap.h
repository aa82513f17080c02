#pragma once

#include "Runtime/BasicStringsMap.h"

#include <string>

// The parameters of a request's query or of a form body, stored URL-decoded. Belongs to one
// request; not thread-safe.
class CURLParamsMap : public CBasicStringsMap
{
public:
    // Adds the name=value pairs of the text, joined by '&'; both sides are URL-decoded. A pair
    // without '=' or with an empty name is skipped; a name already present keeps its value.
    void FromBuffer(const char* text, int length);
    // Appends the pairs in name order as name=value joined by '&', both sides URL-encoded; an
    // empty map appends nothing. out is not cleared first.
    void ToString(std::string& out) const;
};
