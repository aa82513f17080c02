#pragma once

// The named properties of an AMF0 object or ECMA array, in the order added. A property on the
// wire is its name (2-byte big-endian length and the bytes) and a value; the list ends with
// an empty name and the object-end marker (00 00 09).

#include <string>
#include <utility>
#include <vector>

#include "Wire/RTMPValue.h"

class CRTMPPropertiesVector : public std::vector<std::pair<std::string, SRTMPValue>>
{
public:
    // Frees every name and value and empties the list.
    void Free();

    // Properties up to and including the end marker. The end of the data in place of the marker
    // is tolerated; a name or value cut short is a failure. Returns the position after the
    // list or a negative value; properties read before a failure stay in the list.
    int Read(const unsigned char* data, int position, unsigned int end);
    // Every property, then the end marker; negative when something does not fit.
    int Write(unsigned char* data, int position, unsigned int end) const;

    // Appends the property; one of the same name already present stays too (no replacement).
    void SetValue(const char* name, const SRTMPValue& value);
    void SetValue(const char* name, SRTMPValue&& value);

    // The first property of that name, or null.
    const SRTMPValue* Find(const char* name) const;

    // Read with depth counting the containers around the property values.
    int ReadProperties(const unsigned char* data, int position, unsigned int end, int depth);
};
