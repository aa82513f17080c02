#pragma once

// The AVC decoder configuration record (the H.264 stream header of MP4, FLV and AVI files)
// for one sequence and one picture parameter set, with 4-byte NAL unit lengths.

#include <cstddef>
#include <vector>

namespace mu
{

// sps and pps are NAL units without start codes. Empty when the SPS is shorter than 4 bytes
// (no profile and level), the PPS is empty, or a set is longer than its 16-bit length field.
std::vector<unsigned char> MakeAVCDecoderConfigurationRecord(const unsigned char* sps, size_t spsLength,
                                                             const unsigned char* pps, size_t ppsLength);

} // namespace mu
