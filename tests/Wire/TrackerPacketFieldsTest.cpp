/*
 * Runs one table of tracker packets through ReadItemsFromPacket twice, straight from memory and as
 * UDP datagrams sent by socat over the loopback, and compares both with Check. Packet builds the
 * text, and Cases pairs a text with the expected results. Reading has two levels: a packet may be
 * refused as a whole, or be taken while its position or time is left out, which m_uiFlags tells. A
 * further test reuses one object to show that an earlier packet leaves no position or identity
 * behind.
 */
#include "Wire/TrackerPacketFields.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "../Data/ExternalTools.h"

namespace
{

// Check expects this identity from each packet taken, so rows with the result OK have to be built
// with it.
const char kIMEI[] = "359710049057798";

// A packet of thirteen fields with the given fix flag, time, latitude, hemisphere, longitude
// and hemisphere.
std::string Packet(const std::string& fix, const std::string& time, const std::string& latitude,
                   const std::string& north, const std::string& longitude, const std::string& east)
{
    // Thirteen fields mean twelve commas. The expected time of day comes from the sixth field, not
    // from the digits of the third, and the semicolon is the terminator without which a packet is
    // refused.
    return std::string("imei:") + kIMEI + ",tracker,1512250205,," + fix + "," + time + ",A," + latitude + "," + north +
           "," + longitude + "," + east + ",0.00,0;";
}

std::string Good() { return Packet("F", "020559.000", "2232.3845", "N", "11403.5612", "W"); }

// One packet and what reading it has to give. Time and coordinates are compared only when their
// flag is set, so the zeros in other rows are fillers.
struct SCase
{
    const char* m_szName;
    std::string m_sText;
    int m_iResult;
    int m_iFix;             // what a packet taken says of its position
    unsigned int m_uiFlags; // what a packet taken gives
    // Seconds since midnight, 0 to 86399.
    int m_iTimeOfDay;
    // Degrees, negative in the south.
    double m_dLatitude;
    // Degrees, negative in the west.
    double m_dLongitude;
};

using STPF = STrackerPacketFields;
const int OK = STPF::TRR_OK;
const unsigned int TIME = STPF::TPF_TIME_OF_DAY;
const unsigned int POSITION = STPF::TPF_POSITION;
const unsigned int BOTH = TIME | POSITION;

std::vector<SCase> Cases()
{
    // Coordinates are degrees and minutes run together: 2232.3845 is 22 degrees and 32.3845
    // minutes, about 22.53974. Longitude has three digits of degrees, so 11403.5612 is 114 degrees
    // and 3.5612 minutes, about 114.05935.
    const double lat = 22 + 32.3845 / 60, lon = 114 + 3.5612 / 60;
    const std::string longIMEI(STPF::MAX_IMEI_LENGTH + 1, '7');
    // 020559 gives 2 * 3600 + 5 * 60 + 59 = 7559, while 235960 would give 86400, one past the last
    // second. With a fix, a bad time costs the time alone and bad coordinates cost the position
    // alone; the fix flag L drops both. Limits are inclusive: 9000.0000 is taken, 9000.0001 is
    // not. An unusable hemisphere or empty coordinates give TFR_NO_POSITION, wrong digits
    // TFR_BAD_LATITUDE or TFR_BAD_LONGITUDE. With 10 commas there are eleven fields, and neither
    // position nor time is given although both stand in the text.
    return {
        {"fix with time and position", Good(), OK, STPF::TFR_POSITION, BOTH, 7559, lat, -lon},
        {"south and east in lower case", Packet("F", "235959", "2232.3845", "s", "11403.5612", "e"), OK,
         STPF::TFR_POSITION, BOTH, 86399, -lat, lon},
        {"12:34:56", Packet("F", "123456", "2232.3845", "N", "11403.5612", "E"), OK, STPF::TFR_POSITION, BOTH, 45296,
         lat, lon},
        // A leap second would make a full day, which is no time of day.
        {"leap second", Packet("F", "235960", "2232.3845", "N", "11403.5612", "W"), OK, STPF::TFR_POSITION, POSITION,
         0, lat, -lon},
        {"no fix", Packet("L", "020559.000", "2232.3845", "N", "11403.5612", "W"), OK, STPF::TFR_NONE, 0, 0, 0, 0},
        {"five-digit time", Packet("F", "02055", "2232.3845", "N", "11403.5612", "W"), OK, STPF::TFR_POSITION,
         POSITION, 0, lat, -lon},
        {"time not all digits", Packet("F", "02a559", "2232.3845", "N", "11403.5612", "W"), OK, STPF::TFR_POSITION,
         POSITION, 0, lat, -lon},
        {"hour beyond the day", Packet("F", "250000", "2232.3845", "N", "11403.5612", "W"), OK, STPF::TFR_POSITION,
         POSITION, 0, lat, -lon},
        {"two-letter hemisphere", Packet("F", "020559.000", "2232.3845", "NN", "11403.5612", "W"), OK,
         STPF::TFR_NO_POSITION, TIME, 7559, 0, 0},
        {"empty coordinates", Packet("F", "020559.000", "", "", "", ""), OK, STPF::TFR_NO_POSITION, TIME, 7559, 0, 0},
        {"exactly 10 commas", std::string("imei:") + kIMEI + ",a,b,c,F,020559,A,2232.3845,N,11403.5612,W;", OK,
         STPF::TFR_NONE, 0, 0, 0, 0},
        {"the poles and the date line", Packet("F", "000000", "9000.0000", "S", "18000.0000", "E"), OK,
         STPF::TFR_POSITION, BOTH, 0, -90, 180},
        {"whole minutes", Packet("F", "000000", "0000", "N", "00059", "E"), OK, STPF::TFR_POSITION, BOTH, 0, 0,
         59.0 / 60},
        {"too short", "imei:;", STPF::TRR_TOO_SHORT, 0, 0, 0, 0, 0},
        {"upper-case prefix", std::string("IMEI:") + kIMEI + ",tracker;", STPF::TRR_NO_PREFIX, 0, 0, 0, 0, 0},
        {"no terminator", Good().substr(0, Good().size() - 1), STPF::TRR_NO_TERMINATOR, 0, 0, 0, 0, 0},
        {"no comma", std::string("imei:") + kIMEI + ";", STPF::TRR_NO_IMEI, 0, 0, 0, 0, 0},
        {"empty identity", "imei:,tracker,1512250205;", STPF::TRR_NO_IMEI, 0, 0, 0, 0, 0},
        {"identity too long", "imei:" + longIMEI + ",tracker;", STPF::TRR_BAD_IMEI, 0, 0, 0, 0, 0},
        {"blank in identity", "imei:3597 10049,tracker;", STPF::TRR_BAD_IMEI, 0, 0, 0, 0, 0},
        {"control character in identity", std::string("imei:3597\n10049,tracker;"), STPF::TRR_BAD_IMEI, 0, 0, 0, 0,
         0},
        // A fix whose coordinates are malformed is a tracker packet without a position.
        {"letter in latitude degrees", Packet("F", "020559", "2a32.3845", "N", "11403.5612", "W"), OK,
         STPF::TFR_BAD_LATITUDE, TIME, 7559, 0, 0},
        {"letter in latitude minutes", Packet("F", "020559", "2232.38x5", "N", "11403.5612", "W"), OK,
         STPF::TFR_BAD_LATITUDE, TIME, 7559, 0, 0},
        {"latitude minutes of 60", Packet("F", "020559", "2260.0000", "N", "11403.5612", "W"), OK,
         STPF::TFR_BAD_LATITUDE, TIME, 7559, 0, 0},
        {"latitude beyond 90", Packet("F", "020559", "9000.0001", "N", "11403.5612", "W"), OK, STPF::TFR_BAD_LATITUDE,
         TIME, 7559, 0, 0},
        {"latitude without minutes", Packet("F", "020559", "22", "N", "11403.5612", "W"), OK, STPF::TFR_BAD_LATITUDE,
         TIME, 7559, 0, 0},
        {"latitude minutes with two points", Packet("F", "020559", "2232.38.45", "N", "11403.5612", "W"), OK,
         STPF::TFR_BAD_LATITUDE, TIME, 7559, 0, 0},
        {"latitude minutes without whole part", Packet("F", "020559", "22.5", "N", "11403.5612", "W"), OK,
         STPF::TFR_BAD_LATITUDE, TIME, 7559, 0, 0},
        {"signed latitude", Packet("F", "020559", "-2232.3845", "N", "11403.5612", "W"), OK, STPF::TFR_BAD_LATITUDE,
         TIME, 7559, 0, 0},
        {"latitude longer than its bound", Packet("F", "020559", "2232.3845000000000000", "N", "11403.5612", "W"), OK,
         STPF::TFR_BAD_LATITUDE, TIME, 7559, 0, 0},
        {"letter in longitude degrees", Packet("F", "020559", "2232.3845", "N", "1x403.5612", "W"), OK,
         STPF::TFR_BAD_LONGITUDE, TIME, 7559, 0, 0},
        {"longitude minutes of 75", Packet("F", "020559", "2232.3845", "N", "11475.0", "W"), OK,
         STPF::TFR_BAD_LONGITUDE, TIME, 7559, 0, 0},
        {"longitude beyond 180", Packet("F", "020559", "2232.3845", "N", "18000.5", "W"), OK, STPF::TFR_BAD_LONGITUDE,
         TIME, 7559, 0, 0},
        {"blank in longitude", Packet("F", "020559", "2232.3845", "N", "114 3.5612", "W"), OK,
         STPF::TFR_BAD_LONGITUDE, TIME, 7559, 0, 0},
    };
}

// The argument taken is what ReadItemsFromPacket returned. It is checked against the table and
// then against m_uiValid, so the two ways of telling success cannot drift apart unnoticed.
void Check(const SCase& test, const STrackerPacketFields& fields, bool taken)
{
    EXPECT_EQ(test.m_iResult == OK, taken);
    EXPECT_EQ(taken ? 1u : 0u, fields.m_uiValid);
    EXPECT_EQ(test.m_iResult, fields.m_iReadResult) << STPF::GetReadResultText(fields.m_iReadResult);
    EXPECT_EQ(test.m_iFix, fields.m_iFixResult) << STPF::GetFixResultText(fields.m_iFixResult);
    // A refused packet carries no identity, position or time.
    EXPECT_EQ(test.m_uiFlags, fields.m_uiFlags);
    EXPECT_EQ(test.m_iResult == OK ? std::string(kIMEI) : std::string(), fields.m_sIMEI);
    if (fields.m_uiFlags & STPF::TPF_TIME_OF_DAY)
    {
        EXPECT_EQ(test.m_iTimeOfDay, fields.m_iTimeOfDay);
    }
    if (fields.m_uiFlags & STPF::TPF_POSITION)
    {
        // A tolerance of 1e-9 degrees, about a tenth of a millimetre on the ground, allows for
        // rounding when minutes are turned into degrees.
        EXPECT_NEAR(test.m_dLatitude, fields.m_dLatitude, 1e-9);
        EXPECT_NEAR(test.m_dLongitude, fields.m_dLongitude, 1e-9);
    }
}

} // namespace

TEST(TrackerPacketFields, PacketsAreReadOrRefused)
{
    for (const SCase& test : Cases())
    {
        SCOPED_TRACE(std::string(test.m_szName) + ": " + test.m_sText);
        STrackerPacketFields fields;
        bool taken = fields.ReadItemsFromPacket(test.m_sText.data(), static_cast<int>(test.m_sText.size()));
        Check(test, fields, taken);
    }
}

TEST(TrackerPacketFields, AMalformedFixLeavesNoPositionFromAnEarlierPacket)
{
    STrackerPacketFields fields;
    std::string good = Good();
    ASSERT_TRUE(fields.ReadItemsFromPacket(good.data(), static_cast<int>(good.size())));
    // 99 degrees of latitude is out of range, yet the packet itself is well formed, so the call
    // returns true and the position is what goes missing.
    std::string bad = Packet("F", "020559", "9900.0000", "N", "11403.5612", "W");
    EXPECT_TRUE(fields.ReadItemsFromPacket(bad.data(), static_cast<int>(bad.size())));
    EXPECT_EQ(1u, fields.m_uiValid);
    EXPECT_EQ(0u, fields.m_uiFlags & STPF::TPF_POSITION);
    EXPECT_EQ(STPF::TFR_BAD_LATITUDE, fields.m_iFixResult);

    // Null data with a positive length, then good data with a negative length: both are refused,
    // the second as too short, and the identity of the earlier packets is gone.
    EXPECT_FALSE(fields.ReadItemsFromPacket(nullptr, 40));
    EXPECT_FALSE(fields.ReadItemsFromPacket(good.data(), -1));
    EXPECT_EQ(STPF::TRR_TOO_SHORT, fields.m_iReadResult);
    EXPECT_TRUE(fields.m_sIMEI.empty());
    EXPECT_EQ(0u, fields.m_uiFlags);
}

// The same packets sent as UDP datagrams by socat to a socket of the test's own.
TEST(TrackerPacketFields, DatagramsFromSocatAreRead)
{
    if (!tooltest::HasTool("socat"))
        GTEST_SKIP() << "socat (package socat) is not installed";
    int receiver = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(receiver, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    // The port is still 0, so the system picks a free one; getsockname then writes it into
    // address. Binding comes before the first send, or the datagram would find no receiver.
    ASSERT_EQ(0, bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    ASSERT_EQ(0, getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &size));
    std::string target = "UDP4-SENDTO:127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    for (const SCase& test : Cases())
    {
        SCOPED_TRACE(test.m_szName);
        std::string output;
        // printf '%s' sends the text as it is, with no newline added. Quote keeps the shell from
        // acting on it, which matters for the semicolon and for the row with a line break in its
        // identity.
        ASSERT_EQ(0, tooltest::Run("printf '%s' " + tooltest::Quote(test.m_sText) + " | timeout 5 socat -u STDIN " +
                                       target,
                                   &output))
            << output;
        pollfd entry{receiver, POLLIN, 0};
        // Waits up to 5 seconds, so a lost datagram fails the test where a bare recv would block.
        ASSERT_EQ(1, poll(&entry, 1, 5000)) << "no datagram came";
        char datagram[2048];
        ssize_t length = recv(receiver, datagram, sizeof(datagram), 0);
        // The full length shows that the text came as one datagram and that sender and receiver
        // are at the same row.
        ASSERT_EQ(static_cast<ssize_t>(test.m_sText.size()), length);
        STrackerPacketFields fields;
        // No zero byte is put behind the datagram, so the reader has the length alone to go by.
        bool taken = fields.ReadItemsFromPacket(datagram, static_cast<int>(length));
        Check(test, fields, taken);
    }
    close(receiver);
}
