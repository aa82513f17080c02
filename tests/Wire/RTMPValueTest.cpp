/*
 * Checks the AMF0 bytes of RTMP values against sequences written by hand, and who owns the lists
 * inside a value. Tests build a value, turn it into bytes with the local Encoded and read bytes
 * back with Read; both Read and Write return the end position, or a negative number on failure.
 * Round trips compare bytes, so nested lists need no comparison of their own. A list made with new
 * passes to the value it is given to, and the tests do not delete it.
 */
#include "Wire/RTMPValue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "RTMPTestSupport.h"
#include "Wire/RTMPPropertiesVector.h"
#include "Wire/RTMPValuesVector.h"

using namespace rtmptest;

namespace
{

std::string Bytes(std::initializer_list<int> values)
{
    std::string bytes;
    for (int value : values)
        bytes.push_back(static_cast<char>(value));
    return bytes;
}

const unsigned char* Data(const std::string& bytes) { return reinterpret_cast<const unsigned char*>(bytes.data()); }

// The default room of 1048576 bytes holds the largest value written successfully here, a string of
// 65535 bytes with 3 in front. The text for a failed write cannot equal an encoding, because its
// first byte, 0x3C, is not a type marker.
std::string Encoded(const SRTMPValue& value, size_t room = 1 << 20)
{
    std::vector<unsigned char> buffer(room);
    int end = value.Write(buffer.data(), 0, static_cast<unsigned int>(room));
    if (end < 0)
        return "<failed>";
    return std::string(reinterpret_cast<char*>(buffer.data()), static_cast<size_t>(end));
}

// count objects, each the only property "a" of the one around it.
std::string NestedObjects(int count)
{
    std::string bytes;
    // The outermost object has just its marker 3; an inner one needs the name "a" before it. For
    // count 2 this gives 3, then 0 1 'a' 3, then two end markers 0 0 9: 11 bytes, or 7 * count - 3
    // in general.
    for (int i = 0; i < count; ++i)
        bytes += i == 0 ? Bytes({3}) : Bytes({0, 1, 'a', 3});
    for (int i = 0; i < count; ++i)
        bytes += Bytes({0, 0, 9});
    return bytes;
}

// The list is made with new because the SRTMPValue it is handed to takes it over. Taking the
// vector by value lets the elements be moved into the list.
CRTMPValuesVector* Values(std::vector<SRTMPValue> values)
{
    CRTMPValuesVector* list = new CRTMPValuesVector();
    for (SRTMPValue& value : values)
        list->push_back(std::move(value));
    return list;
}

} // namespace

TEST(RTMPValue, CommandValuesHaveTheirWireBytes)
{
    CRTMPValuesVector values;
    values.emplace_back("createStream");
    values.emplace_back(2.0);
    values.emplace_back(SRTMPValue::RVT_NULL);
    // Marker 2 and a 16-bit length, high byte first, stand before the 12 letters; marker 0 stands
    // before the double, whose 8 bytes for 2.0 are 0x40 and seven zeros; null is the marker 5
    // alone.
    std::string expected = Bytes({2, 0, 12}) + "createStream" + Bytes({0, 0x40, 0, 0, 0, 0, 0, 0, 0}) + Bytes({5});
    ASSERT_EQ(expected, rtmptest::Encoded(values));

    CRTMPValuesVector read;
    ASSERT_EQ(static_cast<int>(expected.size()), read.Read(Data(expected), 0, static_cast<unsigned int>(expected.size())));
    ASSERT_EQ(3u, read.size());
    ASSERT_NE(nullptr, read[0].GetString());
    EXPECT_EQ("createStream", *read[0].GetString());
    EXPECT_EQ(SRTMPValue::RVT_NUMBER, read[1].m_eType);
    EXPECT_EQ(2.0, read[1].m_dNumber);
    EXPECT_EQ(SRTMPValue::RVT_NULL, read[2].m_eType);

    // Property names carry a length but no string marker: 0 4 "play", then the boolean 1 1. An
    // empty name and 9 close the object.
    SRTMPValue play(Object({{"play", SRTMPValue(true)}}));
    EXPECT_EQ(Bytes({3, 0, 4}) + "play" + Bytes({1, 1, 0, 0, 9}), Encoded(play));
}

TEST(RTMPValue, EcmaArraysCarryNamedPropertiesToTheEndMarker)
{
    // Written from a property list: the count 0, the properties, the end marker.
    SRTMPValue written(nullptr, Object({{"width", SRTMPValue(160)}}));
    std::string bytes = Encoded(written);
    // As a double, 160.0 is 0x40 0x64 and six zero bytes. The count in bytes 1 to 4 is 0 although
    // a property follows, so a reader has to go by the end marker.
    EXPECT_EQ(Bytes({8, 0, 0, 0, 0, 0, 5}) + "width" + Bytes({0, 0x40, 0x64, 0, 0, 0, 0, 0, 0}) + Bytes({0, 0, 9}),
              bytes);
    // Without any list it is still closed by the marker.
    EXPECT_EQ(Bytes({8, 0, 0, 0, 0, 0, 0, 9}), Encoded(SRTMPValue(nullptr, nullptr)));

    // As encoders write it: the count of the properties that follow, by name.
    std::string sent = Bytes({8, 0, 0, 0, 2, 0, 1}) + "w" + Bytes({0, 0x40, 0x64, 0, 0, 0, 0, 0, 0}) +
                       Bytes({0, 1}) + "s" + Bytes({2, 0, 2}) + "ok" + Bytes({0, 0, 9, 5});
    CRTMPValuesVector values;
    // The null behind the end marker shows that the array stops exactly there and that reading
    // goes on with the next value.
    ASSERT_EQ(static_cast<int>(sent.size()), values.Read(Data(sent), 0, static_cast<unsigned int>(sent.size())));
    ASSERT_EQ(2u, values.size());
    ASSERT_EQ(SRTMPValue::RVT_ECMA_ARRAY, values[0].m_eType);
    const CRTMPPropertiesVector* properties = values[0].m_pmpvECMAArray->m_prpvProperties;
    ASSERT_EQ(2u, properties->size());
    EXPECT_EQ(160.0, properties->Find("w")->GetNumber());
    EXPECT_EQ("ok", *properties->Find("s")->GetString());
    EXPECT_TRUE(values[0].m_pmpvECMAArray->m_prvvValues->empty());
    EXPECT_EQ(SRTMPValue::RVT_NULL, values[1].m_eType);

    // Unnamed values go out named by their index and come back as such.
    SRTMPValue mixed(Values({SRTMPValue("a"), SRTMPValue(7)}), Object({{"k", SRTMPValue(false)}}));
    std::string mixedBytes = Encoded(mixed);
    SRTMPValue back;
    ASSERT_EQ(static_cast<int>(mixedBytes.size()), back.Read(Data(mixedBytes), 0, static_cast<unsigned int>(mixedBytes.size())));
    const CRTMPPropertiesVector* named = back.m_pmpvECMAArray->m_prpvProperties;
    ASSERT_EQ(3u, named->size());
    EXPECT_EQ("a", *named->Find("0")->GetString());
    EXPECT_EQ(7.0, named->Find("1")->GetNumber());
    EXPECT_EQ(SRTMPValue::RVT_BOOLEAN, named->Find("k")->m_eType);
}

// Each value is written, read back whole, and written again to the same bytes.
TEST(RTMPValue, ValuesRoundTrip)
{
    // Holds a maker and not a value, so that the lists a case owns are created when it runs and
    // die with its pass of the loop.
    struct SCase
    {
        const char* m_szName;
        std::function<SRTMPValue()> m_fnMake;
    };
    // The longest string fills the 16-bit length and takes 65538 bytes. Cases by type alone name a
    // type and give no content: they still have to write a complete value that reads back with the
    // same type.
    const SCase cases[] = {
        {"zero", [] { return SRTMPValue(0.0); }},
        {"negative fraction", [] { return SRTMPValue(-1.5); }},
        {"huge", [] { return SRTMPValue(1e300); }},
        {"int", [] { return SRTMPValue(-42); }},
        {"true", [] { return SRTMPValue(true); }},
        {"false", [] { return SRTMPValue(false); }},
        {"empty string", [] { return SRTMPValue(""); }},
        {"utf-8 string", [] { return SRTMPValue(std::string("caf\xc3\xa9 \xe2\x82\xac")); }},
        {"longest string", [] { return SRTMPValue(std::string(65535, 'x')); }},
        {"string with NUL", [] { return SRTMPValue(std::string("a\0b", 3)); }},
        {"null", [] { return SRTMPValue(SRTMPValue::RVT_NULL); }},
        {"undefined", [] { return SRTMPValue(); }},
        {"unsupported", [] { return SRTMPValue(SRTMPValue::RVT_UNSUPPORTED); }},
        {"empty object", [] { return SRTMPValue(new CRTMPPropertiesVector()); }},
        {"object by type alone", [] { return SRTMPValue(SRTMPValue::RVT_OBJECT); }},
        {"string by type alone", [] { return SRTMPValue(SRTMPValue::RVT_STRING); }},
        {"strict array by type alone", [] { return SRTMPValue(SRTMPValue::RVT_STRICT_ARRAY); }},
        {"ecma array by type alone", [] { return SRTMPValue(SRTMPValue::RVT_ECMA_ARRAY); }},
        {"object", [] {
             // The empty name is followed by null, so its bytes are 0 0 5. Only 0 0 9 ends an
             // object; taking an empty name alone as the end would lose the null.
             return SRTMPValue(Object({{"app", SRTMPValue("live")}, {"fpad", SRTMPValue(false)},
                                       {"audioCodecs", SRTMPValue(3191.0)}, {"", SRTMPValue(SRTMPValue::RVT_NULL)}}));
         }},
        {"repeated names", [] { return SRTMPValue(Object({{"a", SRTMPValue(1)}, {"a", SRTMPValue(2)}})); }},
        {"ecma array", [] { return SRTMPValue(nullptr, Object({{"duration", SRTMPValue(0.0)}})); }},
        {"empty strict array", [] { return SRTMPValue(new CRTMPValuesVector()); }},
        {"strict array", [] { return SRTMPValue(Values({SRTMPValue(1), SRTMPValue("two"), SRTMPValue()})); }},
        {"nested", [] {
             return SRTMPValue(Object(
                 {{"list", SRTMPValue(Values({SRTMPValue(Object({{"deep", SRTMPValue(nullptr, Object({{"x", SRTMPValue(1)}}))}}))}))},
                  {"after", SRTMPValue("end")}}));
         }},
    };
    for (const SCase& test : cases)
    {
        SCOPED_TRACE(test.m_szName);
        SRTMPValue value = test.m_fnMake();
        std::string bytes = Encoded(value);
        ASSERT_NE("<failed>", bytes);
        SRTMPValue back;
        ASSERT_EQ(static_cast<int>(bytes.size()), back.Read(Data(bytes), 0, static_cast<unsigned int>(bytes.size())));
        EXPECT_EQ(value.m_eType, back.m_eType);
        EXPECT_EQ(bytes, Encoded(back));
        // A copy is a value of its own: freeing the original leaves it whole.
        SRTMPValue copy = back;
        // Freed before the copy is encoded: a copy sharing its lists would now read released
        // memory.
        back.Free();
        EXPECT_EQ(SRTMPValue::RVT_UNDEFINED, back.m_eType);
        EXPECT_EQ(bytes, Encoded(copy));
    }
}

TEST(RTMPValue, MalformedInputIsRefused)
{
    struct SCase
    {
        const char* m_szName;
        std::string m_sBytes;
    };
    // The rows from movie clip to avm+ carry type markers that are refused even with a body; the
    // date, for one, has its full 11 bytes. Others use an accepted marker, then break off or hold
    // a refused value. In the bad ECMA property the last 0 9 is the length of a string that does
    // not follow, not an end marker. The huge count claims 4294967295 values with one byte left.
    const SCase cases[] = {
        {"nothing", ""},
        {"movie clip", Bytes({4})},
        {"reference", Bytes({7, 0, 1})},
        {"date", Bytes({11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"long string", Bytes({12, 0, 0, 0, 1, 'a'})},
        {"record set", Bytes({14})},
        {"xml document", Bytes({15, 0, 0, 0, 0})},
        {"typed object", Bytes({16, 0, 1, 'T', 0, 0, 9})},
        {"avm+", Bytes({17, 1})},
        {"number of 7 bytes", Bytes({0, 1, 2, 3, 4, 5, 6, 7})},
        {"boolean without its byte", Bytes({1})},
        {"string without length", Bytes({2, 0})},
        {"string longer than the data", Bytes({2, 0, 5}) + "abcd"},
        {"object name cut short", Bytes({3, 0, 9}) + "ab"},
        {"object value cut short", Bytes({3, 0, 1, 'a', 0, 1, 2})},
        {"object with a bad value", Bytes({3, 0, 1, 'a', 11})},
        {"object with one byte of name", Bytes({3, 0})},
        {"ecma array without count", Bytes({8, 0, 0, 1})},
        {"ecma array with a bad property", Bytes({8, 0, 0, 0, 1, 0, 1, 'a', 2, 0, 9})},
        {"strict array without count", Bytes({10, 0, 0})},
        {"strict array short of values", Bytes({10, 0, 0, 0, 3, 5, 5})},
        {"strict array of a huge count", Bytes({10, 0xFF, 0xFF, 0xFF, 0xFF, 6})},
        {"strict array with a bad value", Bytes({10, 0, 0, 0, 1, 11})},
        {"objects nested too deep", NestedObjects(SRTMPValue::MAX_NESTING + 1)},
    };
    for (const SCase& test : cases)
    {
        SCOPED_TRACE(test.m_szName);
        SRTMPValue value;
        EXPECT_LT(value.Read(Data(test.m_sBytes), 0, static_cast<unsigned int>(test.m_sBytes.size())), 0);
        // Whatever was read so far is released with the value (the sanitizers watch).
        CRTMPValuesVector values;
        if (!test.m_sBytes.empty())
        {
            EXPECT_LT(values.Read(Data(test.m_sBytes), 0, static_cast<unsigned int>(test.m_sBytes.size())), 0);
        }
    }

    // The deepest nesting allowed is read.
    std::string deepest = NestedObjects(SRTMPValue::MAX_NESTING);
    SRTMPValue value;
    // With MAX_NESTING + 1 refused above, this pins the limit from both sides.
    EXPECT_EQ(static_cast<int>(deepest.size()), value.Read(Data(deepest), 0, static_cast<unsigned int>(deepest.size())));
    // A position outside the data.
    EXPECT_LT(value.Read(Data(deepest), 5, 3), 0);
    EXPECT_LT(value.Read(Data(deepest), -1, 3), 0);
}

TEST(RTMPValue, ObjectEndingWithTheDataIsAccepted)
{
    // Some writers leave the end marker out at the very end of a message.
    std::string bytes = Bytes({3, 0, 1, 'a', 1, 1});
    SRTMPValue value;
    // The data stops between two properties, where 0 0 9 would stand. Stopping inside a name
    // length, as {3, 0} does in the malformed cases, is still an error.
    ASSERT_EQ(6, value.Read(Data(bytes), 0, 6));
    ASSERT_EQ(1u, value.GetObject()->size());
    EXPECT_TRUE(value.GetObject()->Find("a")->m_bBoolean);
    // Any non-zero boolean byte is true.
    std::string boolean = Bytes({1, 0x7F});
    ASSERT_EQ(2, value.Read(Data(boolean), 0, 2));
    EXPECT_TRUE(value.m_bBoolean);
}

TEST(RTMPValue, WritingThatDoesNotFitFails)
{
    struct SCase
    {
        const char* m_szName;
        std::function<SRTMPValue()> m_fnMake;
        size_t m_uiRoom;
    };
    // Rooms are chosen to run out at different steps. The object needs 9 bytes and with 7 has one
    // left for its 3-byte end; the empty ECMA array needs 8 and stops within its count; the strict
    // array has used 5 of its 9 bytes when a 9-byte number comes.
    const SCase cases[] = {
        {"no room at all", [] { return SRTMPValue(SRTMPValue::RVT_NULL); }, 0},
        {"number in 8 bytes", [] { return SRTMPValue(1.0); }, 8},
        {"boolean in 1 byte", [] { return SRTMPValue(true); }, 1},
        {"string one byte short", [] { return SRTMPValue("abc"); }, 5},
        {"object without room for its end", [] { return SRTMPValue(Object({{"a", SRTMPValue(true)}})); }, 7},
        {"ecma array without room for count", [] { return SRTMPValue(nullptr, nullptr); }, 4},
        {"strict array without room for a value", [] { return SRTMPValue(Values({SRTMPValue(1.0)})); }, 9},
    };
    for (const SCase& test : cases)
    {
        SCOPED_TRACE(test.m_szName);
        SRTMPValue value = test.m_fnMake();
        // Writing with ample room first shows that the later failure comes from the room alone.
        std::string fits = Encoded(value);
        ASSERT_NE("<failed>", fits);
        ASSERT_GT(fits.size(), test.m_uiRoom);
        // One byte more than Write is told of, so that data() is a usable pointer even for room 0.
        std::vector<unsigned char> buffer(test.m_uiRoom + 1);
        EXPECT_LT(value.Write(buffer.data(), 0, static_cast<unsigned int>(test.m_uiRoom)), 0);
    }
    // A text longer than its 2-byte length can tell is not cut.
    EXPECT_EQ("<failed>", Encoded(SRTMPValue(std::string(65536, 'x'))));
    // An unknown type is not written.
    SRTMPValue date;
    std::string bytes = Bytes({11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_LT(date.Read(Data(bytes), 0, static_cast<unsigned int>(bytes.size())), 0);
    unsigned char out[16];
    // A value without a type is written as undefined, as the round trip shows, so a failure here
    // means that the refused read left its mark on the value.
    EXPECT_LT(date.Write(out, 0, sizeof(out)), 0);
}

TEST(RTMPValue, ValuesOwnTheirPayloadsOnce)
{
    // Containers handed over are owned; the property list copies what it is given.
    SRTMPValue name("publish");
    CRTMPPropertiesVector list;
    list.SetValue("name", name);
    // SetValue under a name already present adds a second entry and leaves the first, hence the
    // size of 2.
    list.SetValue("name", SRTMPValue("again"));
    name.Free();
    ASSERT_EQ(2u, list.size());
    EXPECT_EQ("publish", *list[0].second.GetString());
    EXPECT_EQ("again", *list[1].second.GetString());

    SRTMPValue object(new CRTMPPropertiesVector(list));
    SRTMPValue assigned;
    assigned = object;
    SRTMPValue moved(std::move(object));
    // The source of a move is left undefined, so the payload has one owner and is freed once.
    EXPECT_EQ(SRTMPValue::RVT_UNDEFINED, object.m_eType);
    // Self-assignment: releasing the old payload before copying it would destroy the source.
    assigned = assigned;
    EXPECT_EQ(Encoded(moved), Encoded(assigned));

    CRTMPValuesVector values;
    values.push_back(moved);
    CRTMPValuesVector copy = values;
    values.Free();
    EXPECT_TRUE(values.empty());
    ASSERT_EQ(1u, copy.size());
    EXPECT_EQ(Encoded(moved), Encoded(copy[0]));
}
