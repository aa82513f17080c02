#pragma once

// A list of AMF0 values, such as the values of one command message.

#include <vector>

#include "Wire/RTMPValue.h"

class CRTMPValuesVector : public std::vector<SRTMPValue>
{
public:
    // Frees every value and empties the list.
    void Free();

    // Values while the position is below the end; every value read is appended, failed or
    // not. Returns the position after the last value or the negative result of a failed one.
    int Read(const unsigned char* data, int position, unsigned int end);
    // As Read, at most count values.
    int Read(const unsigned char* data, int position, unsigned int end, unsigned int count);
    // One value, appended.
    int ReadOneValue(const unsigned char* data, int position, unsigned int end);
    // All values in order.
    int Write(unsigned char* data, int position, unsigned int end) const;

    // The reading behind both Read forms: count -1 reads to the end; depth counts the
    // containers around the values.
    int ReadValues(const unsigned char* data, int position, unsigned int end, long long count, int depth);
};
