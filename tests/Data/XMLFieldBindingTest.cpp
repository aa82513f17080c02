/*
 * Checks that one table of rows can both write a record to an XML element and read it back.
 * Constexpr rows tie a name and a kind to a binder function for one member of SSample. Write
 * builds a document and runs the rows with bSave true; Read parses text and runs the same rows
 * with bSave false, on a sample whose starting values the test picks. Rows take effect in array
 * order, and the conditional limit row depends on that. A second, smaller record is bound through
 * a table that picks its set of rows by a type value.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Data/EasyXML.h"
#include "Data/XMLFieldBinding.h"

namespace
{
const wchar_t* const NS = g_wszProductNamespaceURI;
// Narrows the URI one character at a time, which is right only while its characters fit in a char.
// The expected texts are narrow strings and are joined with this copy.
const std::string URI(NS, NS + std::char_traits<wchar_t>::length(NS));

enum EShade : int
{
    ES_NONE = 0,
    ES_LIGHT = 1,
    ES_DARK = 2,
    ES_UNNAMED = 3 // no row names it
};

struct SShadeName
{
    EShade m_eValue;
    const wchar_t* m_szName;
};

// ES_NONE and ES_UNNAMED both lack a row here. The array is a template argument of XMLEnum, so it
// must stay at namespace scope with static storage.
const SShadeName g_Shades[2] = {{ES_LIGHT, L"Light"}, {ES_DARK, L"Dark"}};

struct SPart
{
    int m_iID = 0;

    // One method serves both directions, with bSave choosing between them, so the written and the
    // read attribute name cannot drift apart.
    void SyncXML(CEasyXMLNode& node, bool bSave) { SyncAttribute(node, L"vuz:ID", bSave, m_iID); }
    // Needed by the EXPECT_EQ on whole vectors of parts.
    bool operator==(const SPart& other) const { return m_iID == other.m_iID; }
};

// Bound on the record's own element.
struct SStatus
{
    std::wstring m_wsState;

    // The state lands directly under vuz:Sample with no element around it, because the row for
    // m_Status has no name of its own.
    void SyncXML(CEasyXMLNode& node, bool bSave) { SyncChildValue(node, L"vuz:State", bSave, m_wsState); }
};

// One field of each binding kind.
struct SSample
{
    // These defaults differ from the values FullSample sets, so a field that a read missed shows
    // up as a mismatch.
    int m_iLevel = 0;
    std::string m_sLabel;
    EShade m_esTint = ES_NONE;
    int m_iCount = 0;
    long long m_llSize = 0;
    bool m_bEnabled = false;
    double m_dRatio = 0;
    std::wstring m_wsName;
    EShade m_esShade = ES_NONE;
    std::vector<int> m_viIndices;
    std::vector<SPart> m_vParts;
    SStatus m_Status;
    int m_iLimit = 0; // travels only while enabled
};

typedef SXMLFieldBinding<SSample> SField;

// Has the same parameters as the XMLValue binders, so it can stand in a row in their place. It
// passes the row on, which is how the name vuz:Limit reaches XMLValue. When reading, m_bEnabled
// must already hold the value from the document, so the vuz:Enabled row has to come before this
// one.
void BindLimitIfEnabled(const SField& field, SSample& sample, CEasyXMLNode& element, bool bSave)
{
    if (sample.m_bEnabled)
        XMLValue<&SSample::m_iLimit>(field, sample, element, bSave);
}

// The member is a template argument of the binder, so a row holds just a name, a kind and a
// function, and can be constexpr.
constexpr SField F_LEVEL = {L"vuz:Level", XFF_ATTRIBUTE, XMLValue<&SSample::m_iLevel>};
constexpr SField F_LABEL = {L"vuz:Label", XFF_ATTRIBUTE, XMLValue<&SSample::m_sLabel>};
constexpr SField F_TINT = {L"vuz:Tint", XFF_ATTRIBUTE, XMLEnum<&SSample::m_esTint, g_Shades>};
constexpr SField F_COUNT = {L"vuz:Count", XFF_CHILD, XMLValue<&SSample::m_iCount>};
constexpr SField F_SIZE = {L"vuz:Size", XFF_CHILD, XMLValue<&SSample::m_llSize>};
constexpr SField F_ENABLED = {L"vuz:Enabled", XFF_CHILD, XMLValue<&SSample::m_bEnabled>};
constexpr SField F_RATIO = {L"vuz:Ratio", XFF_CHILD, XMLValue<&SSample::m_dRatio>};
constexpr SField F_NAME = {L"vuz:Name", XFF_CHILD, XMLValue<&SSample::m_wsName>};
constexpr SField F_SHADE = {L"vuz:Shade", XFF_CHILD, XMLEnum<&SSample::m_esShade, g_Shades>};
// The fourth value names the items: vuz:Indices is the element around the list and holds one
// vuz:Index for each number.
constexpr SField F_INDICES = {L"vuz:Indices", XFF_LIST, XMLList<&SSample::m_viIndices, IndexItemSync>, L"vuz:Index"};
constexpr SField F_PARTS = {L"vuz:Parts", XFF_LIST, XMLList<&SSample::m_vParts>, L"vuz:Part"};
// The null name means that no child is made: the nested record is bound on the sample's own
// element.
constexpr SField F_STATUS = {nullptr, XFF_ELEMENT, XMLNested<&SSample::m_Status>};
constexpr SField F_LIMIT = {L"vuz:Limit", XFF_CHILD, BindLimitIfEnabled};

// The children deliberately not in name order.
constexpr SField s_AllRows[] = {F_LEVEL, F_LABEL,   F_TINT,  F_SIZE,    F_COUNT,  F_ENABLED, F_RATIO,
                                F_NAME,  F_SHADE,   F_INDICES, F_PARTS, F_STATUS, F_LIMIT};

SSample FullSample()
{
    SSample sample;
    sample.m_iLevel = -7;
    // The ampersand has to come out as &amp; in an attribute, as the angle brackets of m_wsName
    // have to be escaped in element text.
    sample.m_sLabel = "a&b";
    sample.m_esTint = ES_DARK;
    sample.m_iCount = 42;
    // 1099511627776, which needs more than 32 bits, so a binding that passed through int would
    // lose it.
    sample.m_llSize = 1LL << 40;
    sample.m_bEnabled = true;
    // One half is exact in binary, so the text 0.5 and the equality test on the double are both
    // exact.
    sample.m_dRatio = 0.5;
    sample.m_wsName = L"Gate <1>";
    sample.m_esShade = ES_LIGHT;
    sample.m_viIndices = {4, -1};
    sample.m_vParts = {{3}, {9}};
    sample.m_Status.m_wsState = L"up";
    sample.m_iLimit = 12;
    return sample;
}

// Attributes stand in name order, so Label precedes Level although the Level row comes first;
// children keep row order, so Size precedes Count. URI is initialised at run time and must stay
// defined above this string.
const std::string FULL_ELEMENT =
    "<vuz:Sample vuz:Label=\"a&amp;b\" vuz:Level=\"-7\" vuz:Tint=\"Dark\" xmlns:vuz=\"" + URI +
    "\"><vuz:Size>1099511627776</vuz:Size><vuz:Count>42</vuz:Count><vuz:Enabled>True</vuz:Enabled>"
    "<vuz:Ratio>0.5</vuz:Ratio><vuz:Name>Gate &lt;1&gt;</vuz:Name><vuz:Shade>Light</vuz:Shade>"
    "<vuz:Indices><vuz:Index>4</vuz:Index><vuz:Index>-1</vuz:Index></vuz:Indices>"
    "<vuz:Parts><vuz:Part vuz:ID=\"3\"/><vuz:Part vuz:ID=\"9\"/></vuz:Parts><vuz:State>up</vuz:State>"
    "<vuz:Limit>12</vuz:Limit></vuz:Sample>";

class XMLFieldBindingTest : public ::testing::Test
{
protected:
    // Takes the sample by value because the binders want a non-const reference even when saving.
    std::string Write(SSample sample)
    {
        CEasyXML document;
        CEasyXMLNode root = document.AddRoot(L"vuz:Sample", NS);
        SyncXMLFields(root, true, sample, s_AllRows);
        std::string text;
        document.GetXML(text);
        return text;
    }

    // The sample passed in supplies the values that fields keep when the text says nothing about
    // them.
    SSample Read(const std::string& text, SSample sample)
    {
        CEasyXML document;
        CEasyXMLNode root = document.LoadFromText(text.c_str(), static_cast<int>(text.size()));
        EXPECT_TRUE(root.IsValid()) << text;
        SyncXMLFields(root, false, sample, s_AllRows);
        return sample;
    }
};

// Comparing the whole text also pins down the escaping, the spelling True and the place of the
// nested state.
TEST_F(XMLFieldBindingTest, WritesEveryKindInRowOrder)
{
    EXPECT_EQ(Write(FullSample()), FULL_ELEMENT);
}

TEST_F(XMLFieldBindingTest, ReadsEveryKindBack)
{
    const SSample written = FullSample();
    SSample read = Read(FULL_ELEMENT, SSample());
    EXPECT_EQ(read.m_iLevel, written.m_iLevel);
    EXPECT_EQ(read.m_sLabel, written.m_sLabel);
    EXPECT_EQ(read.m_esTint, written.m_esTint);
    EXPECT_EQ(read.m_iCount, written.m_iCount);
    EXPECT_EQ(read.m_llSize, written.m_llSize);
    EXPECT_EQ(read.m_bEnabled, written.m_bEnabled);
    EXPECT_EQ(read.m_dRatio, written.m_dRatio);
    EXPECT_EQ(read.m_wsName, written.m_wsName);
    EXPECT_EQ(read.m_esShade, written.m_esShade);
    EXPECT_EQ(read.m_viIndices, written.m_viIndices);
    EXPECT_EQ(read.m_vParts, written.m_vParts);
    EXPECT_EQ(read.m_Status.m_wsState, written.m_Status.m_wsState);
    EXPECT_EQ(read.m_iLimit, written.m_iLimit);
    // Writing the result again must give the same text, so the round trip is checked in both
    // directions.
    EXPECT_EQ(Write(read), FULL_ELEMENT);
}

// A value no row names is not written; reading a name no row has, or no element at all, keeps
// the field, while lists are rebuilt from the items present.
TEST_F(XMLFieldBindingTest, NamesMissingFromTheTableAndAbsentFields)
{
    SSample unnamed = FullSample();
    // Tint is an attribute and Shade a child, so both forms of the enum binder are asked to leave
    // out the value.
    unnamed.m_esTint = ES_UNNAMED;
    unnamed.m_esShade = ES_UNNAMED;
    const std::string text = Write(unnamed);
    EXPECT_EQ(text.find("Tint"), std::string::npos) << text;
    EXPECT_EQ(text.find("Shade"), std::string::npos) << text;

    struct SCase
    {
        // Each string closes the start tag itself, so it can add attributes before the ">" and
        // children after it.
        const char* m_szInner; // attributes and children of the element
        EShade m_esTint;
        EShade m_esShade;
    };
    // FullSample starts with Dark and Light. Only the second case changes them, swapping the two.
    // The others show that a name must match whole and in the same case: "light", "Light " with
    // its trailing space and the shortened "Dar" all leave the fields alone.
    const SCase cases[] = {
        {">", ES_DARK, ES_LIGHT},
        {" vuz:Tint=\"Light\"><vuz:Shade>Dark</vuz:Shade>", ES_LIGHT, ES_DARK},
        {" vuz:Tint=\"Grey\"><vuz:Shade>Grey</vuz:Shade>", ES_DARK, ES_LIGHT},
        {" vuz:Tint=\"light\"><vuz:Shade>DARK</vuz:Shade>", ES_DARK, ES_LIGHT},
        {" vuz:Tint=\"\"><vuz:Shade/>", ES_DARK, ES_LIGHT},
        {" vuz:Tint=\"Light \"><vuz:Shade>Dar</vuz:Shade>", ES_DARK, ES_LIGHT},
    };
    for (const SCase& c : cases)
    {
        const std::string element =
            "<vuz:Sample xmlns:vuz=\"" + URI + "\"" + c.m_szInner + "<vuz:Parts/></vuz:Sample>";
        SSample read = Read(element, FullSample());
        EXPECT_EQ(read.m_esTint, c.m_esTint) << element;
        EXPECT_EQ(read.m_esShade, c.m_esShade) << element;
        EXPECT_EQ(read.m_iLevel, -7) << element;
        EXPECT_EQ(read.m_llSize, 1LL << 40) << element;
        EXPECT_TRUE(read.m_bEnabled) << element;
        EXPECT_EQ(read.m_wsName, L"Gate <1>") << element;
        EXPECT_EQ(read.m_Status.m_wsState, L"up") << element;
        // The flag stays true here, so the hook does look for vuz:Limit, finds none and the 12
        // remains.
        EXPECT_EQ(read.m_iLimit, 12) << element;
        // The sample came in with two indices and two parts. The indices have no element at all
        // and vuz:Parts is present but empty; both lists end up empty.
        EXPECT_TRUE(read.m_viIndices.empty()) << element;
        EXPECT_TRUE(read.m_vParts.empty()) << element;
    }
}

// The hook sees the flag as just read: a limit behind a disabled flag is neither written nor read.
TEST_F(XMLFieldBindingTest, HookFollowsTheFieldsBoundBeforeIt)
{
    SSample disabled = FullSample();
    disabled.m_bEnabled = false;
    EXPECT_EQ(Write(disabled).find("Limit"), std::string::npos);

    const std::string element = "<vuz:Sample xmlns:vuz=\"" + URI +
                                "\"><vuz:Enabled>False</vuz:Enabled><vuz:Limit>30</vuz:Limit></vuz:Sample>";
    // The sample starts enabled with a limit of 12. The vuz:Enabled row turns the flag off first,
    // so the 30 is passed over; were the hook to run earlier, it would still see true and take the
    // 30.
    SSample read = Read(element, FullSample());
    EXPECT_FALSE(read.m_bEnabled);
    EXPECT_EQ(read.m_iLimit, 12);
}

enum EKind : int
{
    EK_NONE = 0,
    EK_COUNTED = 1,
    EK_NAMED = 2,
    EK_WITHOUT_ROW = 3
};

struct SKindRecord
{
    // No row binds the kind. The caller passes it separately, so a reader must know it before
    // binding.
    EKind m_ekKind = EK_NONE;
    int m_iCount = 0;
    std::wstring m_wsName;
};

typedef SXMLFieldBinding<SKindRecord> SKindField;

constexpr SKindField K_COUNT = {L"vuz:Count", XFF_CHILD, XMLValue<&SKindRecord::m_iCount>};
constexpr SKindField K_NAME = {L"vuz:Name", XFF_ATTRIBUTE, XMLValue<&SKindRecord::m_wsName>};
// Binds the same member as K_COUNT under another name, so if the shadowed set were ever chosen,
// vuz:Other would appear in the text.
constexpr SKindField K_OTHER = {L"vuz:Other", XFF_CHILD, XMLValue<&SKindRecord::m_iCount>};
constexpr SKindField s_Counted[] = {K_COUNT};
constexpr SKindField s_Named[] = {K_NAME, K_COUNT};
constexpr SKindField s_Shadowed[] = {K_OTHER};

const SXMLTypeFields<SKindRecord, EKind> s_KindFields[] = {
    {EK_COUNTED, s_Counted},
    {EK_NAMED, s_Named},
    {EK_NAMED, s_Shadowed}, // never reached: the first entry of a type wins
};

// Each kind is written from a record with both fields filled, then read from an element that holds
// both, so a field outside the kind's rows would show up either way. A kind without an entry binds
// nothing and raises no error.
TEST_F(XMLFieldBindingTest, TypeTableBindsTheRowsOfTheType)
{
    struct SCase
    {
        EKind m_ekKind;
        const char* m_szWritten;
    };
    const SCase cases[] = {
        {EK_NONE, "<vuz:K xmlns:vuz=\"%\"/>"},
        {EK_COUNTED, "<vuz:K xmlns:vuz=\"%\"><vuz:Count>5</vuz:Count></vuz:K>"},
        {EK_NAMED, "<vuz:K vuz:Name=\"n\" xmlns:vuz=\"%\"><vuz:Count>5</vuz:Count></vuz:K>"},
        {EK_WITHOUT_ROW, "<vuz:K xmlns:vuz=\"%\"/>"},
    };
    for (const SCase& c : cases)
    {
        std::string expected = c.m_szWritten;
        // The percent sign marks the place of the namespace URI, which is not a literal here.
        expected.replace(expected.find('%'), 1, URI);

        SKindRecord written;
        written.m_ekKind = c.m_ekKind;
        written.m_iCount = 5;
        written.m_wsName = L"n";
        CEasyXML document;
        CEasyXMLNode root = document.AddRoot(L"vuz:K", NS);
        SyncXMLTypeFields(root, true, written, s_KindFields, written.m_ekKind);
        std::string text;
        document.GetXML(text);
        EXPECT_EQ(text, expected);

        // Reading the full element takes only the fields of the type.
        const std::string full = "<vuz:K vuz:Name=\"n\" xmlns:vuz=\"" + URI + "\"><vuz:Count>5</vuz:Count></vuz:K>";
        CEasyXML source;
        CEasyXMLNode element = source.LoadFromText(full.c_str(), static_cast<int>(full.size()));
        SKindRecord read;
        SyncXMLTypeFields(element, false, read, s_KindFields, c.m_ekKind);
        // A kind with no rows leaves the default 0, although the element holds a count of 5.
        EXPECT_EQ(read.m_iCount, c.m_ekKind == EK_COUNTED || c.m_ekKind == EK_NAMED ? 5 : 0) << c.m_ekKind;
        EXPECT_EQ(read.m_wsName, c.m_ekKind == EK_NAMED ? L"n" : L"") << c.m_ekKind;
    }
}
} // namespace
