/*
 * Parses one tracker datagram into an identity and, where present, a time of day and a position.
 * ReadItemsFromPacket hands the bytes to ReadItemsFromCobanFormat, which first settles whether
 * this is a tracker packet and then reads the optional fields. The comma positions found once are
 * the only map of the fields; each is passed on as a pointer and a length, without copying or a
 * terminating zero. Once the identity is accepted the parse returns true, and later problems show
 * only in the flags and m_iFixResult.
 */
#include "Wire/TrackerPacketFields.h"

#include <cstring>

#include "Runtime/StateReport.h"
#include "Runtime/TextConversions.h"
#include "Runtime/TextSearch.h"

namespace
{
const char kPrefix[] = "imei:";
// Leaves out the terminating zero of kPrefix, which is not part of the datagram.
const int kPrefixLength = 5;
const int kMaxCommas = 12;

struct SField
{
    const char* m_pchText;
    int m_iLength;
};

// Whole degrees from degreeDigits leading digits plus the minutes after them (digits with an
// optional decimal part, below 60); false when the field is not of that form or the result
// is beyond maxDegrees.
bool ReadCoordinate(const SField& field, int degreeDigits, double maxDegrees, double& degrees)
{
    // The length is checked before AreDigits looks at the degree digits, so a short field is not
    // read past its end.
    if (field.m_iLength < degreeDigits || field.m_iLength > STrackerPacketFields::MAX_COORDINATE_LENGTH ||
        !mu::AreDigits(field.m_pchText, degreeDigits))
        return false;
    int whole = 0;
    for (int i = 0; i < degreeDigits; ++i)
        whole = whole * 10 + (field.m_pchText[i] - '0');

    const char* minutes = field.m_pchText + degreeDigits;
    int length = field.m_iLength - degreeDigits;
    double value = 0;
    double scale = 1;
    int integerDigits = 0;
    bool point = false;
    for (int i = 0; i < length; ++i)
    {
        char c = minutes[i];
        if (c == '.' && !point)
        {
            point = true;
            continue;
        }
        if (c < '0' || c > '9')
            return false;
        if (point)
        {
            scale /= 10;
            value += (c - '0') * scale;
        }
        else
        {
            value = value * 10 + (c - '0');
            ++integerDigits;
        }
    }
    // At least one digit must stand before the point, so "22.5" with two degree digits fails: its
    // minutes would be ".5".
    if (integerDigits == 0 || value >= 60)
        return false;
    // For "2232.9806" with two degree digits, whole is 22 and value is 32.9806, which gives about
    // 22.54968 degrees.
    degrees = whole + value / 60;
    // The limit itself is allowed: "9000.00" passes as a latitude and "9000.01" does not. The
    // output is already set when this fails, so callers must check the result before using it.
    return degrees <= maxDegrees;
}

// hhmmss of a time of day within 00:00:00 to 23:59:59: a leap second would read as a full
// day, which is no time of day.
bool ReadTimeOfDay(const SField& field, int& seconds)
{
    // Characters after the sixth are ignored, so "143205.000" reads as 14:32:05, or 52325 seconds.
    if (field.m_iLength < 6 || !mu::AreDigits(field.m_pchText, 6))
        return false;
    const char* t = field.m_pchText;
    int hours = (t[0] - '0') * 10 + (t[1] - '0');
    int minutes = (t[2] - '0') * 10 + (t[3] - '0');
    int secs = (t[4] - '0') * 10 + (t[5] - '0');
    if (hours > 23 || minutes > 59 || secs > 59)
        return false;
    seconds = hours * 3600 + minutes * 60 + secs;
    return true;
}
} // namespace

STrackerPacketFields::STrackerPacketFields() { Reset(); }

void STrackerPacketFields::Reset()
{
    m_uiValid = 0;
    m_sIMEI.clear();
    m_iTimeOfDay = 0;
    m_uiFlags = 0;
    m_dLatitude = 0;
    m_dLongitude = 0;
    m_iReadResult = TRR_OK;
    m_iFixResult = TFR_NONE;
}

namespace
{
// An identity that fits a log record and a registry key: printable, no blanks.
bool IsPrintableIdentity(const char* text, int length)
{
    if (length > STrackerPacketFields::MAX_IMEI_LENGTH)
        return false;
    // The accepted range runs from '!' to '~', which shuts out blanks, control characters and
    // bytes beyond ASCII.
    for (int i = 0; i < length; ++i)
        if (text[i] <= ' ' || text[i] > '~')
            return false;
    return true;
}
} // namespace

bool STrackerPacketFields::ReadItemsFromPacket(const void* data, int length)
{
    bool valid = ReadItemsFromCobanFormat(static_cast<const char*>(data), length);
    // m_uiValid is set only on this path; calling ReadItemsFromCobanFormat directly leaves it as
    // it was.
    m_uiValid = valid ? 1 : 0;
    return valid;
}

bool STrackerPacketFields::ReadItemsFromCobanFormat(const char* text, int length)
{
    CFunctionSwitch fs("TPF::RIFCF");
    // The time and coordinates are not cleared here, so on a reused object they can still be those
    // of an earlier packet; the flag bits tell whether they belong to this one.
    m_uiFlags = 0;
    m_sIMEI.clear();
    m_iFixResult = TFR_NONE;
    // Six bytes hold just the prefix and the terminator. This check also keeps the prefix
    // comparison and the look at the last byte within the data.
    if (text == nullptr || length <= 6)
        return (m_iReadResult = TRR_TOO_SHORT) == TRR_OK;
    if (memcmp(text, kPrefix, kPrefixLength) != 0)
        return (m_iReadResult = TRR_NO_PREFIX) == TRR_OK;
    if (text[length - 1] != ';')
        return (m_iReadResult = TRR_NO_TERMINATOR) == TRR_OK;

    const char* body = text + kPrefixLength;
    int bodyLength = length - kPrefixLength;
    int commas[kMaxCommas];
    int count = mu::FindCharPositions(body, bodyLength, ',', kMaxCommas, commas);
    // A comma at position 0 means the identity before it is empty.
    if (count == 0 || commas[0] == 0)
        return (m_iReadResult = TRR_NO_IMEI) == TRR_OK;
    if (!IsPrintableIdentity(body, commas[0]))
        return (m_iReadResult = TRR_BAD_IMEI) == TRR_OK;

    m_sIMEI.assign(body, static_cast<size_t>(commas[0]));
    m_iReadResult = TRR_OK;
    // Fields 0 to 10 each end at a comma from here on.
    if (count <= 10)
        return true;
    // Field n runs from just after comma n - 1 up to comma n, so index must be below count. Commas
    // at 15 and 23 give field 1 a start of 16 and a length of 7; two adjacent commas give length
    // 0.
    auto field = [&](int index) {
        int start = index == 0 ? 0 : commas[index - 1] + 1;
        return SField{body + start, commas[index] - start};
    };

    SField fix = field(4);
    if (fix.m_iLength < 1 || fix.m_pchText[0] != 'F')
        return true;

    int seconds = 0;
    // The time is read before the position and on its own: a bad time does not stop the position,
    // and a bad position does not undo the time.
    if (ReadTimeOfDay(field(5), seconds))
    {
        m_iTimeOfDay = seconds;
        m_uiFlags |= TPF_TIME_OF_DAY;
    }

    SField latitude = field(7), north = field(8), longitude = field(9), east = field(10);
    // The minimum lengths are the degree digits alone. A latitude of "22" passes here and is then
    // reported as malformed, because its minutes are missing.
    if (latitude.m_iLength < 2 || north.m_iLength != 1 || longitude.m_iLength < 3 || east.m_iLength != 1)
    {
        m_iFixResult = TFR_NO_POSITION;
        return true;
    }
    // A malformed position leaves the packet a tracker packet without one.
    double latitudeDegrees = 0, longitudeDegrees = 0;
    if (!ReadCoordinate(latitude, 2, 90, latitudeDegrees))
    {
        m_iFixResult = TFR_BAD_LATITUDE;
        return true;
    }
    if (!ReadCoordinate(longitude, 3, 180, longitudeDegrees))
    {
        m_iFixResult = TFR_BAD_LONGITUDE;
        return true;
    }
    // ReadCoordinate gives unsigned degrees checked against the limit, so the hemisphere's sign is
    // applied only afterwards.
    if (north.m_pchText[0] == 'S' || north.m_pchText[0] == 's')
        latitudeDegrees = -latitudeDegrees;
    if (east.m_pchText[0] == 'W' || east.m_pchText[0] == 'w')
        longitudeDegrees = -longitudeDegrees;
    // The members are written only once both coordinates have been read, so a failed longitude
    // does not leave a new latitude beside an old longitude.
    m_dLatitude = latitudeDegrees;
    m_dLongitude = longitudeDegrees;
    m_uiFlags |= TPF_POSITION;
    m_iFixResult = TFR_POSITION;
    return true;
}

// Takes a plain int, as m_iReadResult is stored, so a value outside the enumeration still gets a
// text.
const char* STrackerPacketFields::GetReadResultText(int result)
{
    switch (result)
    {
    case TRR_OK:
        return "tracker packet";
    case TRR_TOO_SHORT:
        return "too short for a tracker packet";
    case TRR_NO_PREFIX:
        return "does not begin with imei:";
    case TRR_NO_TERMINATOR:
        return "does not end with ;";
    case TRR_NO_IMEI:
        return "no tracker identity";
    case TRR_BAD_IMEI:
        return "tracker identity too long or not printable";
    default:
        return "unknown result";
    }
}

const char* STrackerPacketFields::GetFixResultText(int result)
{
    switch (result)
    {
    case TFR_NONE:
        return "no fix";
    case TFR_POSITION:
        return "position";
    case TFR_NO_POSITION:
        return "fix without position fields";
    case TFR_BAD_LATITUDE:
        return "malformed latitude";
    case TFR_BAD_LONGITUDE:
        return "malformed longitude";
    default:
        return "unknown result";
    }
}
