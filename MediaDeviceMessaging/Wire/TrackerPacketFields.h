#pragma once

// One text datagram of a plain GPS tracker (the Coban format): "imei:" and the tracker's
// identity, then comma-separated fields, and ";" at the end. Field 4 is the fix flag ("F"
// for a fix), 5 the UTC time hhmmss, 7 and 8 the latitude ddmm.mmmm and "N" or "S", 9 and 10
// the longitude dddmm.mmmm and "E" or "W"; the other fields are not used.

#include <string>

struct STrackerPacketFields
{
    // Results of a parse, in the order they are checked.
    enum EReadResult
    {
        TRR_OK = 0,            // a tracker packet
        TRR_TOO_SHORT = 1,     // 6 bytes or fewer
        TRR_NO_PREFIX = 2,     // does not begin with "imei:"
        TRR_NO_TERMINATOR = 3, // does not end with ";"
        TRR_NO_IMEI = 4,       // no field separator, or an empty identity
        TRR_BAD_LATITUDE = 5,  // a fix whose latitude is not ddmm.mmmm within 90 degrees
        TRR_BAD_LONGITUDE = 6  // a fix whose longitude is not dddmm.mmmm within 180 degrees
    };

    // Flag bits.
    static constexpr unsigned int TPF_POSITION = 0x1;    // latitude and longitude are set
    static constexpr unsigned int TPF_TIME_OF_DAY = 0x2; // the time of day is set

    STrackerPacketFields();

    void Reset();

    // Parses a datagram; sets the valid member to the result and returns it.
    bool ReadItemsFromPacket(const void* data, int length);
    // True for a tracker packet; a fix without usable time or position fields still is one,
    // with the identity only. A fix whose coordinates are malformed is refused. The reason is
    // left in m_iReadResult.
    bool ReadItemsFromCobanFormat(const char* text, int length);

    static const char* GetReadResultText(int result);

    unsigned int m_uiValid;
    std::string m_sIMEI;
    unsigned int m_uiFlags;
    int m_iTimeOfDay; // seconds since midnight, UTC
    double m_dLatitude;  // degrees, negative to the south
    double m_dLongitude; // degrees, negative to the west
    int m_iReadResult;   // an EReadResult
};
