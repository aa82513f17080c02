#pragma once

#include <map>
#include <string>

// Ordered map of narrow (UTF-8) names to values, names compared byte by byte, one value per
// name: the request parameters and cookies of an HTTP request. Not thread-safe.
class CBasicStringsMap
{
public:
    CBasicStringsMap();
    virtual ~CBasicStringsMap();

    // Copies the value of a present name; false, with the value untouched, when absent.
    bool GetParam(const char* name, std::string& value) const;
    // Decimal, or hexadecimal after a leading '#'; clamped to the int range; the default when absent.
    int GetParamInt(const char* name, int defaultValue) const;
    // True when the value begins with 'T', 't', 'Y' or 'y'; the default when absent.
    bool GetParamBool(const char* name, bool defaultValue) const;

    // Adds the name=value pairs of a "Cookie" header value; a name already present keeps its value.
    void FromCookieHeader(const char* header, int length);

protected:
    std::map<std::string, std::string> m_mapStrings;
};
