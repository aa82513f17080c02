/*
 * Reads and writes AMF0 values laid end to end, feeding the position returned by each value into
 * the next and stopping at the first negative one.
 */
#include "Wire/RTMPValuesVector.h"

void CRTMPValuesVector::Free() { clear(); }

int CRTMPValuesVector::Read(const unsigned char* data, int position, unsigned int end)
{
    return ReadValues(data, position, end, -1, 0);
}

int CRTMPValuesVector::Read(const unsigned char* data, int position, unsigned int end, unsigned int count)
{
    return ReadValues(data, position, end, count, 0);
}

int CRTMPValuesVector::ReadOneValue(const unsigned char* data, int position, unsigned int end)
{
    emplace_back();
    return back().Read(data, position, end, 0);
}

int CRTMPValuesVector::ReadValues(const unsigned char* data, int position, unsigned int end, long long count,
                                  int depth)
{
    // Every value takes at least one byte, so the data bounds the loop whatever the count says.
    long long done = 0;
    // Running out of data before count values were read is no error here; a caller that needs the
    // exact number compares the size afterwards.
    while ((count < 0 || done < count) && position >= 0 && static_cast<unsigned int>(position) < end)
    {
        // The value is appended before it is read, so a failed one stays as the last element with
        // whatever it got.
        emplace_back();
        position = back().Read(data, position, end, depth);
        ++done;
    }
    return position;
}

int CRTMPValuesVector::Write(unsigned char* data, int position, unsigned int end) const
{
    for (const SRTMPValue& value : *this)
    {
        position = value.Write(data, position, end);
        if (position < 0)
            return position;
    }
    return position;
}
