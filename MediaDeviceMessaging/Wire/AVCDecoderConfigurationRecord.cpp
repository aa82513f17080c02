/*
 * Serialises one SPS and one PPS into a single byte vector, in the order header, SPS, PPS count,
 * PPS, and reports unusable input by leaving that vector empty.
 */
#include "Wire/AVCDecoderConfigurationRecord.h"

namespace mu
{

std::vector<unsigned char> MakeAVCDecoderConfigurationRecord(const unsigned char* sps, size_t spsLength,
                                                             const unsigned char* pps, size_t ppsLength)
{
    std::vector<unsigned char> record;
    if (!sps || !pps || spsLength < 4 || ppsLength == 0 || spsLength > 0xFFFF || ppsLength > 0xFFFF)
        return record;
    // Eleven bytes besides the sets: eight before the SPS, then the PPS count and its two length
    // bytes.
    record.reserve(11 + spsLength + ppsLength);
    // Version, profile, compatibility, level; 4-byte lengths; one SPS.
    record = {1, sps[1], sps[2], sps[3], 0xFF, 0xE1, static_cast<unsigned char>(spsLength >> 8),
              static_cast<unsigned char>(spsLength)};
    record.insert(record.end(), sps, sps + spsLength);
    // One PPS.
    record.push_back(1);
    record.push_back(static_cast<unsigned char>(ppsLength >> 8));
    record.push_back(static_cast<unsigned char>(ppsLength));
    record.insert(record.end(), pps, pps + ppsLength);
    return record;
}

} // namespace mu
