/*
 * Checks the binary packet record, mostly against one table of golden bytes. FillAllItems gives
 * the fields known values, CreatePacketFromItems turns them into bytes, and ReadItemsFromPacket
 * reads bytes back, returning 0 or the code of the first check that fails. The table drives
 * building, parsing, rebuilding and deliberately damaged packets for each listed type. The
 * remaining tests cover scaling, size limits, payloads held outside the packet, in-place updates,
 * moving a packet into the record's own memory, send completion and resets.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Wire/LocationPacket.h"
#include "Wire/BatteryStatusReport.h"
#include "Wire/BinaryPacketFields.h"
#include "Wire/LocationPlaybackPacket.h"
#include "Wire/MediaPacket.h"
#include "Wire/MissingPacketsReport.h"
#include "Wire/PlaybackMediaPacket.h"
#include "Wire/RTMediaFeedbackReport.h"
#include "Wire/VisualMotionSensing.h"
#include "Wire/WifiStatusPacket.h"

namespace
{
typedef std::vector<unsigned char> Bytes;

// Turns pairs of hex digits into bytes, so "5A09" gives 0x5A and 0x09. A lone last digit is
// dropped, and an empty string gives no bytes.
Bytes FromHex(const char* hex)
{
    Bytes bytes;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    return bytes;
}

// Writes the high half of each byte first, in upper case: 0x5A becomes "5A". The results are
// compared as text, so the case has to match the golden strings.
std::string ToHex(const void* data, int length)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    for (int i = 0; i < length; ++i)
    {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// The packet fields are set to point at these arrays, so they have to outlive the builds that read
// them. The payload is sent with length 8, which leaves out the terminating zero.
char g_Payload[] = "PAYLOAD!";
unsigned int g_SequenceNumbers[] = {0xAAAA0001, 0xAAAA0002};
// The first offset is small on purpose of the layout check: it must still take eight bytes on the
// wire, 0201000000000000, low byte first.
unsigned long long g_BlockOffsets[] = {0x0102, 0x0203040506070809ULL};

// Every item gets a distinct value, so that each type's golden bytes show which items it
// carries and where.
void FillAllItems(SBinaryPacketFields& p, int type)
{
    p.m_bptPacketType = static_cast<SBinaryPacketFields::EBinaryPacketType>(type);
    p.m_uiDeviceID = 0x0A0B0C0D;
    p.m_uiTestNumber = 0x01020304;
    p.m_uiPacketIndex = 0x21222324;
    p.m_uiChannelIndex = 3;
    p.m_uiFlags = 0x31323334;
    p.m_uiPlaybackValueA = 0x41;
    p.m_uiPlaybackValueB = 0x42;
    // Eight different bytes show how much of the value a type carries. Type 8 has all of them,
    // 5049484746454443, while type 6 has only the low word, 50494847.
    p.m_ullPlaybackValueC = 0x4344454647484950ULL;
    p.m_uiPlaybackValueD = 0x44;
    p.m_uiConnectionToken = 0x54;
    p.m_uiBlockCRC = 0xC0C1C2C3;
    p.m_uiTransferID = 0x71727374;
    p.m_uiAcknowledgedValue = 0xA0A1A2A3;
    p.m_uiSatellitesCount = 7;
    p.m_uiMissingCount = 0x6D;
    p.m_uiHighestValue = 0x68;
    p.m_uiBatteryValue = 0xBA;
    p.m_uiEncoderValue1 = 0xE1;
    p.m_uiEncoderValue2 = 0xE2;
    p.m_uiEncoderDestination = 1;
    p.m_uiGlobalTime = 0x61616161;
    p.m_uiWifiValue = 0x57;
    p.m_uiMotionLevel = 0x4D4D;
    p.m_bySignalQuality = 0x5A;
    p.m_byWifiByte1 = 0xB1;
    p.m_byWifiByte2 = 0xB2;
    p.m_byWifiByte4 = 0xB4;
    p.m_bySession = 0x5E;
    p.m_ullBlockOffset = 0x0102030405060708ULL;
    p.m_ullLastBlockOffset = 0x1112131415161718ULL;
    p.m_ullTimestamp = 0x2122232425262728ULL;
    // A negative time and one above 32 bits prove that type 8 carries signed eight-byte values:
    // FEFFFFFFFFFFFFFF and 0000000001000000.
    p.m_llFirstTime = -2;
    p.m_llLastTime = 0x100000000LL;
    p.m_uiPlaybackKind = 0x9C;
    p.m_uiChannelType = 2;
    p.m_dLatitude = 90;
    p.m_dLongitude = -180;
    p.m_dHeight = -0.5;
    p.m_dBatteryVoltage = 3.999;
    p.m_dChargeLevel = 0.5;
    p.m_vMonitorIDs.assign({0x1001, 0x1002});
    p.m_iArrayCount = 0x0C0D0E0F; // packets arrived of type 8
    // For types 53 and 55 the same count field is the number of array elements, so the large value
    // above must be replaced by the real length of 2 before a build reads the array.
    if (type == SBinaryPacketFields::BPT_STREAM_MULTIPLE_ACK)
    {
        p.m_iArrayCount = 2;
        p.m_puiSequenceNumbers = g_SequenceNumbers;
    }
    if (type == SBinaryPacketFields::BPT_BLOCKS_RECEIVED)
    {
        p.m_iArrayCount = 2;
        p.m_pullBlockOffsets = g_BlockOffsets;
    }
    p.m_bPayloadInside = true;
    // Only the types listed here carry a payload. The others need a length of 0, because a nonzero
    // payload length on a type without a payload makes the build fail.
    bool payload = false;
    switch (type)
    {
    case 1: case 2: case 6: case 7: case 13: case 14: case 15: case 18: case 21: case 25: case 26:
    case 36: case 38: case 39: case 42: case 44: case 50: case 52: case 63: case 64: case 65: case 66:
        payload = true;
        break;
    }
    p.m_pPayloadPtr = payload ? g_Payload : nullptr;
    p.m_iPayloadLength = payload ? 8 : 0;
}

// One expected packet. The header size leaves out the payload, while the hex text covers both:
// type 1 has a 33-byte header and 8 payload bytes, so its text holds 41 bytes. For types 53 and 55
// the array counts as header, as in 8 + 2 * 4 = 16 for type 53.
struct SGoldenPacket
{
    int m_iType;
    int m_iHeaderSize;
    const char* m_szHex;
};

// One packet of every type that the format defines, with every field set (see
// FillAllItems): header size and bytes as the catalogue lays them out.
const SGoldenPacket s_GoldenPackets[] = {
    {1, 33, "56555A01020D0C0B0A0300000024232221343332310800000028272625242322215041594C4F414421"},
    {2, 33, "56555A02020D0C0B0A0300000024232221343332310800000028272625242322215041594C4F414421"},
    {4, 9, "56555A040204030201"},
    {5, 9, "56555A050204030201"},
    {6, 61, "56555A0602020000000110000002100000410000004200000050494847440000000D0C0B0A0300000024232221343332310800000028272625242322215041594C4F414421"},
    {7, 61, "56555A0702020000000110000002100000410000004200000050494847440000000D0C0B0A0300000024232221343332310800000028272625242322215041594C4F414421"},
    {8, 45, "56555A0802343332310F0E0D0C6D00000068000000FEFFFFFFFFFFFFFF00000000010000005049484746454443"},
    {9, 5, "56555A0902"},
    {10, 9, "56555A0A0254000000"},
    {11, 5, "56555A0B02"},
    {13, 7, "56555A0D0208005041594C4F414421"},
    {14, 25, "56555A0E02747372710807060504030201C3C2C1C0080000005041594C4F414421"},
    {15, 49, "56555A0F0202000000011000000210000050494847464544430D0C0B0A747372710807060504030201C3C2C1C0080000005041594C4F414421"},
    {16, 5, "56555A1002"},
    {17, 5, "56555A1102"},
    {18, 19, "56555A12023433323124232221A3A2A1A008005041594C4F414421"},
    {19, 25, "56555A1302343332310D0C0B0AFFFFFF7F01000080FBFFFFFF"},
    {20, 10, "56555A14020D0C0B0A5A"},
    {21, 33, "56555A15020D0C0B0A0300000024232221343332310800000028272625242322215041594C4F414421"},
    {22, 25, "56555A1602020000000110000002100000747372710D0C0B0A"},
    {23, 25, "56555A1702020000000110000002100000747372710D0C0B0A"},
    {24, 9, "56555A180274737271"},
    {25, 13, "56555A190274737271080000005041594C4F414421"},
    {26, 13, "56555A1A0274737271080000005041594C4F414421"},
    {27, 13, "56555A1B020D0C0B0A07000000"},
    {28, 25, "56555A1C020D0C0B0A343332318F01000088130000BA000000"},
    {29, 37, "56555A1D02282726252423222107000000343332310D0C0B0AFFFFFF7F01000080FBFFFFFF"},
    {31, 13, "56555A1F020D0C0B0ABA000000"},
    {32, 54, "56555A20020200000001100000021000002827262524232221343332310D0C0B0AFFFFFF7F01000080FBFFFFFF44000000030000009C"},
    {33, 41, "56555A21020200000001100000021000000D0C0B0A7473727108070605040302011817161514131211"},
    {34, 29, "56555A22020D0C0B0A0300000001000000E1000000E200000034333231"},
    {35, 41, "56555A230261616161282726252423222107000000343332310D0C0B0AFFFFFF7F01000080FBFFFFFF"},
    {36, 22, "56555A24020D0C0B0A3433323157000000B15AB2B4085041594C4F414421"},
    {37, 33, "56555A25020200000001100000021000000D0C0B0A747372710807060504030201"},
    {38, 61, "56555A2602020000000110000002100000410000004200000050494847440000000D0C0B0A0300000024232221343332310800000028272625242322215041594C4F414421"},
    {39, 33, "56555A27020D0C0B0A0300000024232221343332310800000028272625242322215041594C4F414421"},
    {40, 23, "56555A28020D0C0B0A0302242322212827262524232221"},
    {41, 19, "56555A29020D0C0B0A0302242322216D000000"},
    {42, 33, "56555A2A020D0C0B0A0300000024232221343332310800000028272625242322215041594C4F414421"},
    {43, 9, "56555A2B020D0C0B0A"},
    {44, 12, "56555A2C025E2423222108005041594C4F414421"},
    {45, 10, "56555A2D025E24232221"},
    {46, 6, "56555A2E025E"},
    {47, 10, "56555A2F025E42006800"},
    {48, 10, "56555A30025E42006800"},
    {49, 6, "56555A31025E"},
    {50, 33, "56555A32020D0C0B0A0300000024232221343332310800000028272625242322215041594C4F414421"},
    {51, 13, "56555A33020D0C0B0A03004D4D"},
    {52, 33, "56555A34020D0C0B0A0300000024232221343332310800000028272625242322215041594C4F414421"},
    {53, 16, "56555A35025E02000100AAAA0200AAAA"},
    {54, 10, "56555A36025E34333231"},
    {55, 43, "56555A37020200000001100000021000000D0C0B0A74737271020002010000000000000908070605040302"},
    {62, 6, "56555A3E025E"},
    {63, 33, "56555A3F020D0C0B0A0300000024232221343332310800000028272625242322215041594C4F414421"},
    {64, 33, "56555A40020D0C0B0A0300000024232221343332310800000028272625242322215041594C4F414421"},
    {65, 31, "56555A41020200000001100000021000000D0C0B0A030074737271080000005041594C4F414421"},
    {66, 31, "56555A42020200000001100000021000000D0C0B0A030074737271080000005041594C4F414421"},
};

// Tells which types have a monitor list right after the five leading bytes: a four-byte count at
// offset 5, then four bytes for each identifier. With two identifiers the next field starts at 5 +
// 4 + 8 = 17.
bool IsMonitorsListType(int type)
{
    switch (type)
    {
    case 6: case 7: case 15: case 22: case 23: case 32: case 33: case 37: case 38: case 55: case 65: case 66:
        return true;
    default:
        return false;
    }
}

// Looks the type up in the table. A type that is not there gives an empty string, which FromHex
// turns into an empty buffer.
const char* GoldenHex(int type)
{
    for (const SGoldenPacket& golden : s_GoldenPackets)
    {
        if (golden.m_iType == type)
            return golden.m_szHex;
    }
    return "";
}

// The record keeps pointers into the given bytes instead of copying them, so the vector must stay
// alive and unresized while the packet or payload pointer is used. Callers that pass a temporary
// may look only at the return code and at copied fields.
int Parse(SBinaryPacketFields& packet, const Bytes& bytes)
{
    return packet.ReadItemsFromPacket(bytes.data(), static_cast<int>(bytes.size()));
}
} // namespace

TEST(BinaryPacketFields, BuildsTheGoldenBytesOfEveryType)
{
    for (const SGoldenPacket& golden : s_GoldenPackets)
    {
        SBinaryPacketFields packet;
        FillAllItems(packet, golden.m_iType);
        // Asked before the build, so the size has to follow from the type, the monitor list and
        // the array count alone.
        EXPECT_EQ(golden.m_iHeaderSize, packet.GetPacketHeaderSize()) << "type " << golden.m_iType;
        ASSERT_TRUE(packet.CreatePacketFromItems()) << "type " << golden.m_iType;
        EXPECT_TRUE(packet.m_bPacketValid);
        EXPECT_EQ(golden.m_szHex, ToHex(packet.m_pPacketPtr, packet.m_iPacketLength)) << "type " << golden.m_iType;
    }
}

TEST(BinaryPacketFields, ParsesTheGoldenBytesBackIntoTheSameItems)
{
    for (const SGoldenPacket& golden : s_GoldenPackets)
    {
        Bytes bytes = FromHex(golden.m_szHex);
        SBinaryPacketFields parsed;
        ASSERT_EQ(0, Parse(parsed, bytes)) << "type " << golden.m_iType;
        EXPECT_TRUE(parsed.m_bPacketValid);
        EXPECT_EQ(golden.m_iType, parsed.m_bptPacketType);
        EXPECT_EQ(golden.m_iHeaderSize, parsed.GetPacketHeaderSize());
        EXPECT_EQ(reinterpret_cast<char*>(bytes.data()), parsed.m_pPacketPtr); // parsed in place
        EXPECT_EQ(static_cast<int>(bytes.size()) - golden.m_iHeaderSize, parsed.m_iPayloadLength);
        // Holds for types without a payload too: the length is then 0 and the pointer stands at
        // the end of the bytes.
        EXPECT_EQ(bytes.data() + golden.m_iHeaderSize, parsed.m_pPayloadPtr);
        if (IsMonitorsListType(golden.m_iType))
        {
            EXPECT_EQ((std::vector<unsigned int>{0x1001, 0x1002}),
                      std::vector<unsigned int>(parsed.m_vMonitorIDs.begin(), parsed.m_vMonitorIDs.end()));
        }

        // The parsed items build the same bytes again. The arrays point at the wire bytes,
        // which are read through the accessors.
        unsigned int sequence[2] = {parsed.ReadSequenceNumber(0), parsed.ReadSequenceNumber(1)};
        unsigned long long offsets[2] = {parsed.ReadBlockOffset(0), parsed.ReadBlockOffset(1)};
        if (golden.m_iType == SBinaryPacketFields::BPT_STREAM_MULTIPLE_ACK)
            parsed.m_puiSequenceNumbers = sequence;
        // The wire array cannot be used as a normal array here: in a type 55 packet the offsets
        // start at byte 27, which is not aligned for eight-byte values. The local copy must live
        // until the build below has read it.
        if (golden.m_iType == SBinaryPacketFields::BPT_BLOCKS_RECEIVED)
            parsed.m_pullBlockOffsets = offsets;
        // Clearing the bit restores the sent value exactly, because 0x31323334 does not have 0x8
        // set itself; the reader turned it into 0x3132333C.
        if (golden.m_iType == SBinaryPacketFields::BPT_LOCATION)
            parsed.m_uiFlags &= ~0x8u; // added by the reader
        ASSERT_TRUE(parsed.CreatePacketFromItems()) << "type " << golden.m_iType;
        EXPECT_EQ(golden.m_szHex, ToHex(parsed.m_pPacketPtr, parsed.m_iPacketLength)) << "type " << golden.m_iType;
    }
}

TEST(BinaryPacketFields, ParsedValuesOfScaledAndNarrowFields)
{
    SBinaryPacketFields packet;
    Bytes location = FromHex(GoldenHex(SBinaryPacketFields::BPT_LOCATION));
    ASSERT_EQ(0, Parse(packet, location));
    EXPECT_EQ(0x3132333Cu, packet.m_uiFlags); // 0x8 added on reading a type-19 packet
    EXPECT_DOUBLE_EQ(90.0, packet.m_dLatitude);
    EXPECT_DOUBLE_EQ(-180.0, packet.m_dLongitude);
    EXPECT_DOUBLE_EQ(-0.5, packet.m_dHeight);

    // One record is reused for the whole table, so a field that a type does not carry may still
    // hold a value from an earlier row. Each case therefore checks only fields that its own type
    // carries.
    for (const SGoldenPacket& golden : s_GoldenPackets)
    {
        Bytes bytes = FromHex(golden.m_szHex);
        ASSERT_EQ(0, Parse(packet, bytes));
        switch (golden.m_iType)
        {
        case SBinaryPacketFields::BPT_TIMED_LOCATION:
            EXPECT_EQ(0x31323334u, packet.m_uiFlags); // as sent
            break;
        case SBinaryPacketFields::BPT_PLAYBACK_VIDEO:
            // The upper half must read as zero, not as something left from an earlier packet.
            EXPECT_EQ(0x47484950ULL, packet.m_ullPlaybackValueC); // only the low word travels
            break;
        case SBinaryPacketFields::BPT_DEVICE_FILE_BLOCK:
            EXPECT_EQ(0x4344454647484950ULL, packet.m_ullPlaybackValueC);
            break;
        case SBinaryPacketFields::BPT_BATTERY_STATUS:
            // The voltage travels in hundredths and the charge level in ten-thousandths: 3.999 is
            // sent as 399 and comes back as 3.99, while 0.5 is sent as 5000 and loses nothing.
            EXPECT_DOUBLE_EQ(3.99, packet.m_dBatteryVoltage);
            EXPECT_DOUBLE_EQ(0.5, packet.m_dChargeLevel);
            break;
        case SBinaryPacketFields::BPT_RT_MEDIA_FEEDBACK:
            EXPECT_EQ(-2, packet.m_llFirstTime);
            // In this type the count is a plain number with no array behind it, so a huge value is
            // accepted. In the two array types below it must agree with the bytes present.
            EXPECT_EQ(0x0C0D0E0F, packet.m_iArrayCount);
            break;
        case SBinaryPacketFields::BPT_STREAM_MULTIPLE_ACK:
            EXPECT_EQ(2, packet.m_iArrayCount);
            EXPECT_EQ(0xAAAA0002u, packet.ReadSequenceNumber(1));
            break;
        case SBinaryPacketFields::BPT_BLOCKS_RECEIVED:
            EXPECT_EQ(2, packet.m_iArrayCount);
            EXPECT_EQ(0x0203040506070809ULL, packet.ReadBlockOffset(1));
            break;
        case SBinaryPacketFields::BPT_WIFI_STATUS:
            EXPECT_EQ(0xB1, packet.m_byWifiByte1);
            EXPECT_EQ(0x5A, packet.m_bySignalQuality);
            EXPECT_EQ(0xB2, packet.m_byWifiByte2);
            EXPECT_EQ(8, packet.m_iPayloadLength);
            break;
        case SBinaryPacketFields::BPT_STREAM_CLIENT_START:
            // Both values take two bytes on the wire, 42006800, and are widened when read.
            EXPECT_EQ(0x42u, packet.m_uiPlaybackValueB);
            EXPECT_EQ(0x68u, packet.m_uiHighestValue);
            break;
        default:
            break;
        }
    }
}

// Each malformed form of each type gives the code of the first check it fails, in the
// reader's order: too short, magic, version, header size (with the monitor list first),
// undefined type, payload length.
TEST(BinaryPacketFields, MalformedFormsOfEveryType)
{
    for (const SGoldenPacket& golden : s_GoldenPackets)
    {
        const int type = golden.m_iType;
        const Bytes good = FromHex(golden.m_szHex);
        SBinaryPacketFields packet;
        SCOPED_TRACE("type " + std::to_string(type));

        // Five bytes is the least that holds the magic, type and version, so four fail before
        // anything else is looked at.
        Bytes bytes(good.begin(), good.begin() + 4);
        EXPECT_EQ(1, Parse(packet, bytes));

        // Each form starts again from the good bytes, so that a single defect decides the code.
        bytes = good;
        bytes[1] = 'X';
        EXPECT_EQ(2, Parse(packet, bytes));

        bytes = good;
        bytes[4] = 1;
        EXPECT_EQ(3, Parse(packet, bytes));
        EXPECT_EQ(1, packet.m_byVersion); // stored before the check

        // One byte short of the header.
        bytes.assign(good.begin(), good.begin() + (golden.m_iHeaderSize - 1));
        // The array types come first because type 55 also has a monitor list and would otherwise
        // take that branch. Type 53 cut to 15 bytes still claims two numbers, which need 8 + 8 =
        // 16, so it fails as a length mismatch with code 7 and not as a short header.
        int expected;
        if (type == SBinaryPacketFields::BPT_STREAM_MULTIPLE_ACK)
            expected = 7; // m elements claimed, fewer present
        else if (type == SBinaryPacketFields::BPT_BLOCKS_RECEIVED)
            expected = 7;
        else if (IsMonitorsListType(type))
            expected = golden.m_iHeaderSize - 1 < 9 ? 1 : 8;
        else
            expected = golden.m_iHeaderSize - 1 < 5 ? 1 : 4;
        // A five-byte header cut by one leaves four bytes, which the first form has already
        // covered.
        if (golden.m_iHeaderSize > 5)
        {
            EXPECT_EQ(expected, Parse(packet, bytes));
        }

        if (IsMonitorsListType(type))
        {
            bytes = good;
            // Byte 5 is the low byte of the identifier count. The limit is 50, so 51 is refused
            // whatever the packet length.
            bytes[5] = 51; // more identifiers than accepted
            EXPECT_EQ(5, Parse(packet, bytes));
            bytes = good;
            bytes[5] = 50; // 50 identifiers claimed, far fewer bytes present
            // The count itself is allowed, but 50 identifiers need 200 bytes after offset 9, and
            // the longest golden packet with a monitor list has 69 bytes in total.
            EXPECT_EQ(5, Parse(packet, bytes));
            bytes = good;
            // Byte 8 is the high byte of the count, which becomes 0x80000002. Multiplied by 4 in
            // 32 bits this wraps to 8, the size of the real list, so the count has to be checked
            // before it is multiplied.
            bytes[8] = 0x80; // a count beyond any length
            EXPECT_EQ(5, Parse(packet, bytes));
        }

        bytes = good;
        bytes.push_back(0);
        // Trailing bytes are refused for types without a payload as well: the length has to match
        // exactly, not just be large enough.
        EXPECT_EQ(7, Parse(packet, bytes));
        EXPECT_FALSE(packet.m_bPacketValid);
        // Without a payload, dropping the last byte would cut the header, which is the form tested
        // above.
        if (static_cast<int>(good.size()) > golden.m_iHeaderSize)
        {
            bytes.assign(good.begin(), good.end() - 1); // the payload one byte short
            EXPECT_EQ(7, Parse(packet, bytes));
        }
    }
}

TEST(BinaryPacketFields, ReaderEdgeCases)
{
    SBinaryPacketFields packet;
    // Header-only packets.
    EXPECT_EQ(0, Parse(packet, FromHex("56555A0902")));
    EXPECT_EQ(1, Parse(packet, FromHex("56555A09")));
    // A null pointer gives the same code as a short packet, even with a length that would be
    // enough.
    EXPECT_EQ(1, packet.ReadItemsFromPacket(nullptr, 5));
    // Types the format does not define.
    for (int type : {0, 3, 12, 30, 56, 57, 58, 59, 60, 61, 67, 200, 255})
    {
        Bytes bytes = FromHex("56555A0002");
        bytes[3] = static_cast<unsigned char>(type);
        EXPECT_EQ(6, Parse(packet, bytes)) << "type " << type;
        // The type is stored although it is refused, and it is read as unsigned: byte 255 comes
        // back as 255, not -1.
        EXPECT_EQ(type, packet.m_bptPacketType);
    }
    // Type 1 one byte short of its header.
    Bytes media = FromHex(GoldenHex(SBinaryPacketFields::BPT_VIDEO));
    media.resize(32);
    EXPECT_EQ(4, Parse(packet, media));
    // Type 6: n = 51; n = 2 with 16 bytes; n = 0 with 52 bytes.
    Bytes playback = FromHex("56555A060233000000");
    // 51 identifiers need 9 + 204 = 213 bytes, so 300 bytes are plenty and the refusal comes from
    // the limit on the count.
    playback.resize(300, 0);
    EXPECT_EQ(5, Parse(packet, playback));
    playback = FromHex("56555A060202000000");
    // Two identifiers end at 9 + 8 = 17, so 16 bytes cut the list itself and give 5, not the 8 of
    // a header that is short after its list.
    playback.resize(16, 0);
    EXPECT_EQ(5, Parse(packet, playback));
    playback = FromHex("56555A060200000000");
    // The type 6 header has 61 bytes with two identifiers and therefore 53 with none. At 52 the
    // list is complete but the rest is short; at 53 the packet is valid with an empty payload.
    playback.resize(52, 0);
    EXPECT_EQ(8, Parse(packet, playback));
    playback.resize(53, 0);
    EXPECT_EQ(0, Parse(packet, playback));
    EXPECT_TRUE(packet.m_vMonitorIDs.empty());
    // Type 55 with an empty list and no offsets is 19 bytes: too short.
    Bytes blocks = FromHex("56555A37020000000000000000000000000000");
    ASSERT_EQ(19u, blocks.size());
    EXPECT_EQ(1, Parse(packet, blocks));
    // Type 53 of 11 bytes, and one whose count claims more numbers than follow.
    EXPECT_EQ(1, Parse(packet, FromHex("56555A3502010100000000")));
    // Twelve bytes pass the minimum size, but the count 0xFFFF claims 65535 numbers where one
    // follows. The next packet has the same length and a count of 1, which fits: 8 + 4 = 12.
    EXPECT_EQ(7, Parse(packet, FromHex("56555A350201FFFF01000000")));
    EXPECT_EQ(0, Parse(packet, FromHex("56555A350201010001000000")));
    // A media packet whose length field says 100 with 99 bytes following.
    media = FromHex(GoldenHex(SBinaryPacketFields::BPT_VIDEO));
    media.resize(33);
    // Offset 21 is the low byte of the payload length field. Its other three bytes are already
    // zero, so the field now reads 100.
    media[21] = 100;
    media.resize(33 + 99, 0);
    EXPECT_EQ(7, Parse(packet, media));
    media.resize(33 + 100, 0);
    EXPECT_EQ(0, Parse(packet, media));
}

TEST(BinaryPacketFields, ScaledValuesTruncateTowardZero)
{
    struct
    {
        // Latitude is scaled so that 90 gives 0x7FFFFFFF, longitude so that 180 does, and height
        // is sent in tenths. Latitude 45 gives 1073741823.5, cut to 0x3FFFFFFF; longitude -90
        // gives the negative of that, cut to 0xC0000001; height -0.05 gives -0.5 and so 0.
        double latitude, longitude, height;
        const char* hex; // latitude, longitude, height words
    } cases[] = {
        {90, 180, 1.55, "FFFFFF7F" "FFFFFF7F" "0F000000"},
        {-90, -180, -0.05, "01000080" "01000080" "00000000"},
        {45, -90, 12.34, "FFFFFF3F" "010000C0" "7B000000"},
        {0, 0, 0, "00000000" "00000000" "00000000"},
        // Out of range (a caller's bad data) holds at the ends of the field.
        {1000, -1e300, 1e300, "FFFFFF7F" "00000080" "FFFFFF7F"},
    };
    for (const auto& c : cases)
    {
        SBinaryPacketFields packet;
        packet.m_bptPacketType = SBinaryPacketFields::BPT_LOCATION;
        packet.m_dLatitude = c.latitude;
        packet.m_dLongitude = c.longitude;
        packet.m_dHeight = c.height;
        ASSERT_TRUE(packet.CreatePacketFromItems());
        // The three words follow five leading bytes, the flags and the device identifier: 5 + 4 +
        // 4 = 13. A longitude far below range gives 0x80000000, one lower than the 0x80000001 of a
        // true -180.
        EXPECT_EQ(c.hex, ToHex(packet.m_pPacketPtr + 13, 12)) << c.latitude;
    }
    SBinaryPacketFields battery;
    battery.m_bptPacketType = SBinaryPacketFields::BPT_BATTERY_STATUS;
    battery.m_dBatteryVoltage = 3.999;
    // 0.99995 scales to 9999.5. Rounding would give 10000, a full charge, but the fraction is
    // dropped and 9999 is sent.
    battery.m_dChargeLevel = 0.99995;
    ASSERT_TRUE(battery.CreatePacketFromItems());
    EXPECT_EQ("8F010000" "0F270000", ToHex(battery.m_pPacketPtr + 13, 8)); // 399 and 9999
}

TEST(BinaryPacketFields, CountsAndLengthsThatDoNotFitFailTheBuild)
{
    std::vector<char> name(300, 'n');
    SBinaryPacketFields packet;
    SWifiStatusPacket wifi;
    // The largest length that the single length byte of this type can express; with the 22-byte
    // header it gives 277 bytes.
    wifi.m_byPayloadLength = 255;
    wifi.m_pPayload = name.data();
    ASSERT_TRUE(packet.AllocateWIFIStatusPacket(wifi));
    EXPECT_EQ(22 + 255, packet.m_iPacketLength);

    // A 300-byte name cannot be expressed in the length byte.
    packet.m_iPayloadLength = 300;
    EXPECT_FALSE(packet.CreatePacketFromItems());
    EXPECT_FALSE(packet.m_bPacketValid);

    std::vector<char> big(70000, 'b');
    // The length field of this packet has two bytes, so 65535 is the last length that fits. One
    // more must fail rather than wrap to 0.
    EXPECT_FALSE(packet.AllocateCompressedMessagePacket(big.data(), 65536));
    EXPECT_TRUE(packet.AllocateCompressedMessagePacket(big.data(), 65535));
    EXPECT_FALSE(packet.AllocateCompressedMessagePacket(big.data(), 65536, 0, 1, 2));
    // Sets the fields directly instead of going through an Allocate method, so it is the build
    // itself that has to enforce the two-byte limit.
    packet.m_bptPacketType = SBinaryPacketFields::BPT_STREAM_DATA;
    packet.m_iPayloadLength = 65536;
    EXPECT_FALSE(packet.CreatePacketFromItems());

    std::vector<unsigned int> numbers(65536, 1);
    packet.m_bptPacketType = SBinaryPacketFields::BPT_STREAM_MULTIPLE_ACK;
    // Type 53 has no payload, so the 65536 left from the previous step would fail the build by
    // itself and hide the check on the count.
    packet.m_iPayloadLength = 0;
    packet.m_puiSequenceNumbers = numbers.data();
    packet.m_iArrayCount = 65536;
    EXPECT_FALSE(packet.CreatePacketFromItems());
    // A negative count must be refused before it is used for a size or a copy.
    packet.m_iArrayCount = -1;
    EXPECT_FALSE(packet.CreatePacketFromItems());
    packet.m_iArrayCount = 65535;
    EXPECT_TRUE(packet.CreatePacketFromItems());
    EXPECT_EQ(8 + 4 * 65535, packet.m_iPacketLength);

    // A stale payload length on a type without payload fails the build.
    packet.m_bptPacketType = SBinaryPacketFields::BPT_KEEP_ALIVE;
    packet.m_iPayloadLength = 4;
    EXPECT_FALSE(packet.CreatePacketFromItems());
    packet.m_iPayloadLength = 0;
    // The same record builds again after its failures, so a failed build leaves it usable once the
    // fields are put right.
    EXPECT_TRUE(packet.CreatePacketFromItems());
    EXPECT_EQ("56555A0902", ToHex(packet.m_pPacketPtr, packet.m_iPacketLength));
}

TEST(BinaryPacketFields, PayloadAsTrailingBuffer)
{
    char payload[100];
    std::memset(payload, 0x77, sizeof(payload));
    SBinaryPacketFields packet;
    // Has to be set before the packet is built: the header is then laid out alone and the payload
    // stays in the caller's memory.
    packet.m_bPayloadInside = false;
    SMediaPacket media;
    media.m_sctChannelType = SCT_VIDEO_STREAM;
    media.m_pPayload = payload;
    media.m_iPayloadLength = 100;
    ASSERT_TRUE(packet.AllocateMediaPacket(media));
    EXPECT_EQ(33, packet.m_iPacketLength);
    EXPECT_EQ("64000000", ToHex(packet.m_pPacketPtr + 21, 4)); // the length still counts it
    void* data = nullptr;
    int length = 0;
    // Index 1 hands out the caller's own pointer, not a copy, so that memory has to stay valid for
    // as long as the buffer is in use.
    EXPECT_TRUE(packet.GetTrailingBuffer(1, &data, &length));
    EXPECT_EQ(payload, data);
    EXPECT_EQ(100, length);
    EXPECT_FALSE(packet.GetTrailingBuffer(2, &data, &length));
    packet.m_bPayloadInside = true;
    EXPECT_FALSE(packet.GetTrailingBuffer(1, &data, &length));
}

TEST(BinaryPacketFields, UpdateInPlaceRewritesTheItems)
{
    Bytes bytes = FromHex(GoldenHex(SBinaryPacketFields::BPT_VIDEO));
    SBinaryPacketFields packet;
    ASSERT_EQ(0, Parse(packet, bytes));
    packet.m_uiPacketIndex = 0x99;
    ASSERT_TRUE(packet.UpdatePacketHeaderFromItems(false));
    EXPECT_EQ(reinterpret_cast<char*>(bytes.data()), packet.m_pPacketPtr);
    // The packet index follows five leading bytes, the device identifier and the channel index: 5
    // + 4 + 4 = 13.
    EXPECT_EQ("99000000", ToHex(bytes.data() + 13, 4));
    EXPECT_EQ("PAYLOAD!", std::string(reinterpret_cast<char*>(bytes.data()) + 33, 8));
    // The length cannot change in place.
    packet.m_vMonitorIDs.push_back(1);
    // With one identifier the header of the new type would need 53 + 4 = 57 bytes, while the
    // parsed packet has room for 33. The update must refuse this, or it would write over the
    // payload.
    packet.m_bptPacketType = SBinaryPacketFields::BPT_PLAYBACK_VIDEO;
    EXPECT_FALSE(packet.UpdatePacketHeaderFromItems(true));
}

TEST(BinaryPacketFields, MakeInternalBufferKeepsThePayload)
{
    Bytes bytes = FromHex(GoldenHex(SBinaryPacketFields::BPT_NODE_FILE_BLOCK));
    SBinaryPacketFields packet;
    ASSERT_EQ(0, Parse(packet, bytes));
    ASSERT_TRUE(packet.MakeInternalBufferPacket());
    EXPECT_NE(reinterpret_cast<char*>(bytes.data()), packet.m_pPacketPtr);
    std::memset(bytes.data(), 0, bytes.size()); // the receive buffer is reused
    // The payload pointer has to move together with the packet. Type 14 has a 25-byte header, so
    // the payload now starts at offset 25 of the record's own buffer.
    EXPECT_EQ(packet.m_pPacketPtr + 25, packet.m_pPayloadPtr);
    EXPECT_EQ("PAYLOAD!", std::string(static_cast<char*>(packet.m_pPayloadPtr), 8));
    EXPECT_EQ(GoldenHex(SBinaryPacketFields::BPT_NODE_FILE_BLOCK), ToHex(packet.m_pPacketPtr, packet.m_iPacketLength));
    EXPECT_TRUE(packet.MakeInternalBufferPacket()); // already inside

    // Rebuilding with a longer header moves the payload kept in the record's memory.
    packet.m_bptPacketType = SBinaryPacketFields::BPT_DEVICE_FILE_BLOCK;
    // The header of this type takes 41 bytes plus 4 for each identifier, so 40 of them move the
    // payload from offset 25 to 201. Writing the header over the same memory before moving the
    // payload would destroy it.
    packet.m_vMonitorIDs.assign(40, 7);
    ASSERT_TRUE(packet.CreatePacketFromItems());
    EXPECT_EQ("PAYLOAD!", std::string(packet.m_pPacketPtr + 41 + 4 * 40, 8));
}

namespace
{
// Counts the completion calls and keeps the arguments of the latest one, so a test can see both
// how often and with what result a send was reported.
class CCountingHandler : public IDataTransportHandler
{
public:
    bool HandleTransportDone(const void* data, int length, int result) override
    {
        ++m_iCalls;
        m_pData = data;
        m_iLength = length;
        m_iResult = result;
        return true;
    }
    int m_iCalls = 0;
    const void* m_pData = nullptr;
    int m_iLength = 0;
    int m_iResult = 0;
};
} // namespace

TEST(BinaryPacketFields, LastTransportCompletionFinishesTheSend)
{
    CCountingHandler handler;
    SBinaryPacketFields packet;
    packet.m_pCompletionHandler = &handler;
    // Sets up by hand the state of a packet being sent over two transports, so two completions are
    // due before the send is over.
    packet.m_bpsStatus = BPS_SEND_RESERVE;
    packet.m_bSending = true;
    packet.m_iPendingTransports = 2;
    EXPECT_FALSE(packet.HandleTransportDone(&packet, 10, 0));
    EXPECT_TRUE(packet.m_bSending);
    EXPECT_EQ(0, handler.m_iCalls);
    // The second completion takes the pending count from 1 to 0. Only then does the sending flag
    // drop, the status move on and the handler run, once, with the result of this last call.
    EXPECT_TRUE(packet.HandleTransportDone(&packet, 10, -787));
    EXPECT_FALSE(packet.m_bSending);
    EXPECT_EQ(1, handler.m_iCalls);
    EXPECT_EQ(-787, handler.m_iResult);
    EXPECT_EQ(BPS_RESERVED, packet.m_bpsStatus);
    EXPECT_EQ(0, packet.m_iPendingTransports.load());
    // A completion nobody waits for changes nothing.
    EXPECT_FALSE(packet.HandleTransportDone(&packet, 10, 0));
    EXPECT_EQ(1, handler.m_iCalls);
    EXPECT_EQ(0, packet.m_iPendingTransports.load());
}

TEST(BinaryPacketFields, ResetAndMinimalReset)
{
    SBinaryPacketFields packet;
    FillAllItems(packet, SBinaryPacketFields::BPT_VIDEO);
    ASSERT_TRUE(packet.CreatePacketFromItems());
    packet.m_bTransportCompletion = true;
    packet.m_bPayloadInside = false;
    CCountingHandler handler;
    packet.m_pCompletionHandler = &handler;
    // Clears what could leak into the next use, such as flags, handler and payload length, but
    // leaves the other items alone. Code that reuses the record must not read those before a build
    // or parse sets them.
    packet.MinimalReset();
    EXPECT_FALSE(packet.m_bPacketValid);
    EXPECT_FALSE(packet.m_bTransportCompletion);
    EXPECT_TRUE(packet.m_bPayloadInside);
    EXPECT_EQ(0, packet.m_iPayloadLength);
    EXPECT_EQ(nullptr, packet.m_pCompletionHandler);
    EXPECT_EQ(0x0A0B0C0Du, packet.m_uiDeviceID); // stale until the next build or parse
    packet.Reset();
    EXPECT_EQ(SBinaryPacketFields::BPT_UNDEFINED, packet.m_bptPacketType);
    // Reset returns the version to 2, the value that the golden packets carry, so a record can
    // build again without setting it.
    EXPECT_EQ(2, packet.m_byVersion);
    EXPECT_EQ(0u, packet.m_uiDeviceID);
    EXPECT_TRUE(packet.m_vMonitorIDs.empty());
    EXPECT_EQ(nullptr, packet.m_pPacketPtr);
    // After a full reset the record holds no memory of its own, so pointers taken from it earlier
    // must not be used any more.
    EXPECT_EQ(nullptr, packet.m_mbpBuffer.GetData());
}
