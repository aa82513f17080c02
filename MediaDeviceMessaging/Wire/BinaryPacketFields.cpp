/*
 * Builds and parses binary packets that consist of a 5-byte header, typed little-endian fields
 * and, for some types, a payload. To send, an Allocate method copies its arguments into the
 * members, and CreatePacketFromItems checks them, computes the size, gets memory and writes the
 * bytes. To receive, ReadItemsFromPacket checks the bytes and fills the same members, and the Get
 * methods then copy them into the payload records. Several members serve different packet types
 * under one name. Values stay in the members until Reset, and the builders set only what their
 * type needs, so a record should be reset before it is used for another packet.
 */
#include "Wire/BinaryPacketFields.h"

#include <climits>
#include <cstdint>
#include <cstring>

#include "Runtime/BytePacking.h"
#include "Wire/BatteryStatusReport.h"
#include "Wire/LocationPlaybackPacket.h"
#include "Wire/MediaPacket.h"
#include "Wire/MissingPacketsReport.h"
#include "Wire/PlaybackMediaPacket.h"
#include "Wire/RTMediaFeedbackReport.h"
#include "Wire/VisualMotionSensing.h"
#include "Wire/WifiStatusPacket.h"

namespace
{
// The end of a coordinate's range, 90 or 180 degrees, maps to the largest signed 32-bit value, so
// one unit of latitude is about 0.00000004 degrees.
const long double COORDINATE_UNITS = 2147483647.0L;

// Truncation toward zero of a scaled value into the field's range; values outside it (and
// NaN, from a caller's bad data) are held at the range's ends instead of overflowing.
int TruncateToInt32(long double value)
{
    // NaN is the one value that differs from itself. It becomes 0, because both comparisons below
    // are false for it and casting NaN to int is undefined.
    if (!(value == value))
        return 0;
    // The bounds come before the cast, since converting an out-of-range floating value to int is
    // undefined. So 3000000000 gives 2147483647, while -7.9 gives -7.
    if (value >= 2147483647.0L)
        return INT_MAX;
    if (value <= -2147483648.0L)
        return INT_MIN;
    return static_cast<int>(value);
}

// The 64-bit counterpart, for ScaledU32: values outside the range are held at its ends and NaN
// becomes 0.
long long TruncateToInt64(long double value)
{
    if (!(value == value))
        return 0;
    // Where long double is no wider than double, this constant rounds up to 2^63. The >= still
    // keeps that value away from the cast, which could not represent it.
    if (value >= 9223372036854775807.0L)
        return LLONG_MAX;
    if (value <= -9223372036854775808.0L)
        return LLONG_MIN;
    return static_cast<long long>(value);
}

// The values are byte counts and CFieldsSizer adds them to the size directly, so they cannot be
// renumbered freely.
enum EPayloadLengthWidth
{
    PLW_NONE = 0,
    PLW_8 = 1,
    PLW_16 = 2,
    PLW_32 = 4
};

// The width of the type's payload-length field (PLW_NONE: the type carries no payload).
EPayloadLengthWidth PayloadLengthWidth(int type)
{
    // This list has to agree with the PayloadLength calls in VisitFields. ItemsFitFields takes the
    // length limit from it and PlaceItemsInPacket uses it to decide whether a payload follows, so
    // a payload type missing here would fail to build as soon as its payload is not empty.
    switch (type)
    {
    case SBinaryPacketFields::BPT_VIDEO:
    case SBinaryPacketFields::BPT_AUDIO:
    case SBinaryPacketFields::BPT_PLAYBACK_VIDEO:
    case SBinaryPacketFields::BPT_PLAYBACK_AUDIO:
    case SBinaryPacketFields::BPT_NODE_FILE_BLOCK:
    case SBinaryPacketFields::BPT_DEVICE_FILE_BLOCK:
    case SBinaryPacketFields::BPT_AUDIO_OUT:
    case SBinaryPacketFields::BPT_PING:
    case SBinaryPacketFields::BPT_PONG:
    case SBinaryPacketFields::BPT_PLAYBACK_END:
    case SBinaryPacketFields::BPT_ECG:
    case SBinaryPacketFields::BPT_DIAGNOSTIC:
    case SBinaryPacketFields::BPT_VIDEO_OUT:
    case SBinaryPacketFields::BPT_TEMPERATURE:
    case SBinaryPacketFields::BPT_SERIAL_PORT:
    case SBinaryPacketFields::BPT_SERIAL_PORT_OUT:
    case SBinaryPacketFields::BPT_MONITOR_TO_DEVICE:
    case SBinaryPacketFields::BPT_DEVICE_TO_MONITOR:
        return PLW_32;
    case SBinaryPacketFields::BPT_COMPRESSED_MESSAGE:
    case SBinaryPacketFields::BPT_COMPRESSED_MESSAGE_PART:
    case SBinaryPacketFields::BPT_STREAM_DATA:
        return PLW_16;
    case SBinaryPacketFields::BPT_WIFI_STATUS:
        return PLW_8;
    default:
        return PLW_NONE;
    }
}

// The field visitors. One catalogue (VisitFields) names every type's fields in wire order;
// the sizer, the writer and the reader walk it.

// Adds up the widths of the fields.
class CFieldsSizer
{
public:
    // The packet is needed because the widths of the monitors list and the arrays depend on its
    // current members, not on a value passed to the method.
    explicit CFieldsSizer(const SBinaryPacketFields& packet) : m_bpfPacket(packet) {}

    template <typename T> void U8(const T&) { m_llSize += 1; }
    template <typename T> void U16(const T&) { m_llSize += 2; }
    template <typename T> void U32(const T&) { m_llSize += 4; }
    template <typename T> void U64(const T&) { m_llSize += 8; }
    // Four bytes although the member has 64 bits, as in the writer and the reader. Types that send
    // the whole value list the same member with U64.
    void PlaybackValueC(const unsigned long long&) { m_llSize += 4; }
    void Coordinate(const double&, long double) { m_llSize += 4; }
    void Height(const double&) { m_llSize += 4; }
    void ScaledU32(const double&, long double) { m_llSize += 4; }
    // A 4-byte count and 4 bytes for each identifier: three monitors take 16 bytes.
    void MonitorsList() { m_llSize += 4 + 4LL * static_cast<long long>(m_bpfPacket.m_vMonitorIDs.size()); }
    void ArrayCount() { m_llSize += 2; }
    void NumbersArray() { m_llSize += 4LL * Count(); }
    void BigNumbersArray() { m_llSize += 8LL * Count(); }
    void PayloadLength(EPayloadLengthWidth width) { m_llSize += width; }

    // Starts with the fixed header, which the catalogue does not list. The sum is 64-bit so that a
    // large list or array does not wrap it before the callers compare it with INT_MAX.
    long long m_llSize = SBinaryPacketFields::BASE_HEADER_SIZE;

private:
    // A negative count adds nothing here; ItemsFitFields is what refuses it for the array types.
    long long Count() const { return m_bpfPacket.m_iArrayCount > 0 ? m_bpfPacket.m_iArrayCount : 0; }

    const SBinaryPacketFields& m_bpfPacket;
};

// Writes the fields little-endian at the position; fails rather than pass the end.
class CFieldsWriter
{
public:
    // The position must lie in the packet at m_pPacketPtr: the list and array methods hand over to
    // the packet's Place methods, which measure the space left from m_pPacketPtr and
    // m_iPacketLength, not from the end given here.
    CFieldsWriter(SBinaryPacketFields& packet, char* position, char* end)
        : m_bpfPacket(packet), m_pPosition(position), m_pEnd(end)
    {
    }

    template <typename T> void U8(const T& value)
    {
        // The field takes the low 8 bits, so a wider member such as m_uiChannelIndex arrives
        // intact when it is 0 to 255.
        if (Room(1))
            *m_pPosition++ = static_cast<char>(static_cast<unsigned char>(value));
    }
    template <typename T> void U16(const T& value)
    {
        if (Room(2))
            mu::IntToTwoBytesLE(static_cast<unsigned int>(value), Advance(2));
    }
    template <typename T> void U32(const T& value)
    {
        // Room comes first because Advance moves the position without a test. A negative value
        // becomes unsigned modulo 2^32, and the reader's cast to the member type turns it back.
        if (Room(4))
            mu::IntToFourBytesLE(static_cast<unsigned int>(value), Advance(4));
    }
    template <typename T> void U64(const T& value)
    {
        if (Room(8))
            mu::IntToEightBytesLE(static_cast<unsigned long long>(value), Advance(8));
    }
    // Only the low 32 bits of playback value C travel.
    void PlaybackValueC(const unsigned long long& value) { U32(static_cast<unsigned int>(value)); }
    // Degrees / range x 2147483647 in extended precision, truncated toward zero.
    void Coordinate(const double& degrees, long double range)
    {
        // Latitude 45 gives 45 / 90 x 2147483647 = 1073741823.5, sent as 1073741823. A coordinate
        // beyond its range is held at the end of the 32-bit range.
        U32(static_cast<unsigned int>(
            TruncateToInt32(static_cast<long double>(degrees) / range * COORDINATE_UNITS)));
    }
    // Metres x 10, truncated toward zero.
    void Height(const double& metres)
    {
        // A height of 12.34 is sent as 123, and -1.25 as -12, since truncation goes toward zero.
        U32(static_cast<unsigned int>(TruncateToInt32(static_cast<long double>(metres) * 10)));
    }
    // Value x factor in extended precision; the low 32 bits of the 64-bit result.
    void ScaledU32(const double& value, long double factor)
    {
        // Going through 64 bits lets the product use the whole unsigned field: 30000000 x 100 =
        // 3000000000 is kept, where a signed 32-bit step would hold it at 2147483647.
        U32(static_cast<unsigned int>(static_cast<unsigned long long>(
            TruncateToInt64(static_cast<long double>(value) * factor))));
    }
    void MonitorsList()
    {
        // A null position means that an earlier field did not fit. The Place method returns null
        // in its turn when the list does not fit, so the failure reaches Position().
        if (m_pPosition)
            m_pPosition = m_bpfPacket.PlaceMonitorsListInPacket(m_pPosition);
    }
    void ArrayCount() { U16(m_bpfPacket.m_iArrayCount); }
    void NumbersArray()
    {
        if (m_pPosition)
            m_pPosition = m_bpfPacket.PlaceNumbersArrayInPacket(m_pPosition);
    }
    void BigNumbersArray()
    {
        if (m_pPosition)
            m_pPosition = m_bpfPacket.PlaceBigNumbersArrayInPacket(m_pPosition);
    }
    void PayloadLength(EPayloadLengthWidth width)
    {
        // The length is written even when m_bPayloadInside is false: the payload is then handed
        // out by GetTrailingBuffer, but the header still states its size. ItemsFitFields has
        // limited it to the field's width before these casts.
        unsigned int length = static_cast<unsigned int>(m_bpfPacket.m_iPayloadLength);
        if (width == PLW_8)
            U8(length);
        else if (width == PLW_16)
            U16(length);
        else
            U32(length);
    }

    // Null once a field did not fit.
    char* Position() const { return m_pPosition; }

private:
    bool Room(int width)
    {
        if (m_pPosition && m_pEnd - m_pPosition >= width)
            return true;
        // Clearing the position makes the failure last: the fields that follow write nothing, and
        // one test after the walk is enough.
        m_pPosition = nullptr;
        return false;
    }
    char* Advance(int width)
    {
        // Returns the start of the field and leaves the position behind it. Room must have
        // succeeded for the same width.
        char* field = m_pPosition;
        m_pPosition += width;
        return field;
    }

    SBinaryPacketFields& m_bpfPacket;
    char* m_pPosition;
    char* m_pEnd;
};

// Reads the fields into the members. The caller has checked that the fixed fields are
// present; the arrays, whose counts come from the peer, are checked here.
class CFieldsReader
{
public:
    // The walk order matters here: ArrayCount has to fill m_iArrayCount before an array method
    // computes its width from it.
    CFieldsReader(SBinaryPacketFields& packet, const unsigned char* position, const unsigned char* end)
        : m_bpfPacket(packet), m_pPosition(position), m_pEnd(end)
    {
    }

    template <typename T> void U8(T& member)
    {
        // A member whose field is missing keeps the value it had.
        if (Room(1))
            member = static_cast<T>(*m_pPosition++);
    }
    template <typename T> void U16(T& member)
    {
        if (Room(2))
            member = static_cast<T>(mu::TwoBytesToIntLE(Advance(2)));
    }
    template <typename T> void U32(T& member)
    {
        if (Room(4))
            member = static_cast<T>(mu::FourBytesToIntLE(Advance(4)));
    }
    template <typename T> void U64(T& member)
    {
        if (Room(8))
            member = static_cast<T>(mu::EightBytesToIntLE(Advance(8)));
    }
    void PlaybackValueC(unsigned long long& member)
    {
        // Reading into a local and widening it sets the upper half of the member to zero instead
        // of leaving old bits there.
        unsigned int low = 0;
        U32(low);
        member = low;
    }
    void Coordinate(double& degrees, long double range)
    {
        // The units are read as signed, so negative degrees survive. 1073741823 with range 90
        // comes back as about 44.99999998, a little under the 45 that was sent.
        int units = 0;
        U32(units);
        degrees = static_cast<double>(units) / 2147483647.0 * static_cast<double>(range);
    }
    void Height(double& metres)
    {
        // Signed as well: the field written for -1.25 reads as -12 and gives -1.2.
        int tenths = 0;
        U32(tenths);
        metres = static_cast<double>(tenths) / 10;
    }
    void ScaledU32(double& value, long double factor)
    {
        // Read as unsigned, so the whole 32-bit range counts upward from zero. A field of 5000
        // with factor 10000 gives 0.5.
        unsigned int scaled = 0;
        U32(scaled);
        value = static_cast<double>(scaled) / static_cast<double>(factor);
    }
    // The list was read and checked before the fields; only step over it.
    void MonitorsList()
    {
        // The width comes from m_vMonitorIDs, so ReadMonitorsListFromPacket must have run on this
        // same packet. A list left from another one would shift the fields that follow.
        long long width = 4 + 4LL * static_cast<long long>(m_bpfPacket.m_vMonitorIDs.size());
        if (Room(width))
            m_pPosition += width;
    }
    void ArrayCount() { U16(m_bpfPacket.m_iArrayCount); }
    void NumbersArray()
    {
        long long width = 4LL * m_bpfPacket.m_iArrayCount;
        // Cleared before the check, so a failed read does not leave a pointer into an earlier
        // packet.
        m_bpfPacket.m_puiSequenceNumbers = nullptr;
        if (!ArrayRoom(width))
            return;
        // Points at the packet's own bytes, without a copy: it lasts only as long as they do, may
        // be unaligned and is in wire byte order. ReadSequenceNumber decodes the elements.
        m_bpfPacket.m_puiSequenceNumbers =
            reinterpret_cast<unsigned int*>(const_cast<unsigned char*>(m_pPosition));
        m_pPosition += width;
    }
    void BigNumbersArray()
    {
        // The count came from a 16-bit field, so the width is at most 65535 x 8 = 524280 bytes.
        long long width = 8LL * m_bpfPacket.m_iArrayCount;
        m_bpfPacket.m_pullBlockOffsets = nullptr;
        if (!ArrayRoom(width))
            return;
        m_bpfPacket.m_pullBlockOffsets =
            reinterpret_cast<unsigned long long*>(const_cast<unsigned char*>(m_pPosition));
        m_pPosition += width;
    }
    void PayloadLength(EPayloadLengthWidth width)
    {
        unsigned int length = 0;
        if (width == PLW_8)
            U8(length);
        else if (width == PLW_16)
            U16(length);
        else
            U32(length);
        // Kept in 64 bits so that a declared length of 4294967295 stays a large positive number
        // and does not turn into -1.
        m_llDeclaredPayloadLength = length;
    }

    const unsigned char* Position() const { return m_pPosition; }
    bool FieldsMissing() const { return m_bFieldsMissing; }
    bool ArrayOverrun() const { return m_bArrayOverrun; }
    long long DeclaredPayloadLength() const { return m_llDeclaredPayloadLength; }

private:
    bool Room(long long width)
    {
        // Either failure blocks the reads that follow, because after a gap the position no longer
        // matches the layout.
        if (!m_bFieldsMissing && !m_bArrayOverrun && m_pEnd - m_pPosition >= width)
            return true;
        m_bFieldsMissing = true;
        return false;
    }
    bool ArrayRoom(long long width)
    {
        // Kept apart from missing fields because ReadItemsFromPacket reports the two with
        // different codes. Once a field is missing, the array is not blamed as well.
        if (m_bFieldsMissing || m_bArrayOverrun)
            return false;
        if (width < 0 || m_pEnd - m_pPosition < width)
        {
            m_bArrayOverrun = true;
            return false;
        }
        return true;
    }
    const unsigned char* Advance(int width)
    {
        const unsigned char* field = m_pPosition;
        m_pPosition += width;
        return field;
    }

    SBinaryPacketFields& m_bpfPacket;
    const unsigned char* m_pPosition;
    const unsigned char* m_pEnd;
    bool m_bFieldsMissing = false;
    bool m_bArrayOverrun = false;
    // Stays 0 for types without a payload length, so bytes left over after their fields count as a
    // mismatch.
    long long m_llDeclaredPayloadLength = 0;
};

// Media part M (28 bytes).
template <typename P, typename V> void VisitMediaPart(P& p, V& v)
{
    // Four 4-byte values, the 4-byte length, then the 8-byte timestamp: the length is not the last
    // field before the payload. P is const when a const record is sized and mutable when the
    // reader assigns to the same members.
    v.U32(p.m_uiDeviceID);
    v.U32(p.m_uiChannelIndex);
    v.U32(p.m_uiPacketIndex);
    v.U32(p.m_uiFlags);
    v.PayloadLength(PLW_32);
    v.U64(p.m_ullTimestamp);
}

// Location body G (20 bytes).
template <typename P, typename V> void VisitLocationBody(P& p, V& v)
{
    // Shared by three location types. BPT_PLAYBACK_LOCATION lists these same five fields itself,
    // so a change here has to be repeated there.
    v.U32(p.m_uiFlags);
    v.U32(p.m_uiDeviceID);
    v.Coordinate(p.m_dLatitude, 90.0L);
    v.Coordinate(p.m_dLongitude, 180.0L);
    v.Height(p.m_dHeight);
}

// Fields of the file block types from the transfer identifier on.
template <typename P, typename V> void VisitFileBlock(P& p, V& v)
{
    // Together 20 bytes, which gives BPT_NODE_FILE_BLOCK a 25-byte header.
    v.U32(p.m_uiTransferID);
    v.U64(p.m_ullBlockOffset);
    v.U32(p.m_uiBlockCRC);
    v.PayloadLength(PLW_32);
}

// The catalogue: every type's fields after the 5-byte header, in wire order. False for a
// type that the format does not define.
template <typename P, typename V> bool VisitFields(P& p, V& v)
{
    // The order of the calls is the wire format, so moving one changes what the other side reads.
    // A new type with a payload also needs a row in PayloadLengthWidth, and one with a monitors
    // list needs a row in HasMonitorsList.
    switch (p.m_bptPacketType)
    {
    case SBinaryPacketFields::BPT_VIDEO:
    case SBinaryPacketFields::BPT_AUDIO:
    case SBinaryPacketFields::BPT_AUDIO_OUT:
    case SBinaryPacketFields::BPT_ECG:
    case SBinaryPacketFields::BPT_DIAGNOSTIC:
    case SBinaryPacketFields::BPT_VIDEO_OUT:
    case SBinaryPacketFields::BPT_TEMPERATURE:
    case SBinaryPacketFields::BPT_SERIAL_PORT:
    case SBinaryPacketFields::BPT_SERIAL_PORT_OUT:
        VisitMediaPart(p, v);
        return true;
    case SBinaryPacketFields::BPT_MONITOR_TO_SERVER_TEST:
    case SBinaryPacketFields::BPT_TEST_TO_MONITOR:
        v.U32(p.m_uiTestNumber);
        return true;
    case SBinaryPacketFields::BPT_PLAYBACK_VIDEO:
    case SBinaryPacketFields::BPT_PLAYBACK_AUDIO:
    case SBinaryPacketFields::BPT_PLAYBACK_END:
        // The list stands directly after the header in each type that has one, because
        // ReadMonitorsListFromPacket looks for its count at byte 5. With two monitors this header
        // takes 5 + 12 + 16 + 28 = 61 bytes.
        v.MonitorsList();
        v.U32(p.m_uiPlaybackValueA);
        v.U32(p.m_uiPlaybackValueB);
        v.PlaybackValueC(p.m_ullPlaybackValueC);
        v.U32(p.m_uiPlaybackValueD);
        VisitMediaPart(p, v);
        return true;
    case SBinaryPacketFields::BPT_RT_MEDIA_FEEDBACK:
        v.U32(p.m_uiFlags);
        // A plain 32-bit number here, not the size of an array, so this type calls no array
        // method. m_ullPlaybackValueC travels with all 64 bits below, unlike in the playback
        // types.
        v.U32(p.m_iArrayCount);
        v.U32(p.m_uiMissingCount);
        v.U32(p.m_uiHighestValue);
        v.U64(p.m_llFirstTime);
        v.U64(p.m_llLastTime);
        v.U64(p.m_ullPlaybackValueC);
        return true;
    case SBinaryPacketFields::BPT_KEEP_ALIVE:
    case SBinaryPacketFields::BPT_MAINTENANCE_REQUEST:
    case SBinaryPacketFields::BPT_ECHO_REQUEST:
    case SBinaryPacketFields::BPT_ECHO_REPLY:
        // These types are the 5-byte header and nothing more.
        return true;
    case SBinaryPacketFields::BPT_CONNECTION_TOKEN_TEST:
        v.U32(p.m_uiConnectionToken);
        return true;
    case SBinaryPacketFields::BPT_COMPRESSED_MESSAGE:
        v.PayloadLength(PLW_16);
        return true;
    case SBinaryPacketFields::BPT_NODE_FILE_BLOCK:
        VisitFileBlock(p, v);
        return true;
    case SBinaryPacketFields::BPT_DEVICE_FILE_BLOCK:
        v.MonitorsList();
        v.U64(p.m_ullPlaybackValueC);
        v.U32(p.m_uiDeviceID);
        VisitFileBlock(p, v);
        return true;
    case SBinaryPacketFields::BPT_COMPRESSED_MESSAGE_PART:
        v.U32(p.m_uiFlags);
        v.U32(p.m_uiPacketIndex);
        v.U32(p.m_uiAcknowledgedValue);
        v.PayloadLength(PLW_16);
        return true;
    case SBinaryPacketFields::BPT_LOCATION:
        VisitLocationBody(p, v);
        return true;
    case SBinaryPacketFields::BPT_SIGNAL_QUALITY:
        v.U32(p.m_uiDeviceID);
        v.U8(p.m_bySignalQuality);
        return true;
    case SBinaryPacketFields::BPT_FILE_TRANSFER_ERROR:
    case SBinaryPacketFields::BPT_DEVICE_BLOCKS_SENT:
        v.MonitorsList();
        v.U32(p.m_uiTransferID);
        v.U32(p.m_uiDeviceID);
        return true;
    case SBinaryPacketFields::BPT_NODE_BLOCKS_SENT:
        v.U32(p.m_uiTransferID);
        return true;
    case SBinaryPacketFields::BPT_PING:
    case SBinaryPacketFields::BPT_PONG:
        v.U32(p.m_uiTransferID);
        v.PayloadLength(PLW_32);
        return true;
    case SBinaryPacketFields::BPT_GPS_SATELLITES_COUNT:
        v.U32(p.m_uiDeviceID);
        v.U32(p.m_uiSatellitesCount);
        return true;
    case SBinaryPacketFields::BPT_BATTERY_STATUS:
        v.U32(p.m_uiDeviceID);
        v.U32(p.m_uiFlags);
        // Two decimals survive here and four in the charge level: 12.345 is sent as 1234 and read
        // as 12.34, and a level of 0.75 is sent as 7500.
        v.ScaledU32(p.m_dBatteryVoltage, 100.0L);
        v.ScaledU32(p.m_dChargeLevel, 10000.0L);
        v.U32(p.m_uiBatteryValue);
        return true;
    case SBinaryPacketFields::BPT_TIMED_LOCATION:
        // Twelve bytes ahead of the shared location body make 37 in all, against 25 for
        // BPT_LOCATION and 41 for BPT_GLOBAL_TIME_LOCATION.
        v.U64(p.m_ullTimestamp);
        v.U32(p.m_uiSatellitesCount);
        VisitLocationBody(p, v);
        return true;
    case SBinaryPacketFields::BPT_MINUTES_ALIVE:
        v.U32(p.m_uiDeviceID);
        v.U32(p.m_uiBatteryValue);
        return true;
    case SBinaryPacketFields::BPT_PLAYBACK_LOCATION:
        v.MonitorsList();
        v.U64(p.m_ullTimestamp);
        v.U32(p.m_uiFlags);
        v.U32(p.m_uiDeviceID);
        v.Coordinate(p.m_dLatitude, 90.0L);
        v.Coordinate(p.m_dLongitude, 180.0L);
        v.Height(p.m_dHeight);
        v.U32(p.m_uiPlaybackValueD);
        v.U32(p.m_uiChannelIndex);
        v.U8(p.m_uiPlaybackKind);
        return true;
    case SBinaryPacketFields::BPT_REQUEST_SEQUENCE:
        v.MonitorsList();
        v.U32(p.m_uiDeviceID);
        v.U32(p.m_uiTransferID);
        v.U64(p.m_ullBlockOffset);
        v.U64(p.m_ullLastBlockOffset);
        return true;
    case SBinaryPacketFields::BPT_VIDEO_ENCODER_STATUS:
        v.U32(p.m_uiDeviceID);
        v.U32(p.m_uiChannelIndex);
        v.U32(p.m_uiEncoderDestination);
        v.U32(p.m_uiEncoderValue1);
        v.U32(p.m_uiEncoderValue2);
        v.U32(p.m_uiFlags);
        return true;
    case SBinaryPacketFields::BPT_GLOBAL_TIME_LOCATION:
        v.U32(p.m_uiGlobalTime);
        v.U64(p.m_ullTimestamp);
        v.U32(p.m_uiSatellitesCount);
        VisitLocationBody(p, v);
        return true;
    case SBinaryPacketFields::BPT_WIFI_STATUS:
        v.U32(p.m_uiDeviceID);
        v.U32(p.m_uiFlags);
        v.U32(p.m_uiWifiValue);
        // The WiFi bytes travel in the order 1, 3, 2, 4. Byte 3 has no member of its own and
        // shares the one that BPT_SIGNAL_QUALITY uses.
        v.U8(p.m_byWifiByte1);
        v.U8(p.m_bySignalQuality); // WiFi byte 3
        v.U8(p.m_byWifiByte2);
        v.U8(p.m_byWifiByte4);
        v.PayloadLength(PLW_8);
        return true;
    case SBinaryPacketFields::BPT_BLOCK_RECEIVED:
        v.MonitorsList();
        v.U32(p.m_uiDeviceID);
        v.U32(p.m_uiTransferID);
        v.U64(p.m_ullBlockOffset);
        return true;
    case SBinaryPacketFields::BPT_MEDIA_PACKET_INFO:
        v.U32(p.m_uiDeviceID);
        // The channel index takes one byte here and four in the media part.
        v.U8(p.m_uiChannelIndex);
        v.U8(p.m_uiChannelType);
        v.U32(p.m_uiPacketIndex);
        v.U64(p.m_ullTimestamp);
        return true;
    case SBinaryPacketFields::BPT_MISSING_PACKETS:
        v.U32(p.m_uiDeviceID);
        v.U8(p.m_uiChannelIndex);
        v.U8(p.m_uiChannelType);
        v.U32(p.m_uiPacketIndex);
        v.U32(p.m_uiMissingCount);
        return true;
    case SBinaryPacketFields::BPT_MISSING_LOCATION:
        v.U32(p.m_uiDeviceID);
        return true;
    case SBinaryPacketFields::BPT_STREAM_DATA:
        v.U8(p.m_bySession);
        v.U32(p.m_uiPacketIndex);
        v.PayloadLength(PLW_16);
        return true;
    case SBinaryPacketFields::BPT_STREAM_ACK:
        v.U8(p.m_bySession);
        v.U32(p.m_uiPacketIndex);
        return true;
    case SBinaryPacketFields::BPT_STREAM_RESET:
    case SBinaryPacketFields::BPT_STREAM_END:
    case SBinaryPacketFields::BPT_STREAM_ALIVE:
        v.U8(p.m_bySession);
        return true;
    case SBinaryPacketFields::BPT_STREAM_CLIENT_START:
    case SBinaryPacketFields::BPT_STREAM_SERVER_START:
        v.U8(p.m_bySession);
        // Two members borrowed from other types; their low 16 bits travel.
        v.U16(p.m_uiPlaybackValueB);
        v.U16(p.m_uiHighestValue);
        return true;
    case SBinaryPacketFields::BPT_VISUAL_MOTION_SENSING:
        v.U32(p.m_uiDeviceID);
        v.U16(p.m_uiChannelIndex);
        v.U16(p.m_uiMotionLevel);
        return true;
    case SBinaryPacketFields::BPT_STREAM_MULTIPLE_ACK:
        v.U8(p.m_bySession);
        // The count has to come before the array, since the reader sizes the array by it. The
        // numbers start at byte 5 + 1 + 2 = 8.
        v.ArrayCount();
        v.NumbersArray();
        return true;
    case SBinaryPacketFields::BPT_STREAM_FEATURES:
        v.U8(p.m_bySession);
        v.U32(p.m_uiFlags);
        return true;
    case SBinaryPacketFields::BPT_BLOCKS_RECEIVED:
        v.MonitorsList();
        v.U32(p.m_uiDeviceID);
        v.U32(p.m_uiTransferID);
        // The offsets start at byte 19 + 4 x monitors. That is odd, so 8-byte elements are
        // unaligned whenever the packet itself starts at an even address.
        v.ArrayCount();
        v.BigNumbersArray();
        return true;
    case SBinaryPacketFields::BPT_MONITOR_TO_DEVICE:
    case SBinaryPacketFields::BPT_DEVICE_TO_MONITOR:
        v.MonitorsList();
        v.U32(p.m_uiDeviceID);
        v.U16(p.m_uiChannelIndex);
        v.U32(p.m_uiTransferID);
        v.PayloadLength(PLW_32);
        return true;
    default:
        return false;
    }
}

// Whether a pointer lies inside [start, start + length).
bool PointsInto(const void* pointer, const void* start, long long length)
{
    if (!pointer || !start || length <= 0)
        return false;
    // Integers are compared because the order of pointers into unrelated objects is unspecified.
    // Subtracting after p >= s avoids start + length, which could wrap. With start 1000 and length
    // 10, address 1009 is inside and 1010 is not.
    uintptr_t p = reinterpret_cast<uintptr_t>(pointer);
    uintptr_t s = reinterpret_cast<uintptr_t>(start);
    return p >= s && p - s < static_cast<unsigned long long>(length);
}
} // namespace

// Reset leaves the pool pointer alone, so it gets its first value here.
SBinaryPacketFields::SBinaryPacketFields() : m_pPool(nullptr)
{
    // Clearing the vector in Reset keeps this capacity, so lists of up to five identifiers need no
    // further allocation.
    m_vMonitorIDs.reserve(5);
    Reset();
}

SBinaryPacketFields::~SBinaryPacketFields() {}

// Sets the defaults that the builders rely on: no payload length, payload inside the packet, the
// current version. Pointers are dropped and not freed, so memory that a caller handed in remains
// the caller's. A new member has to be added here, or its value carries over into the next packet.
void SBinaryPacketFields::Reset()
{
    m_bptPacketType = BPT_UNDEFINED;
    m_bpsStatus = BPS_AVAIL;
    m_bPacketValid = false;
    m_bPayloadInside = true;
    m_bSending = false;
    m_bTransportCompletion = false;
    m_vMonitorIDs.clear();
    m_pCompletionHandler = nullptr;
    m_uiDeviceID = 0;
    m_uiTestNumber = 0;
    m_uiPacketIndex = 0;
    m_uiChannelIndex = 0;
    m_uiFlags = 0;
    m_uiPlaybackValueA = 0;
    m_uiPlaybackValueD = 0;
    m_uiConnectionToken = 0;
    m_uiBlockCRC = 0;
    m_uiTransferID = 0;
    m_uiAcknowledgedValue = 0;
    m_uiSatellitesCount = 0;
    m_uiPlaybackValueB = 0;
    m_iArrayCount = 0;
    m_uiMissingCount = 0;
    m_uiHighestValue = 0;
    m_uiBatteryValue = 0;
    m_uiEncoderValue1 = 0;
    m_uiEncoderValue2 = 0;
    m_uiGlobalTime = 0;
    m_uiWifiValue = 0;
    m_uiMotionLevel = 0;
    m_puiSequenceNumbers = nullptr;
    m_byVersion = FORMAT_VERSION;
    m_bySignalQuality = 0;
    m_byWifiByte1 = 0;
    m_byWifiByte2 = 0;
    m_byWifiByte4 = 0;
    m_bySession = 0;
    m_ullPlaybackValueC = 0;
    m_ullBlockOffset = 0;
    m_ullTimestamp = 0;
    m_llFirstTime = 0;
    m_llLastTime = 0;
    m_ullLastBlockOffset = 0;
    m_pullBlockOffsets = nullptr;
    m_dLatitude = 0;
    m_dLongitude = 0;
    m_dHeight = 0;
    m_dBatteryVoltage = 0;
    m_dChargeLevel = 0;
    m_pPacketPtr = nullptr;
    m_iPacketLength = 0;
    m_pPayloadPtr = nullptr;
    m_iPayloadLength = 0;
    m_iStreamUseCount = 0;
    m_mbpBuffer.Clear();
    m_iPendingTransports.store(0);
    m_uiEncoderDestination = 0;
    m_uiPlaybackKind = 0;
    m_uiChannelType = 0;
    // The owning pool stays: it is where the record lives, not one of its items.
}

// The types whose body is the media part alone. s_MediaTypes holds the same nine, so a new one
// belongs in both.
bool SBinaryPacketFields::IsMediaType(int type)
{
    switch (type)
    {
    case BPT_VIDEO:
    case BPT_AUDIO:
    case BPT_AUDIO_OUT:
    case BPT_ECG:
    case BPT_DIAGNOSTIC:
    case BPT_VIDEO_OUT:
    case BPT_TEMPERATURE:
    case BPT_SERIAL_PORT:
    case BPT_SERIAL_PORT_OUT:
        return true;
    default:
        return false;
    }
}

// The same three types as in s_PlaybackTypes; the end marker uses the full playback layout too.
bool SBinaryPacketFields::IsPlaybackMediaType(int type)
{
    return type == BPT_PLAYBACK_VIDEO || type == BPT_PLAYBACK_AUDIO || type == BPT_PLAYBACK_END;
}

// Must name the types that call MonitorsList in VisitFields. For a type missing here the list
// would not be read first, and the reader would step over it by an old length.
bool SBinaryPacketFields::HasMonitorsList(int type)
{
    switch (type)
    {
    case BPT_PLAYBACK_VIDEO:
    case BPT_PLAYBACK_AUDIO:
    case BPT_DEVICE_FILE_BLOCK:
    case BPT_FILE_TRANSFER_ERROR:
    case BPT_DEVICE_BLOCKS_SENT:
    case BPT_PLAYBACK_LOCATION:
    case BPT_REQUEST_SEQUENCE:
    case BPT_BLOCK_RECEIVED:
    case BPT_PLAYBACK_END:
    case BPT_BLOCKS_RECEIVED:
    case BPT_MONITOR_TO_DEVICE:
    case BPT_DEVICE_TO_MONITOR:
        return true;
    default:
        return false;
    }
}

// Covers everything before the payload, including list and array elements, so it is right only
// once m_vMonitorIDs and m_iArrayCount are set. An undefined type gives 5, which lets
// ReadItemsFromPacket pass its length check and report BPR_UNDEFINED_TYPE.
int SBinaryPacketFields::GetPacketHeaderSize() const
{
    CFieldsSizer sizer(*this);
    if (!VisitFields(*this, sizer))
        return BASE_HEADER_SIZE;
    // Held at INT_MAX so that a length check sees an oversized header and not a wrapped negative
    // number.
    return sizer.m_llSize > INT_MAX ? INT_MAX : static_cast<int>(sizer.m_llSize);
}

long long SBinaryPacketFields::ComputePacketSize() const
{
    CFieldsSizer sizer(*this);
    VisitFields(*this, sizer);
    long long size = sizer.m_llSize;
    // The length is added whatever the type. If one is left over on a type without a payload, the
    // size exceeds what gets written and PlaceItemsInPacket returns false.
    if (m_bPayloadInside)
        size += m_iPayloadLength;
    return size;
}

void SBinaryPacketFields::CalculatePacketSize()
{
    long long size = ComputePacketSize();
    // Held at INT_MAX here, while CreatePacketFromItems refuses such a size outright.
    m_iPacketLength = size > INT_MAX ? INT_MAX : static_cast<int>(size);
}

// Counts and lengths go into fields of 8, 16 or 32 bits: a value that does not fit makes
// the build fail instead of writing a packet whose fields disagree with its bytes.
bool SBinaryPacketFields::ItemsFitFields() const
{
    // A negative length would reduce the computed size and appear as a huge number in the unsigned
    // field.
    if (m_iPayloadLength < 0)
        return false;
    switch (PayloadLengthWidth(m_bptPacketType))
    {
    case PLW_8:
        if (m_iPayloadLength > 0xFF)
            return false;
        break;
    case PLW_16:
        if (m_iPayloadLength > 0xFFFF)
            return false;
        break;
    // A 32-bit field holds any non-negative int, so there is no upper limit to test.
    default:
        break;
    }
    // Only these two types send the count in 16 bits. BPT_RT_MEDIA_FEEDBACK keeps a 32-bit number
    // in m_iArrayCount that may look negative as an int, so it has to stay out of this test.
    if (m_bptPacketType == BPT_STREAM_MULTIPLE_ACK || m_bptPacketType == BPT_BLOCKS_RECEIVED)
    {
        if (m_iArrayCount < 0 || m_iArrayCount > 0xFFFF)
            return false;
    }
    if (HasMonitorsList(m_bptPacketType) && m_vMonitorIDs.size() > 0xFFFFFFFFULL)
        return false;
    return true;
}

// Builds the packet in the record's own block. If it fails before the write begins, m_bPacketValid
// is false, and m_pPacketPtr and m_iPacketLength still describe the earlier packet.
bool SBinaryPacketFields::CreatePacketFromItems()
{
    m_bPacketValid = false;
    if (!ItemsFitFields())
        return false;
    long long size = ComputePacketSize();
    if (size > INT_MAX)
        return false;

    // A payload kept in the record's own memory (a parsed packet moved there) must survive
    // the block growing: an owned block is reallocated, so the pointer moves with it.
    unsigned char* oldData = m_mbpBuffer.GetData();
    bool payloadInBlock = !m_mbpBuffer.IsStatic() &&
                          PointsInto(m_pPayloadPtr, oldData, m_mbpBuffer.GetSize());
    // Worked out before ResizeIfNeeded, because the old address means nothing after a reallocation
    // while the offset still holds.
    size_t payloadOffset =
        payloadInBlock ? static_cast<char*>(m_pPayloadPtr) - reinterpret_cast<char*>(oldData) : 0;

    unsigned char* data = m_mbpBuffer.ResizeIfNeeded(static_cast<unsigned int>(size));
    if (!data && size > 0)
        return false;
    if (payloadInBlock && data != oldData)
        m_pPayloadPtr = data + payloadOffset;

    // A payload already in the block goes to its place before the fields are written, so
    // that a longer header does not overwrite it.
    if (m_bPayloadInside && m_iPayloadLength > 0 && PayloadLengthWidth(m_bptPacketType) != PLW_NONE &&
        PointsInto(m_pPayloadPtr, data, m_mbpBuffer.GetSize()))
    {
        // The payload must end inside the block, or the move below would read past it.
        size_t offset = static_cast<char*>(m_pPayloadPtr) - reinterpret_cast<char*>(data);
        if (offset + static_cast<size_t>(m_iPayloadLength) > m_mbpBuffer.GetSize())
            return false;
        // The payload comes last, so it starts at the size less its length. Turning a parsed
        // BPT_COMPRESSED_MESSAGE of 100 payload bytes into BPT_COMPRESSED_MESSAGE_PART takes the
        // header from 7 to 19 bytes: the payload goes from offset 7 to 19 in a packet of 119. The
        // two ranges overlap, which memmove allows.
        char* place = reinterpret_cast<char*>(data) + (size - m_iPayloadLength);
        std::memmove(place, m_pPayloadPtr, static_cast<size_t>(m_iPayloadLength));
        // AddPayloadToPacket finds the payload at its final address and skips the copy.
        m_pPayloadPtr = place;
    }

    // Length and start are set before the write because PlaceItemsInPacket and the Place methods
    // take the packet's bounds from them.
    m_iPacketLength = static_cast<int>(size);
    m_pPacketPtr = reinterpret_cast<char*>(data);
    m_bPacketValid = PlaceItemsInPacket(true);
    return m_bPacketValid;
}

// Writes into the memory that m_pPacketPtr names. After ReadItemsFromPacket that is the buffer
// passed to it, which therefore has to be writable. With bCopyPayload false the payload bytes stay
// as they are.
bool SBinaryPacketFields::UpdatePacketHeaderFromItems(bool bCopyPayload)
{
    if (!m_pPacketPtr || !ItemsFitFields())
        return false;
    // In place: the packet keeps its length, so the bytes written stay inside it.
    if (ComputePacketSize() != m_iPacketLength)
        return false;
    m_bPacketValid = PlaceItemsInPacket(bCopyPayload);
    return m_bPacketValid;
}

bool SBinaryPacketFields::PlaceItemsInPacket(bool bCopyPayload)
{
    if (!m_pPacketPtr || m_iPacketLength < BASE_HEADER_SIZE || !ItemsFitFields())
        return false;
    char* start = m_pPacketPtr;
    char* end = start + m_iPacketLength;
    start[0] = 'V';
    start[1] = 'U';
    start[2] = 'Z';
    start[3] = static_cast<char>(static_cast<unsigned char>(m_bptPacketType));
    start[4] = static_cast<char>(m_byVersion);

    CFieldsWriter writer(*this, start + BASE_HEADER_SIZE, end);
    VisitFields(*this, writer);
    char* position = writer.Position();
    if (!position)
        return false;
    if (PayloadLengthWidth(m_bptPacketType) != PLW_NONE)
        position = AddPayloadToPacket(position, bCopyPayload);
    // The write has to stop exactly at the computed end. If the sizer and the writer disagree
    // about a layout, the build fails here instead of leaving bytes unset.
    return position == end;
}

char* SBinaryPacketFields::PlaceMonitorsListInPacket(char* position)
{
    if (!position || !m_pPacketPtr)
        return nullptr;
    size_t count = m_vMonitorIDs.size();
    // The whole list is measured before the first byte, so it is written completely or not at all.
    // Two identifiers need 12 bytes.
    if (m_pPacketPtr + m_iPacketLength - position < static_cast<long long>(4 + 4 * count))
        return nullptr;
    mu::IntToFourBytesLE(static_cast<unsigned int>(count), position);
    position += 4;
    for (size_t i = 0; i < count; ++i, position += 4)
        mu::IntToFourBytesLE(m_vMonitorIDs[i], position);
    return position;
}

char* SBinaryPacketFields::PlaceNumbersArrayInPacket(char* position)
{
    if (!position || !m_pPacketPtr || m_iArrayCount < 0)
        return nullptr;
    // A null array is accepted only when the count is zero.
    if (m_iArrayCount > 0 && !m_puiSequenceNumbers)
        return nullptr;
    if (m_pPacketPtr + m_iPacketLength - position < 4LL * m_iArrayCount)
        return nullptr;
    // The elements are taken as integers in host order and stored little-endian. Their count is
    // not written here; ArrayCount has put it just ahead of them.
    for (int i = 0; i < m_iArrayCount; ++i, position += 4)
        mu::IntToFourBytesLE(m_puiSequenceNumbers[i], position);
    return position;
}

char* SBinaryPacketFields::PlaceBigNumbersArrayInPacket(char* position)
{
    if (!position || !m_pPacketPtr || m_iArrayCount < 0)
        return nullptr;
    if (m_iArrayCount > 0 && !m_pullBlockOffsets)
        return nullptr;
    // The product is computed in 64 bits, so a large count does not wrap and slip under the limit.
    if (m_pPacketPtr + m_iPacketLength - position < 8LL * m_iArrayCount)
        return nullptr;
    for (int i = 0; i < m_iArrayCount; ++i, position += 8)
        mu::IntToEightBytesLE(m_pullBlockOffsets[i], position);
    return position;
}

// Returns the position after the payload, or the same position when the payload is empty or kept
// outside the packet.
char* SBinaryPacketFields::AddPayloadToPacket(char* position, bool bCopyPayload)
{
    if (!position)
        return nullptr;
    if (!m_bPayloadInside || m_iPayloadLength <= 0)
        return position;
    if (m_pPacketPtr + m_iPacketLength - position < m_iPayloadLength)
        return nullptr;
    // Without the copy the bytes are taken to be in place already and are stepped over, so the end
    // check in PlaceItemsInPacket still holds.
    if (bCopyPayload)
    {
        if (!m_pPayloadPtr)
            return nullptr;
        // A packet rebuilt in place already holds its payload in the same memory.
        if (m_pPayloadPtr != position)
            std::memmove(position, m_pPayloadPtr, static_cast<size_t>(m_iPayloadLength));
    }
    return position + m_iPayloadLength;
}

// Runs ahead of the other fields because their offsets depend on the count. Bytes 5 to 8 hold the
// count and the identifiers start at byte 9.
int SBinaryPacketFields::ReadMonitorsListFromPacket()
{
    if (!m_pPacketPtr || m_iPacketLength < 9)
        return BPR_TOO_SHORT;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(m_pPacketPtr);
    unsigned int count = mu::FourBytesToIntLE(bytes + 5);
    // The count comes from the peer: it is checked against the bytes present first.
    if (count > MAX_MONITORS_READ || m_iPacketLength < 9 + 4 * static_cast<int>(count))
        return BPR_BAD_MONITORS_LIST;
    // The count is within MAX_MONITORS_READ and the bytes are present by now: three identifiers
    // need 9 + 12 = 21. A failure above leaves the earlier list in the vector.
    m_vMonitorIDs.resize(count);
    for (unsigned int i = 0; i < count; ++i)
        m_vMonitorIDs[i] = mu::FourBytesToIntLE(bytes + 9 + 4 * i);
    return BPR_OK;
}

// Parses in place: the packet, payload and array pointers refer to the given data, which has to
// stay alive and unchanged while they are used. On an error some members may already hold new
// values, so the result code must be checked before the members are used.
int SBinaryPacketFields::ReadItemsFromPacket(const void* data, int length)
{
    m_bPacketValid = false;
    if (!data || length < BASE_HEADER_SIZE)
        return BPR_TOO_SHORT;
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    m_pPacketPtr = const_cast<char*>(static_cast<const char*>(data));
    m_iPacketLength = length;
    if (bytes[0] != 'V' || bytes[1] != 'U' || bytes[2] != 'Z')
        return BPR_BAD_MAGIC;
    // Stored before the length checks because GetPacketHeaderSize chooses the layout by this
    // member. The value may still be a type that the catalogue does not know.
    m_bptPacketType = static_cast<EBinaryPacketType>(bytes[3]);
    m_byVersion = bytes[4];
    if (m_byVersion != FORMAT_VERSION)
        return BPR_BAD_VERSION;

    int type = bytes[3];
    if (type == BPT_STREAM_MULTIPLE_ACK)
    {
        // Eight bytes up to the array and one 4-byte number, so a packet with no numbers is too
        // short. GetPacketHeaderSize would not do here: it counts elements by m_iArrayCount, which
        // has not yet been read from this packet.
        if (length < 12)
            return BPR_TOO_SHORT;
    }
    else if (type == BPT_BLOCKS_RECEIVED)
    {
        // Nineteen bytes with an empty monitors list and one 8-byte offset. The test is repeated
        // below with the real list: two monitors raise the minimum to 35.
        if (length < 27)
            return BPR_TOO_SHORT;
        int result = ReadMonitorsListFromPacket();
        if (result != BPR_OK)
            return result;
        if (length < 27 + 4 * static_cast<int>(m_vMonitorIDs.size()))
            return BPR_SHORTER_THAN_LIST_HEADER;
    }
    else if (HasMonitorsList(type))
    {
        if (length < 9)
            return BPR_TOO_SHORT;
        // The list is read before the header size is asked for, since that size counts the
        // identifiers in m_vMonitorIDs.
        int result = ReadMonitorsListFromPacket();
        if (result != BPR_OK)
            return result;
        if (length < GetPacketHeaderSize())
            return BPR_SHORTER_THAN_LIST_HEADER;
    }
    else if (length < GetPacketHeaderSize())
    {
        return BPR_SHORTER_THAN_HEADER;
    }

    CFieldsReader reader(*this, bytes + BASE_HEADER_SIZE, bytes + length);
    if (!VisitFields(*this, reader))
        return BPR_UNDEFINED_TYPE;
    // The flag is set in the member and not in the packet's bytes, but it is sent if the header is
    // later rewritten from the items. The timed and global time types keep the flags they arrived
    // with.
    if (type == BPT_LOCATION)
        m_uiFlags |= LOCATION_POSITION_VALID;

    // Parsed payloads lie in the packet's own memory, even if the record last held one kept
    // outside.
    m_bPayloadInside = true;
    if (reader.FieldsMissing())
    {
        // Not reached: the length checks above cover every fixed field.
        m_pPayloadPtr = nullptr;
        m_iPayloadLength = 0;
        return BPR_SHORTER_THAN_HEADER;
    }
    if (reader.ArrayOverrun())
    {
        // The array count claims more elements than the bytes that follow.
        m_pPayloadPtr = nullptr;
        m_iPayloadLength = 0;
        return BPR_PAYLOAD_LENGTH_MISMATCH;
    }
    const unsigned char* position = reader.Position();
    m_pPayloadPtr = const_cast<unsigned char*>(position);
    // The length is the number of bytes left after the fields, not the declared one. A
    // BPT_COMPRESSED_MESSAGE of 107 bytes leaves 100 after its 7-byte header; if it declares 90,
    // the result is a mismatch and m_iPayloadLength is still 100.
    m_iPayloadLength = static_cast<int>(bytes + length - position);
    m_bPacketValid = m_iPayloadLength == reader.DeclaredPayloadLength();
    return m_bPacketValid ? BPR_OK : BPR_PAYLOAD_LENGTH_MISMATCH;
}

// Decodes one element through byte pointers, because the array may be unaligned and is
// little-endian. The caller keeps the index below m_iArrayCount. A missing array or a negative
// index gives 0, which a real element may also hold.
unsigned int SBinaryPacketFields::ReadSequenceNumber(int index) const
{
    if (!m_puiSequenceNumbers || index < 0)
        return 0;
    return mu::FourBytesToIntLE(reinterpret_cast<const unsigned char*>(m_puiSequenceNumbers) + 4 * index);
}

unsigned long long SBinaryPacketFields::ReadBlockOffset(int index) const
{
    if (!m_pullBlockOffsets || index < 0)
        return 0;
    // Elements are 8 bytes apart: index 2 reads bytes 16 to 23 of the array.
    return mu::EightBytesToIntLE(reinterpret_cast<const unsigned char*>(m_pullBlockOffsets) + 8 * index);
}

// Brings the packet into the record's own block, so that its bytes no longer depend on the buffer
// it was read from. A payload kept outside the packet stays where it is.
bool SBinaryPacketFields::MakeInternalBufferPacket()
{
    unsigned char* block = m_mbpBuffer.GetData();
    if (m_pPacketPtr && m_pPacketPtr == reinterpret_cast<char*>(block))
        return true;
    if (!m_pPacketPtr || m_iPacketLength <= 0)
        return false;
    // A packet lying inside the block already fits it, so the block is not reallocated.
    unsigned char* data = m_mbpBuffer.ResizeIfNeeded(static_cast<unsigned int>(m_iPacketLength));
    if (!data)
        return false;
    // The packet may lie further along in the same block, so source and target can overlap.
    std::memmove(data, m_pPacketPtr, static_cast<size_t>(m_iPacketLength));
    // Has to run while m_pPacketPtr still names the old start, from which the payload's offset is
    // measured: a payload at old start + 33 ends at data + 33.
    if (PointsInto(m_pPayloadPtr, m_pPacketPtr, m_iPacketLength))
        m_pPayloadPtr = reinterpret_cast<char*>(data) + (static_cast<char*>(m_pPayloadPtr) - m_pPacketPtr);
    m_pPacketPtr = reinterpret_cast<char*>(data);
    return true;
}

// Gives the payload that was left out of the packet, as buffer number 1. The outputs are untouched
// when it returns false.
bool SBinaryPacketFields::GetTrailingBuffer(int index, void** data, int* length)
{
    if (m_bPayloadInside || index != 1 || !data || !length)
        return false;
    *data = m_pPayloadPtr;
    *length = m_iPayloadLength;
    return true;
}

// Typed builders and conversions to the payload records.

namespace
{
// The rows are searched in both directions, so a channel type or packet type should occur once in
// a table; the first match wins.
struct SMediaTypeOfChannel
{
    ESourceChannelType m_sctChannelType;
    SBinaryPacketFields::EBinaryPacketType m_bptPacketType;
};

const SMediaTypeOfChannel s_MediaTypes[] = {
    {SCT_VIDEO_STREAM, SBinaryPacketFields::BPT_VIDEO},
    {SCT_AUDIO_STREAM, SBinaryPacketFields::BPT_AUDIO},
    {SCT_VIDEO_OUT_STREAM, SBinaryPacketFields::BPT_VIDEO_OUT},
    {SCT_AUDIO_OUT_STREAM, SBinaryPacketFields::BPT_AUDIO_OUT},
    {SCT_ECG_STREAM, SBinaryPacketFields::BPT_ECG},
    {SCT_DIAGNOSTIC_STREAM, SBinaryPacketFields::BPT_DIAGNOSTIC},
    {SCT_TEMPERATURE_STREAM, SBinaryPacketFields::BPT_TEMPERATURE},
    {SCT_SERIAL_PORT_STREAM, SBinaryPacketFields::BPT_SERIAL_PORT},
    {SCT_SERIAL_PORT_OUT_STREAM, SBinaryPacketFields::BPT_SERIAL_PORT_OUT},
};

// A separate table because these types put the monitors list and four values ahead of the media
// part. AllocateMediaPacket therefore refuses a playback channel.
const SMediaTypeOfChannel s_PlaybackTypes[] = {
    {SCT_PLAYBACK_VIDEO_STREAM, SBinaryPacketFields::BPT_PLAYBACK_VIDEO},
    {SCT_PLAYBACK_AUDIO_STREAM, SBinaryPacketFields::BPT_PLAYBACK_AUDIO},
    {SCT_END_OF_STREAM, SBinaryPacketFields::BPT_PLAYBACK_END},
};

template <size_t N>
SBinaryPacketFields::EBinaryPacketType TypeOfChannel(const SMediaTypeOfChannel (&table)[N], ESourceChannelType channel)
{
    for (const SMediaTypeOfChannel& row : table)
    {
        if (row.m_sctChannelType == channel)
            return row.m_bptPacketType;
    }
    // The builders test for this value to refuse a channel that has no packet type.
    return SBinaryPacketFields::BPT_UNDEFINED;
}

template <size_t N>
ESourceChannelType ChannelOfType(const SMediaTypeOfChannel (&table)[N], int type)
{
    for (const SMediaTypeOfChannel& row : table)
    {
        if (row.m_bptPacketType == type)
            return row.m_sctChannelType;
    }
    return SCT_UNDEFINED;
}
} // namespace

bool SBinaryPacketFields::AllocateMediaPacket(const SMediaPacket& media)
{
    m_bptPacketType = TypeOfChannel(s_MediaTypes, media.m_sctChannelType);
    if (m_bptPacketType == BPT_UNDEFINED)
        return false;
    m_uiDeviceID = static_cast<unsigned int>(media.m_iDeviceID);
    m_uiChannelIndex = static_cast<unsigned int>(media.m_iChannelIndex);
    m_uiPacketIndex = media.m_uiPacketIndex;
    m_uiFlags = media.m_uiFlags;
    m_ullTimestamp = media.m_ullTimestamp;
    // Only the pointer is taken here. CreatePacketFromItems copies the bytes when m_bPayloadInside
    // is set; otherwise the memory has to last until the buffer from GetTrailingBuffer has been
    // used.
    m_pPayloadPtr = media.m_pPayload;
    m_iPayloadLength = media.m_iPayloadLength;
    return CreatePacketFromItems();
}

bool SBinaryPacketFields::AllocatePlaybackMediaPacket(const SPlaybackMediaPacket& media)
{
    m_bptPacketType = TypeOfChannel(s_PlaybackTypes, media.m_sctChannelType);
    if (m_bptPacketType == BPT_UNDEFINED)
        return false;
    // A negative count is taken as no monitors. A null list passes only in that case, when the
    // range given to assign is empty.
    int monitors = media.m_iNumMonitors > 0 ? media.m_iNumMonitors : 0;
    if (monitors > 0 && !media.m_puiMonitorIDs)
        return false;
    m_vMonitorIDs.assign(media.m_puiMonitorIDs, media.m_puiMonitorIDs + monitors);
    m_uiPlaybackValueA = media.m_uiPlaybackValueA;
    m_uiPlaybackValueB = media.m_uiPlaybackValueB;
    m_ullPlaybackValueC = media.m_uiPlaybackValueC;
    m_uiPlaybackValueD = media.m_uiPlaybackValueD;
    m_uiDeviceID = static_cast<unsigned int>(media.m_iDeviceID);
    m_uiChannelIndex = static_cast<unsigned int>(media.m_iChannelIndex);
    m_uiPacketIndex = media.m_uiPacketIndex;
    m_uiFlags = media.m_uiFlags;
    m_ullTimestamp = media.m_ullTimestamp;
    m_pPayloadPtr = media.m_pPayload;
    m_iPayloadLength = media.m_iPayloadLength;
    return CreatePacketFromItems();
}

bool SBinaryPacketFields::AllocateLocationPacket(const SLocationPacket& location)
{
    // The order decides: with both a global time and a timestamp flag set,
    // BPT_GLOBAL_TIME_LOCATION is used, whose layout also carries the timestamp.
    if (location.m_uiFlags & SLocationPacket::LF_GLOBAL_TIME_VALID)
        m_bptPacketType = BPT_GLOBAL_TIME_LOCATION;
    else if (location.m_uiFlags & (SLocationPacket::LF_DEVICE_FLAG | SLocationPacket::LF_DEVICE_TIMESTAMP))
        m_bptPacketType = BPT_TIMED_LOCATION;
    else
        m_bptPacketType = BPT_LOCATION;
    m_uiFlags = location.m_uiFlags;
    m_uiDeviceID = location.m_uiDeviceID;
    m_dLatitude = location.m_dLatitude;
    m_dLongitude = location.m_dLongitude;
    m_dHeight = location.m_dHeight;
    // Filled whatever the type, but BPT_LOCATION has no field for the timestamp, the satellites
    // count or the global time, so they are not sent with it.
    m_ullTimestamp = location.m_ullTimestamp;
    m_uiSatellitesCount = location.m_uiSatellitesCount;
    m_uiGlobalTime = location.m_uiGlobalTime;
    return CreatePacketFromItems();
}

bool SBinaryPacketFields::AllocateLocationPlaybackPacket(const SLocationPlaybackPacket& location)
{
    // Checked before any member changes, so a refused call leaves this record as it was.
    int monitors = location.m_iNumMonitors > 0 ? location.m_iNumMonitors : 0;
    if (monitors > 0 && !location.m_puiMonitorIDs)
        return false;
    m_bptPacketType = BPT_PLAYBACK_LOCATION;
    m_vMonitorIDs.assign(location.m_puiMonitorIDs, location.m_puiMonitorIDs + monitors);
    m_ullTimestamp = location.m_ullTimestamp;
    m_uiFlags = location.m_uiFlags;
    m_uiDeviceID = location.m_uiDeviceID;
    m_dLatitude = location.m_dLatitude;
    m_dLongitude = location.m_dLongitude;
    m_dHeight = location.m_dHeight;
    m_uiPlaybackValueD = location.m_uiPlaybackValueD;
    m_uiChannelIndex = location.m_uiChannelIndex;
    m_uiPlaybackKind = location.m_uiPlaybackKind;
    return CreatePacketFromItems();
}

bool SBinaryPacketFields::AllocateRTMediaFeedbackPacket(const SRTMediaFeedbackReport& report)
{
    m_bptPacketType = BPT_RT_MEDIA_FEEDBACK;
    m_uiFlags = report.m_uiFlags;
    // The arrived count borrows m_iArrayCount. The cast to int and the cast back in
    // GetRTMediaFeedbackReport keep all 32 bits.
    m_iArrayCount = static_cast<int>(report.m_uiPacketsArrived);
    m_uiMissingCount = report.m_uiPacketsMissing;
    m_uiHighestValue = report.m_uiHighestValue;
    m_llFirstTime = report.m_llFirstTime;
    m_llLastTime = report.m_llLastTime;
    m_ullPlaybackValueC = report.m_ullDataBytes;
    return CreatePacketFromItems();
}

bool SBinaryPacketFields::AllocateBatteryStatusPacket(SBatteryStatusReport& report)
{
    m_bptPacketType = BPT_BATTERY_STATUS;
    m_uiDeviceID = report.m_uiDeviceID;
    m_uiFlags = report.m_uiFlags;
    // The members keep the full doubles; precision is lost only in the packet's bytes.
    m_dBatteryVoltage = report.m_dVoltage;
    m_dChargeLevel = report.m_dChargeLevel;
    m_uiBatteryValue = report.m_uiBatteryValue;
    return CreatePacketFromItems();
}

bool SBinaryPacketFields::AllocateWIFIStatusPacket(const SWifiStatusPacket& status)
{
    m_bptPacketType = BPT_WIFI_STATUS;
    m_uiDeviceID = status.m_uiDeviceID;
    m_uiFlags = status.m_uiFlags;
    m_uiWifiValue = status.m_uiWifiValue;
    m_byWifiByte1 = status.m_byWifiByte1;
    m_byWifiByte2 = status.m_byWifiByte2;
    m_bySignalQuality = status.m_byWifiByte3;
    m_byWifiByte4 = status.m_byWifiByte4;
    m_pPayloadPtr = status.m_pPayload;
    m_iPayloadLength = status.m_byPayloadLength;
    return CreatePacketFromItems();
}

bool SBinaryPacketFields::AllocateMissingPacketsMessage(const SMissingPacketsReport& report)
{
    m_bptPacketType = BPT_MISSING_PACKETS;
    m_uiDeviceID = report.m_uiDeviceID;
    m_uiChannelIndex = report.m_uiChannelIndex;
    m_uiChannelType = report.m_uiChannelType;
    // The general packet index member carries the first missing index for this type.
    m_uiPacketIndex = report.m_uiFirstMissingIndex;
    m_uiMissingCount = report.m_uiMissingCount;
    return CreatePacketFromItems();
}

bool SBinaryPacketFields::AllocateVisualMotionSensingPacket(const SVisualMotionSensing& sensing)
{
    // The packet has no field for this mark, so only sensings marked valid are sent, and
    // GetVisualMotionSensing sets the mark again on the other side.
    if (sensing.m_uiValid != 1)
        return false;
    m_bptPacketType = BPT_VISUAL_MOTION_SENSING;
    m_uiDeviceID = sensing.m_uiDeviceID;
    m_uiChannelIndex = sensing.m_uiChannelIndex;
    m_uiMotionLevel = sensing.m_uiMotionLevel;
    return CreatePacketFromItems();
}

bool SBinaryPacketFields::AllocateCompressedMessagePacket(void* data, int length)
{
    m_bptPacketType = BPT_COMPRESSED_MESSAGE;
    m_pPayloadPtr = data;
    // The length field has two bytes, so 65535 is the largest payload; 65536 or a negative length
    // makes the build return false.
    m_iPayloadLength = length;
    return CreatePacketFromItems();
}

bool SBinaryPacketFields::AllocateCompressedMessagePacket(void* data, int length, unsigned int flags,
                                                          unsigned int sequence, unsigned int acknowledged)
{
    // Flags, sequence and acknowledged value add 12 bytes to the plain message's header. The
    // separate type byte is what tells the receiver which of the two layouts to read.
    m_bptPacketType = BPT_COMPRESSED_MESSAGE_PART;
    m_uiFlags = flags;
    m_uiPacketIndex = sequence;
    m_uiAcknowledgedValue = acknowledged;
    m_pPayloadPtr = data;
    m_iPayloadLength = length;
    return CreatePacketFromItems();
}

bool SBinaryPacketFields::AllocateMissingLocationPacket(unsigned int device)
{
    m_bptPacketType = BPT_MISSING_LOCATION;
    m_uiDeviceID = device;
    return CreatePacketFromItems();
}

bool SBinaryPacketFields::AllocateMinutesAlivePacket(unsigned int device, unsigned int minutes)
{
    m_bptPacketType = BPT_MINUTES_ALIVE;
    m_uiDeviceID = device;
    // The minutes share the member that the battery status type uses.
    m_uiBatteryValue = minutes;
    return CreatePacketFromItems();
}

bool SBinaryPacketFields::AllocateGPSSatellitesCountPacket(unsigned int device, unsigned int count)
{
    m_bptPacketType = BPT_GPS_SATELLITES_COUNT;
    m_uiDeviceID = device;
    m_uiSatellitesCount = count;
    return CreatePacketFromItems();
}

bool SBinaryPacketFields::AllocateSignalQualityPacket(unsigned int device, unsigned char quality)
{
    m_bptPacketType = BPT_SIGNAL_QUALITY;
    m_uiDeviceID = device;
    m_bySignalQuality = quality;
    return CreatePacketFromItems();
}

bool SBinaryPacketFields::AllocateConnectionTokenTestPacket(unsigned int token)
{
    m_bptPacketType = BPT_CONNECTION_TOKEN_TEST;
    m_uiConnectionToken = token;
    return CreatePacketFromItems();
}

bool SBinaryPacketFields::AllocateTestPacketToMonitor(unsigned int number)
{
    m_bptPacketType = BPT_TEST_TO_MONITOR;
    m_uiTestNumber = number;
    return CreatePacketFromItems();
}

bool SBinaryPacketFields::AllocateMonitorToServerTestPacket(unsigned int number)
{
    m_bptPacketType = BPT_MONITOR_TO_SERVER_TEST;
    m_uiTestNumber = number;
    return CreatePacketFromItems();
}

bool SBinaryPacketFields::GetMediaPacket(SMediaPacket& media) const
{
    ESourceChannelType channel = ChannelOfType(s_MediaTypes, m_bptPacketType);
    // Written before the test: on failure the caller's record says SCT_UNDEFINED and its other
    // fields keep their values. m_bPacketValid is not consulted, so the caller has to check the
    // result of the read.
    media.m_sctChannelType = channel;
    if (channel == SCT_UNDEFINED)
        return false;
    media.m_iDeviceID = static_cast<int>(m_uiDeviceID);
    media.m_iChannelIndex = static_cast<int>(m_uiChannelIndex);
    media.m_uiPacketIndex = m_uiPacketIndex;
    media.m_uiFlags = m_uiFlags;
    media.m_ullTimestamp = m_ullTimestamp;
    // The pointer is shared, not the bytes copied, so it is usable only while the packet's memory
    // lasts.
    media.m_pPayload = m_pPayloadPtr;
    media.m_iPayloadLength = m_iPayloadLength;
    media.m_uiReserved1 = 0;
    media.m_uiReserved2 = 0;
    return true;
}

bool SBinaryPacketFields::GetPlaybackMediaPacket(SPlaybackMediaPacket& media) const
{
    ESourceChannelType channel = ChannelOfType(s_PlaybackTypes, m_bptPacketType);
    media.m_sctChannelType = channel;
    if (channel == SCT_UNDEFINED)
        return false;
    media.m_iDeviceID = static_cast<int>(m_uiDeviceID);
    media.m_iChannelIndex = static_cast<int>(m_uiChannelIndex);
    media.m_uiPacketIndex = m_uiPacketIndex;
    media.m_uiFlags = m_uiFlags;
    media.m_ullTimestamp = m_ullTimestamp;
    media.m_pPayload = m_pPayloadPtr;
    media.m_iPayloadLength = m_iPayloadLength;
    media.m_uiReserved1 = 0;
    media.m_uiReserved2 = 0;
    media.m_iNumMonitors = static_cast<int>(m_vMonitorIDs.size());
    // Points into this record's vector, so a Reset or another read or build can make it invalid.
    // An empty list gives null, which the builder accepts.
    media.m_puiMonitorIDs = m_vMonitorIDs.empty() ? nullptr : m_vMonitorIDs.data();
    media.m_uiPlaybackValueB = m_uiPlaybackValueB;
    media.m_uiPlaybackValueC = static_cast<unsigned int>(m_ullPlaybackValueC);
    media.m_uiPlaybackValueA = m_uiPlaybackValueA;
    media.m_uiPlaybackValueD = m_uiPlaybackValueD;
    return true;
}

// Does not test the type, which lets GetPlaybackLocationPacket use it for the common fields.
// Members that the packet's layout lacks are copied as the record holds them, 0 after a Reset.
void SBinaryPacketFields::GetLocationPacket(SLocationPacket& location) const
{
    location.m_uiDeviceID = m_uiDeviceID;
    location.m_uiFlags = m_uiFlags;
    location.m_dLatitude = m_dLatitude;
    location.m_dLongitude = m_dLongitude;
    location.m_dHeight = m_dHeight;
    location.m_ullTimestamp = m_ullTimestamp;
    location.m_uiSatellitesCount = m_uiSatellitesCount;
    location.m_uiGlobalTime = m_uiGlobalTime;
    location.m_iReserved1 = -1;
    location.m_iReserved2 = 0;
}

bool SBinaryPacketFields::GetPlaybackLocationPacket(SLocationPlaybackPacket& location) const
{
    if (m_bptPacketType != BPT_PLAYBACK_LOCATION)
        return false;
    GetLocationPacket(location);
    location.m_iNumMonitors = static_cast<int>(m_vMonitorIDs.size());
    location.m_puiMonitorIDs = m_vMonitorIDs.empty() ? nullptr : m_vMonitorIDs.data();
    location.m_uiChannelIndex = m_uiChannelIndex;
    location.m_uiPlaybackValueD = m_uiPlaybackValueD;
    location.m_uiPlaybackKind = m_uiPlaybackKind;
    return true;
}

bool SBinaryPacketFields::GetRTMediaFeedbackReport(SRTMediaFeedbackReport& report) const
{
    if (m_bptPacketType != BPT_RT_MEDIA_FEEDBACK)
        return false;
    report.m_uiFlags = m_uiFlags;
    report.m_uiPacketsArrived = static_cast<unsigned int>(m_iArrayCount);
    report.m_uiPacketsMissing = m_uiMissingCount;
    report.m_uiHighestValue = m_uiHighestValue;
    report.m_llFirstTime = m_llFirstTime;
    report.m_llLastTime = m_llLastTime;
    report.m_ullDataBytes = m_ullPlaybackValueC;
    return true;
}

bool SBinaryPacketFields::GetBatteryStatusReport(SBatteryStatusReport& report) const
{
    if (m_bptPacketType != BPT_BATTERY_STATUS)
        return false;
    report.m_uiDeviceID = m_uiDeviceID;
    report.m_uiFlags = m_uiFlags;
    report.m_dVoltage = m_dBatteryVoltage;
    report.m_dChargeLevel = m_dChargeLevel;
    report.m_uiBatteryValue = m_uiBatteryValue;
    return true;
}

bool SBinaryPacketFields::GetWIFIStatus(SWifiStatusPacket& status) const
{
    if (m_bptPacketType != BPT_WIFI_STATUS)
        return false;
    status.m_uiDeviceID = m_uiDeviceID;
    status.m_uiFlags = m_uiFlags;
    status.m_uiWifiValue = m_uiWifiValue;
    status.m_byWifiByte1 = m_byWifiByte1;
    status.m_byWifiByte2 = m_byWifiByte2;
    status.m_byWifiByte3 = m_bySignalQuality;
    status.m_byWifiByte4 = m_byWifiByte4;
    // After a successful read the length equals an 8-bit field, so the cast loses nothing.
    status.m_byPayloadLength = static_cast<unsigned char>(m_iPayloadLength);
    status.m_pPayload = m_pPayloadPtr;
    return true;
}

bool SBinaryPacketFields::GetMissingPacketsReport(SMissingPacketsReport& report) const
{
    if (m_bptPacketType != BPT_MISSING_PACKETS)
        return false;
    report.m_uiDeviceID = m_uiDeviceID;
    report.m_uiChannelType = m_uiChannelType;
    report.m_uiChannelIndex = m_uiChannelIndex;
    report.m_uiFirstMissingIndex = m_uiPacketIndex;
    report.m_uiMissingCount = m_uiMissingCount;
    return true;
}

bool SBinaryPacketFields::GetVisualMotionSensing(SVisualMotionSensing& sensing) const
{
    if (m_bptPacketType != BPT_VISUAL_MOTION_SENSING)
        return false;
    sensing.m_uiDeviceID = m_uiDeviceID;
    sensing.m_uiChannelIndex = m_uiChannelIndex;
    sensing.m_uiMotionLevel = m_uiMotionLevel;
    sensing.m_uiValid = 1;
    return true;
}
