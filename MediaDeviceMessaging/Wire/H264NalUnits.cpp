/*
 * Cuts a frame into the offsets, lengths and types of its units without copying bytes, and tells
 * whether a slice is among them.
 */
#include "Wire/H264NalUnits.h"

namespace mu
{

std::vector<SNalUnit> SplitH264NalUnits(const unsigned char* data, int length)
{
    std::vector<SNalUnit> units;
    if (!data || length <= 0)
        return units;
    bool annexB = length >= 3 && data[0] == 0 && data[1] == 0 && (data[2] == 1 || (length >= 4 && data[2] == 0 && data[3] == 1));
    if (!annexB)
    {
        // The unit starts at offset 4, so 4 bytes or fewer yield no unit.
        if (length > 4)
            units.push_back({4, length - 4, data[4] & 0x1F});
        return units;
    }
    int start = -1;
    auto close = [&](int end) {
        while (end > start && data[end - 1] == 0)
            --end;
        if (end > start)
            units.push_back({start, end - start, data[start] & 0x1F});
    };
    // For 00 00 00 01 67 42 00 00 00 01 68 the codes match at 1 and 7: the first unit is {4, 2,
    // 7}, its trailing zero cut by close, and the next one starts at 10.
    for (int i = 0; i + 3 <= length; ++i)
    {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1)
            continue;
        if (start >= 0)
            close(i);
        start = i + 3;
        i += 2;
    }
    if (start >= 0 && start < length)
    {
        int end = length;
        // Trailing zeros belong to no unit only between units; the last unit keeps its bytes.
        if (end > start)
            units.push_back({start, end - start, data[start] & 0x1F});
    }
    return units;
}

bool HasH264Slice(const std::vector<SNalUnit>& units)
{
    for (const SNalUnit& unit : units)
        if (unit.m_iType >= 1 && unit.m_iType <= 5)
            return true;
    return false;
}

} // namespace mu
