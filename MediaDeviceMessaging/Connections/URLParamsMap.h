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

namespace mu
{
// A request target with its secrets hidden, for titles and records: the password of a
// user-info part ("scheme://user:password@host"), the value of each "password" query
// parameter, and all after the first comma of "up" (user,password).
std::string HideTargetSecrets(const std::string& target);
} // namespace mu
