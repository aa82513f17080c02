/*
 * Checks how JSON handles and the values behind them behave: typed reads and writes, growth of
 * arrays, removal of members, changes of kind, and shared ownership. A handle may be empty until a
 * write or CreateOrUse gives it a value, and copies of a handle refer to one value. Most checks
 * write through a handle or the raw object behind it, then read back with a typed getter or
 * compare the printed text. Lifetime mistakes show up through the leak checker rather than through
 * an expectation.
 */
#include <gtest/gtest.h>

#include <climits>
#include <ostream>
#include <string>

#include "Data/JSONObject.h"
#include "JSONTestSupport.h"
#include "Support/ProcessKeepingLogger.h"

namespace
{

// Lets a check compare a whole tree at once. The expected literals depend on the exact spacing
// that ToText writes, such as two blanks inside an empty array.
std::wstring Print(const CJSONObjectPtr& value)
{
    std::wstring text;
    value.ToText(text);
    return text;
}

TEST(JSONObjectPtr, EmptyHandleReadsAsNullAndCreatesOnWrite)
{
    CJSONObjectPtr empty;
    // These start values are neither zero, false nor empty, so the checks after the failed reads
    // can tell an untouched argument from one that was reset.
    int i = 7;
    double d = 7.5;
    bool b = true;
    std::wstring ws = L"keep";
    std::string s = "keep";
    EXPECT_EQ(empty.GetType(), JT_NULL);
    EXPECT_FALSE(empty.GetValue(i));
    EXPECT_FALSE(empty.GetValue(d));
    EXPECT_FALSE(empty.GetValue(b));
    EXPECT_FALSE(empty.GetValue(ws));
    EXPECT_FALSE(empty.GetValue(s));
    EXPECT_FALSE(empty.GetValue(0, i));
    EXPECT_FALSE(empty.GetValue(L"a", i));
    EXPECT_EQ(i, 7);
    EXPECT_EQ(d, 7.5);
    EXPECT_TRUE(b);
    EXPECT_EQ(ws, L"keep");
    EXPECT_EQ(s, "keep");
    EXPECT_EQ(empty.GetObject(0).GetType(), JT_NULL);
    EXPECT_EQ(empty.GetObject(L"a").GetType(), JT_NULL);
    EXPECT_EQ(Print(empty), L"null");

    // A write by name gives the empty handle a value and makes it a structure. CreateOrUse then
    // hands back that same value, which is why the size is 1 and not 0.
    empty.SetValue(L"a", 1);
    EXPECT_EQ(empty.GetType(), JT_STRUCTURE);
    EXPECT_EQ(empty.CreateOrUse()->SetStructure()->size(), 1u);
    EXPECT_TRUE(empty.GetValue(L"a", i));
    EXPECT_EQ(i, 1);
}

// Each scalar is read back only as its own type.
struct STypeCase
{
    const char* m_pszName;
    // A maker instead of a ready value, so each case builds its value inside the running test.
    // Lambdas without captures convert to this pointer type.
    CJSONObjectPtr (*m_pfnMake)();
    int m_iType;
};

// GoogleTest finds this function by argument-dependent lookup and shows the case name in its
// messages instead of the bytes of the struct.
void PrintTo(const STypeCase& c, std::ostream* out)
{
    *out << c.m_pszName;
}

class JSONScalarTypes : public ::testing::TestWithParam<STypeCase>
{
};

TEST_P(JSONScalarTypes, GetterSucceedsOnlyForTheStoredType)
{
    CJSONObjectPtr value = GetParam().m_pfnMake();
    int type = GetParam().m_iType;
    ASSERT_EQ(value.GetType(), type);
    int i = -1;
    double d = -1.0;
    bool b = false;
    std::wstring ws = L"-";
    std::string s = "-";
    // Numbers are not converted on reading: Integer5 refuses the double and Real5 refuses the int,
    // although both hold 5.
    EXPECT_EQ(value.GetValue(i), type == JT_INTEGER);
    EXPECT_EQ(value.GetValue(d), type == JT_REAL);
    EXPECT_EQ(value.GetValue(b), type == JT_BOOLEAN);
    EXPECT_EQ(value.GetValue(ws), type == JT_STRING);
    EXPECT_EQ(value.GetValue(s), type == JT_STRING);
    // A refused read must leave its argument alone. The matching type is left out because its
    // getter has just replaced the start value.
    if (type != JT_INTEGER)
    {
        EXPECT_EQ(i, -1);
    }
    if (type != JT_REAL)
    {
        EXPECT_EQ(d, -1.0);
    }
    if (type != JT_BOOLEAN)
    {
        EXPECT_FALSE(b);
    }
    if (type != JT_STRING)
    {
        EXPECT_EQ(ws, L"-");
        EXPECT_EQ(s, "-");
    }
}

// A pointer converts to bool by a standard conversion, which C++ prefers over building a
// std::string, so the pointer cases check that a literal still makes a string. The closing lambda
// turns m_pszName into the test name, so names must be unique and free of blanks.
INSTANTIATE_TEST_SUITE_P(
    Scalars, JSONScalarTypes,
    ::testing::Values(STypeCase{"Integer5", [] { return CJSONObjectPtr(5); }, JT_INTEGER},
                      STypeCase{"Real5", [] { return CJSONObjectPtr(5.0); }, JT_REAL},
                      STypeCase{"True", [] { return CJSONObjectPtr(true); }, JT_BOOLEAN},
                      STypeCase{"WideText", [] { return CJSONObjectPtr(std::wstring(L"5")); }, JT_STRING},
                      STypeCase{"Utf8Text", [] { return CJSONObjectPtr(std::string("5")); }, JT_STRING},
                      STypeCase{"WidePointer", [] { return CJSONObjectPtr(L"5"); }, JT_STRING},
                      STypeCase{"Utf8Pointer", [] { return CJSONObjectPtr("5"); }, JT_STRING},
                      STypeCase{"StructureMember", [] { CJSONObjectPtr p; p.SetValue(L"x", 5); return p; }, JT_STRUCTURE},
                      STypeCase{"ArrayElement", [] { CJSONObjectPtr p; p.SetValue(0, 5); return p; }, JT_ARRAY}),
    [](const ::testing::TestParamInfo<STypeCase>& info) { return std::string(info.param.m_pszName); });

TEST(JSONObjectPtr, TextsAreUtf8OutsideAndWideInside)
{
    CJSONObjectPtr value;
    value.SetValue(std::string("caf\xC3\xA9 \xF0\x9F\x98\x80"));
    std::wstring wide;
    ASSERT_TRUE(value.GetValue(wide));
    EXPECT_EQ(wide, L"caf\u00E9 \U0001F600");
    std::string utf8;
    ASSERT_TRUE(value.GetValue(utf8));
    EXPECT_EQ(utf8, "caf\xC3\xA9 \xF0\x9F\x98\x80");

    value.SetValue(L"k", "\xC3\xA9");
    ASSERT_TRUE(value.GetValue(L"k", wide));
    EXPECT_EQ(wide, L"\u00E9");
    // The cast selects the narrow pointer overload. A null pointer is stored as an empty string,
    // not as a JSON null, so the read below succeeds.
    value.SetValue(static_cast<const char*>(nullptr));
    ASSERT_TRUE(value.GetValue(wide));
    EXPECT_EQ(wide, L"");
}

TEST(JSONArray, SettingPastTheEndFillsWithNulls)
{
    CJSONObjectPtr array;
    array.CreateOrUse()->SetArray();
    array.SetValue(3, true);
    // The value is already an array, so SetArray returns the present elements. Writing index 3
    // into the empty array made four of them: nulls at 0 to 2, then the value.
    CJSONArray* elements = array.CreateOrUse()->SetArray();
    ASSERT_EQ(elements->size(), 4u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(array.GetObject(i).GetType(), JT_NULL);
    bool b = false;
    EXPECT_TRUE(array.GetValue(3, b));
    EXPECT_TRUE(b);
    EXPECT_EQ(Print(array), L"[ null, null, null, true ]");
    // Reading just past the end or at a negative index gives null instead of failing.
    EXPECT_EQ(array.GetObject(4).GetType(), JT_NULL);
    EXPECT_EQ(array.GetObject(-1).GetType(), JT_NULL);
}

TEST(JSONArray, NegativeIndexStoresNothingButStillMakesAnArray)
{
    CJSONObjectPtr value(std::wstring(L"text"));
    // The switch to an array happens although the index is refused, so the old text is lost.
    value.SetValue(-1, 5);
    EXPECT_EQ(value.GetType(), JT_ARRAY);
    EXPECT_TRUE(value.CreateOrUse()->SetArray()->empty());
    EXPECT_EQ(Print(value), L"[  ]");
}

TEST(JSONVarsMap, NullValuesRemoveMembers)
{
    CJSONObjectPtr value;
    value.SetValue(L"a", 1);
    value.SetValue(L"b", 2);
    value.SetValue(L"a", CJSONObjectPtr());  // empty handle
    value.SetValue(L"missing", CJSONObjectPtr());
    CJSONObjectPtr nullValue;
    nullValue.CreateOrUse();  // a value of type null
    // Removal goes by the type of the value, not by whether the handle is empty. Arrays differ,
    // since they keep nulls as elements.
    value.SetValue(L"b", nullValue);
    value.SetValue(L"c", 3);
    EXPECT_EQ(Print(value), L"{ \"c\":3 }");
}

TEST(JSONVarsMap, MemberSetTwiceHoldsTheSecondValueAndNamesSortByCode)
{
    CJSONObjectPtr value;
    value.SetValue(L"b", 1);
    value.SetValue(L"b", L"two");
    value.SetValue(L"\u00E9", 3);
    value.SetValue(L"B", 4);
    value.SetValue(L"a", 5);
    EXPECT_EQ(Print(value), L"{ \"B\":4, \"a\":5, \"b\":\"two\", \"\u00E9\":3 }");
}

TEST(JSONObject, ChangesOfKindFreeTheOtherKind)
{
    CJSONObjectPtr value;
    value.SetValue(0, 1);
    value.SetValue(1, 2);
    value.SetValue(L"m", 3);  // an array becomes a structure
    EXPECT_EQ(Print(value), L"{ \"m\":3 }");
    value.SetValue(0, 4);  // and back
    EXPECT_EQ(Print(value), L"[ 4 ]");
    value.SetValue(2.5);  // a scalar frees the elements
    EXPECT_EQ(Print(value), L"2.5");
    EXPECT_EQ(value.GetObject(0).GetType(), JT_NULL);

    // This raw pointer stays usable through the changes of kind below, because they alter the
    // value in place while the handle keeps it alive.
    CJSONObject* object = value.CreateOrUse();
    object->SetValue(L"x", 1);
    CJSONVarsMap* members = object->SetStructure();
    EXPECT_EQ(object->SetStructure(), members);  // kept when already a structure
    EXPECT_EQ(members->size(), 1u);
    // From here on members must not be used: the structure it pointed to gives way to an array.
    object->SetValue(0, 1);
    CJSONArray* elements = object->SetArray();
    EXPECT_EQ(object->SetArray(), elements);
    EXPECT_EQ(elements->size(), 1u);
}

// Texts, members and elements come and go with the kind; the leak checker of the test build
// sees any that is not freed.
TEST(JSONObject, TextsComeAndGoWithTheKind)
{
    // Texts of this length normally live on the heap, so one that is not destroyed when the kind
    // changes becomes a visible leak.
    CJSONObjectPtr value(std::wstring(L"a text longer than the short form"));
    CJSONObject* object = value.CreateOrUse();
    object->SetValue(L"m", L"member text, also long enough");
    EXPECT_EQ(Print(value), L"{ \"m\":\"member text, also long enough\" }");
    object->SetValue(std::string("caf\xC3\xA9"));
    std::wstring text;
    ASSERT_TRUE(value.GetValue(text));
    EXPECT_EQ(text, L"caf\u00E9");
    object->SetValue(0, L"element text");
    object->SetValue(7);
    EXPECT_FALSE(value.GetValue(text));
    std::wstring quoted;
    object->AppendEscapeStringToText(quoted);  // no text but a string's
    EXPECT_EQ(quoted, L"\"\"");
    object->SetValue(static_cast<const char*>(nullptr));
    ASSERT_TRUE(value.GetValue(text));
    EXPECT_EQ(text, L"");

    // A string that fails to parse leaves a string with what was read, and any other value
    // as it was.
    testsupport::CProcessKeepingLogger log;
    object->SetValue(L"old");
    // The closing quote is missing, so the parse fails, but the characters read up to the end have
    // already replaced the old text.
    EXPECT_FALSE(value.FromText(L"\"new"));
    ASSERT_TRUE(value.GetValue(text));
    EXPECT_EQ(text, L"new");
    object->SetValue(5);
    // The same broken text now meets an integer, and further down a structure. What a failed parse
    // leaves behind depends on the kind held before the call.
    EXPECT_FALSE(value.FromText(L"\"new"));
    int number = 0;
    ASSERT_TRUE(value.GetValue(number));
    EXPECT_EQ(number, 5);
    object->SetValue(L"k", 1);
    EXPECT_FALSE(value.FromText(L"\"new"));
    EXPECT_EQ(Print(value), L"{ \"k\":1 }");
}

TEST(JSONObject, ValueTakenFromItsOwnChildrenSurvivesTheChange)
{
    // The stored handle's only other owner is freed by the change of kind.
    CJSONObjectPtr value;
    value.SetValue(L"a", L"kept");
    CJSONObject* object = value.CreateOrUse();
    // The handle comes straight out of the member map that the switch to an array frees. The
    // setter must hold its own share of the text before dropping the members, or element 0 would
    // refer to a freed value.
    object->SetValue(0, object->SetStructure()->find(L"a")->second);
    std::wstring text;
    ASSERT_TRUE(value.GetValue(0, text));
    EXPECT_EQ(text, L"kept");

    // An element re-stored past the end while the vector grows.
    CJSONArray* elements = object->SetArray();
    // Growing to 1001 elements can move the vector's storage, and a reference to element 0 would
    // then dangle. The new element has to be secured before the resize.
    elements->SetValue(1000, (*elements)[0]);
    ASSERT_TRUE(value.GetValue(1000, text));
    EXPECT_EQ(text, L"kept");
}

TEST(JSONObjectPtr, CopiesShareOneValue)
{
    CJSONObjectPtr first;
    first.SetValue(L"n", 1);
    CJSONObjectPtr second(first);
    CJSONObjectPtr third;
    third = second;
    third = third;  // self-assignment keeps the value
    second.SetValue(L"n", 2);
    int n = 0;
    ASSERT_TRUE(first.GetValue(L"n", n));
    EXPECT_EQ(n, 2);

    // One value in two containers: a change through either is seen through both.
    CJSONObjectPtr shared(5);
    CJSONObjectPtr holderA;
    CJSONObjectPtr holderB;
    holderA.SetValue(L"v", shared);
    holderB.SetValue(0, shared);
    // GetObject returns a handle to the stored value, so setting 6 here also changes what holderB
    // has at index 0.
    holderA.GetObject(L"v").SetValue(6);
    ASSERT_TRUE(holderB.GetValue(0, n));
    EXPECT_EQ(n, 6);
}

TEST(JSONObjectPtr, LastHandleFreesTheWholeTree)
{
    // The leak checker of the test build reports any value left behind.
    CJSONObjectPtr leaf(std::wstring(L"leaf"));
    {
        CJSONObjectPtr root;
        // An empty handle adds no member; the name receives its real value further down.
        root.SetValue(L"list", CJSONObjectPtr());
        CJSONObjectPtr list;
        for (int i = 0; i < 10; ++i)
            list.SetValue(i, leaf);
        root.SetValue(L"list", list);
        // One list under two names, besides the local handle. It may be freed just once, after the
        // last of these owners is gone.
        root.SetValue(L"again", list);
        CJSONObjectPtr moved(std::move(root));
        CJSONObjectPtr assigned;
        assigned = std::move(moved);
        EXPECT_EQ(assigned.GetType(), JT_STRUCTURE);
    }
    // The block has released the ten array elements that shared this text, and the outer handle
    // alone must still keep it alive.
    std::wstring text;
    ASSERT_TRUE(leaf.GetValue(text));
    EXPECT_EQ(text, L"leaf");
}

} // namespace
