#pragma once

// One text datagram of a plain GPS tracker (the Coban format): "imei:" and the tracker's
// identity, then comma-separated fields, and ";" at the end. Field 4 is the fix flag ("F"
// for a fix), 5 the UTC time hhmmss, 7 and 8 the latitude ddmm.mmmm and "N" or "S", 9 and 10
// the longitude dddmm.mmmm and "E" or "W"; the other fields are not used. Every field is read
// within its own bounds.

#include <string>

struct STrackerPacketFields
{
    // Results of a parse, in the order they are checked: whether this is a tracker packet.
    enum EReadResult
    {
        TRR_OK = 0,            // a tracker packet
        TRR_TOO_SHORT = 1,     // 6 bytes or fewer
        TRR_NO_PREFIX = 2,     // does not begin with "imei:"
        TRR_NO_TERMINATOR = 3, // does not end with ";"
        TRR_NO_IMEI = 4,       // no field separator, or an empty identity
        TRR_BAD_IMEI = 5       // an identity longer than MAX_IMEI_LENGTH or not printable
    };

    // What a tracker packet says about its position, apart from whether it is one.
    enum EFixResult
    {
        TFR_NONE = 0,          // no fix reported (fewer than 11 fields, or no "F")
        TFR_POSITION = 1,      // a fix with its position read
        TFR_NO_POSITION = 2,   // a fix whose coordinate fields are empty or of the wrong shape
        TFR_BAD_LATITUDE = 3,  // a fix whose latitude is not ddmm.mmmm within 90 degrees
        TFR_BAD_LONGITUDE = 4  // a fix whose longitude is not dddmm.mmmm within 180 degrees
    };

    static constexpr int MAX_IMEI_LENGTH = 32;
    // Longest coordinate field taken: degrees, minutes and a decimal part of some digits.
    static constexpr int MAX_COORDINATE_LENGTH = 20;

    // Flag bits.
    static constexpr unsigned int TPF_POSITION = 0x1;    // latitude and longitude are set
    static constexpr unsigned int TPF_TIME_OF_DAY = 0x2; // the time of day is set

    STrackerPacketFields();

    void Reset();

    // Parses a datagram; sets the valid member to the result and returns it.
    bool ReadItemsFromPacket(const void* data, int length);
    // True for a tracker packet (prefix, identity, terminator), with the reason left in
    // m_iReadResult. A packet whose time or coordinates are missing or malformed still is
    // one: the time or position flag stays clear and m_iFixResult tells why.
    bool ReadItemsFromCobanFormat(const char* text, int length);

    static const char* GetReadResultText(int result);
    static const char* GetFixResultText(int result);

    unsigned int m_uiValid;
    std::string m_sIMEI;
    unsigned int m_uiFlags;
    int m_iTimeOfDay; // seconds since midnight, UTC
    double m_dLatitude;  // degrees, negative to the south
    double m_dLongitude; // degrees, negative to the west
    int m_iReadResult;   // an EReadResult
    int m_iFixResult;    // an EFixResult
};
