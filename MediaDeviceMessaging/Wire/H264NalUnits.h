#pragma once

// The NAL units of an H.264 frame as devices send it: one or more units, each behind a 3- or
// 4-byte Annex B start code (SPS, PPS, SEI and a slice may share one packet).

#include <vector>

namespace mu
{

struct SNalUnit
{
    int m_iOffset; // first byte of the unit (its header byte), after the start code
    int m_iLength; // bytes of the unit, without trailing zero bytes
    int m_iType;   // nal_unit_type, the low 5 bits of the header byte
};

// The units of data in order. Data that does not begin with a start code is taken as one
// unit behind a 4-byte prefix of another kind (as a single-unit device packet). Empty units
// are left out.
std::vector<SNalUnit> SplitH264NalUnits(const unsigned char* data, int length);

// Whether one of the units is a coded slice (types 1 to 5).
bool HasH264Slice(const std::vector<SNalUnit>& units);

} // namespace mu
