/*
 * Checks that one routine can bind a record to XML in both directions. STestRecord::SyncXML walks
 * its fields in a fixed order, and a flag chooses between writing them into a node and reading
 * them from it; scalars go through SyncScalar, enums through name tables, and lists through
 * SyncVector with a functor or the item's own SyncXML. The record tests compare the exact text or
 * read it back, while the later tests call the enum and list helpers directly. Missing elements,
 * unknown names and invalid nodes are covered too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Data/EasyXML.h"
#include "Data/SyncXML.h"
#include "Data/XMLAble.h"

namespace
{
const wchar_t* const NS = g_wszProductNamespaceURI;

enum EAccessLevel
{
    EAL_UNDEFINED = 0,
    EAL_FORBIDDEN = 1,
    EAL_SEARCHABLE = 2,
    EAL_AWARE = 3,
    EAL_LOCATION_AWARE = 4,
    EAL_PASSIVE = 5,
    EAL_ACTIVE = 6,
    EAL_ADVANCED = 7,
    EAL_ADMINISTRATIVE = 8,
    // Has no row in g_AccessLevels, so writing it must fail.
    EAL_NOT_IN_TABLE = 9,
};

struct SAccessLevelRow
{
    EAccessLevel m_eValue;
    const wchar_t* m_szName;
};

const SAccessLevelRow g_AccessLevels[9] = {
    {EAL_UNDEFINED, L"Undefined"}, {EAL_FORBIDDEN, L"Forbidden"},        {EAL_SEARCHABLE, L"Searchable"},
    {EAL_AWARE, L"Aware"},         {EAL_LOCATION_AWARE, L"Location Aware"}, {EAL_PASSIVE, L"Passive"},
    {EAL_ACTIVE, L"Active"},       {EAL_ADVANCED, L"Advanced"},         {EAL_ADMINISTRATIVE, L"Administrative"},
};

// A table with an extra column, a value written under its first name only and a row without
// a name.
struct SRotationRow
{
    // Named as in SAccessLevelRow, so the same enum helpers work with either table even though the
    // type here is int.
    int m_eValue;
    int m_iKind;
    const wchar_t* m_szName;
};

// Values 0 and 1 have two names each. Writing uses the first row that matches, so 1 becomes "Yes",
// while reading takes either name: "True" gives 1 as well. The null name of 3 can be neither
// written nor matched.
const SRotationRow g_Rotations[6] = {
    {0, 7, L"No"}, {1, 7, L"Yes"}, {2, 7, L"Viewer Only"}, {0, 7, L"False"}, {1, 7, L"True"}, {3, 7, nullptr},
};

struct SItem
{
    int m_iId = 0;
    std::wstring m_wsLabel;

    // Used by SyncVector, which is given no functor for items. When reading, an absent ID or label
    // leaves the member at its default.
    void SyncXML(CEasyXMLNode& node, bool bSave)
    {
        if (bSave)
            node.SetAttributeValue(L"vuz:ID", NS, m_iId);
        else
            node.GetAttributeValue(L"vuz:ID", m_iId);
        CEasyXMLNode label = node.SyncChild(L"vuz:Label", NS, bSave);
        if (bSave)
            label.SetTextValue(m_wsLabel);
        else
            label.GetTextValue(m_wsLabel);
    }
    bool operator==(const SItem& o) const { return m_iId == o.m_iId && m_wsLabel == o.m_wsLabel; }
};

struct SSyncAccessLevel
{
    // Lets SyncVector store the elements of an enum list by name; for plain values SSyncValue does
    // that job.
    void operator()(CEasyXMLNode& child, bool bSave, EAccessLevel& level) const
    {
        SyncXMLTextEnum(child, g_AccessLevels, bSave, level);
    }
};

// A record bound both ways by one routine.
struct STestRecord : public IXMLAble
{
    int m_iCount = 0;
    long long m_llSize = 0;
    double m_dRatio = 0;
    bool m_bEnabled = false;
    std::wstring m_wsName;
    std::string m_sNote;
    int m_iPriority = 0;
    EAccessLevel m_eLevel = EAL_UNDEFINED;
    EAccessLevel m_eDefaultLevel = EAL_UNDEFINED;
    int m_iRotation = 0;
    int m_iRefreshSeconds = 0;
    bool m_bAutoRefresh = false;
    std::vector<SItem> m_vItems;
    std::vector<int> m_vNumbers;
    std::vector<EAccessLevel> m_vLevels;

    // The calls below fix the order of the children in a new element, and the tests compare that
    // text exactly, so a moved call changes the format. SyncChild creates a missing child only
    // when bSave is true; when reading, a missing child leaves the field as it was.
    void SyncXML(CEasyXMLNode& node, bool bSave)
    {
        if (bSave)
            node.SetAttributeValue(L"vuz:Priority", NS, m_iPriority);
        else
            node.GetAttributeValue(L"vuz:Priority", m_iPriority);
        SyncXMLAttributeEnum(node, L"vuz:DefaultLevel", NS, g_AccessLevels, bSave, m_eDefaultLevel);
        SyncScalar(node, L"vuz:Count", bSave, m_iCount);
        SyncScalar(node, L"vuz:Size", bSave, m_llSize);
        SyncScalar(node, L"vuz:Ratio", bSave, m_dRatio);
        SyncScalar(node, L"vuz:Enabled", bSave, m_bEnabled);
        SyncScalar(node, L"vuz:Name", bSave, m_wsName);
        SyncScalar(node, L"vuz:Note", bSave, m_sNote);
        SyncXMLChildEnum(node, L"vuz:Level", NS, g_AccessLevels, bSave, m_eLevel);
        SyncXMLChildEnum(node, L"vuz:Rotation", NS, g_Rotations, bSave, m_iRotation);
        // While reading, the document may have no vuz:LogViewer; the two calls below then leave
        // their fields alone.
        CEasyXMLNode viewer = node.SyncChild(L"vuz:LogViewer", NS, bSave);
        SyncScalar(viewer, L"vuz:RefreshSeconds", bSave, m_iRefreshSeconds);
        SyncScalar(viewer, L"vuz:AutoRefresh", bSave, m_bAutoRefresh);
        SyncVector(L"vuz:Item", NS, node, bSave, m_vItems);
        SSyncValue value;
        SyncVector(L"vuz:Number", NS, node, bSave, m_vNumbers, value);
        SSyncAccessLevel level;
        SyncVector(L"vuz:AllowedLevel", NS, node, bSave, m_vLevels, level);
    }

    template <class T>
    static void SyncScalar(CEasyXMLNode& node, const wchar_t* name, bool bSave, T& field)
    {
        // The overload of SetTextValue or GetTextValue follows from the field's type, so a field
        // of a new type needs a pair in CEasyXMLNode that accepts it.
        CEasyXMLNode child = node.SyncChild(name, NS, bSave);
        if (bSave)
            child.SetTextValue(field);
        else
            child.GetTextValue(field);
    }

    // Appends an element of its own under parent, whereas FromXML expects that element itself and
    // not its parent. A caller that reads must look up vuz:TestRecord first.
    void ToXML(CEasyXMLNode& parent) override
    {
        CEasyXMLNode element = parent.AppendChild(L"vuz:TestRecord", NS);
        SyncXML(element, true);
    }
    void FromXML(CEasyXMLNode& element) override { SyncXML(element, false); }
    int GetExtraBinaryData(void***) override { return 0; }
    int GetXMLMessageType() override { return 6; }

    bool operator==(const STestRecord& o) const
    {
        // A new field has to be added here as well, or the round-trip tests will not notice when
        // it is lost. Exact comparison of the double works since 0.25 has an exact binary form.
        return m_iCount == o.m_iCount && m_llSize == o.m_llSize && m_dRatio == o.m_dRatio &&
               m_bEnabled == o.m_bEnabled && m_wsName == o.m_wsName && m_sNote == o.m_sNote &&
               m_iPriority == o.m_iPriority && m_eLevel == o.m_eLevel && m_eDefaultLevel == o.m_eDefaultLevel &&
               m_iRotation == o.m_iRotation && m_iRefreshSeconds == o.m_iRefreshSeconds &&
               m_bAutoRefresh == o.m_bAutoRefresh && m_vItems == o.m_vItems && m_vNumbers == o.m_vNumbers &&
               m_vLevels == o.m_vLevels;
    }
};

STestRecord SampleRecord()
{
    // Each field gets a value other than its default, so a field that SyncXML skips shows up as a
    // difference after reading.
    STestRecord r;
    r.m_iCount = -12;
    r.m_llSize = 5000000000LL;
    r.m_dRatio = 0.25;
    r.m_bEnabled = true;
    r.m_wsName = L"Front <door> & \"yard\"";
    // The last two bytes are the UTF-8 form of U+00E9, the character the expected XML contains.
    r.m_sNote = "caf\xc3\xa9";
    r.m_iPriority = 3;
    r.m_eLevel = EAL_LOCATION_AWARE;
    r.m_eDefaultLevel = EAL_PASSIVE;
    r.m_iRotation = 1;
    r.m_iRefreshSeconds = 30;
    r.m_bAutoRefresh = true;
    r.m_vItems = {{1, L"one"}, {2, L""}};
    r.m_vNumbers = {5, -6};
    r.m_vLevels = {EAL_ACTIVE, EAL_FORBIDDEN};
    return r;
}

// The message text of a record inside a "vuz:Message" envelope.
std::wstring MessageText(IXMLAble& record)
{
    CEasyXML doc;
    // The root declares the vuz prefix, so the record's element inside it carries no declaration.
    CEasyXMLNode root = doc.AddRoot(L"vuz:Message", NS);
    record.ToXML(root);
    std::wstring text;
    doc.GetXML(text);
    return text;
}

TEST(SyncXMLRecord, WritesEveryFieldAndReadsItBack)
{
    STestRecord written = SampleRecord();
    std::wstring text = MessageText(written);
    // vuz:DefaultLevel stands before vuz:Priority although SyncXML sets Priority first; the empty
    // label comes out as a self-closed element.
    EXPECT_EQ(std::wstring(L"<vuz:Message xmlns:vuz=\"") + NS +
                  L"\"><vuz:TestRecord vuz:DefaultLevel=\"Passive\" vuz:Priority=\"3\">"
                  L"<vuz:Count>-12</vuz:Count><vuz:Size>5000000000</vuz:Size><vuz:Ratio>0.25</vuz:Ratio>"
                  L"<vuz:Enabled>True</vuz:Enabled><vuz:Name>Front &lt;door&gt; &amp; &quot;yard&quot;</vuz:Name>"
                  L"<vuz:Note>caf\u00e9</vuz:Note><vuz:Level>Location Aware</vuz:Level><vuz:Rotation>Yes</vuz:Rotation>"
                  L"<vuz:LogViewer><vuz:RefreshSeconds>30</vuz:RefreshSeconds><vuz:AutoRefresh>True</vuz:AutoRefresh>"
                  L"</vuz:LogViewer><vuz:Item vuz:ID=\"1\"><vuz:Label>one</vuz:Label></vuz:Item>"
                  L"<vuz:Item vuz:ID=\"2\"><vuz:Label/></vuz:Item><vuz:Number>5</vuz:Number><vuz:Number>-6</vuz:Number>"
                  L"<vuz:AllowedLevel>Active</vuz:AllowedLevel><vuz:AllowedLevel>Forbidden</vuz:AllowedLevel>"
                  L"</vuz:TestRecord></vuz:Message>",
              text);

    CEasyXML doc;
    CEasyXMLNode root = doc.LoadFromText(text.c_str());
    ASSERT_TRUE(root.IsValid());
    CEasyXMLNode element = root.GetChildByName(L"vuz:TestRecord");
    STestRecord read;
    read.FromXML(element);
    EXPECT_TRUE(read == written);
}

TEST(SyncXMLRecord, ReadingMissingPartsKeepsFields)
{
    CEasyXML doc;
    // The prefix is bound to 'u' instead of NS and the fields are still read: reading goes by the
    // prefixed name.
    CEasyXMLNode element = doc.LoadFromText(L"<vuz:TestRecord xmlns:vuz='u'><vuz:Count>9</vuz:Count>"
                                            L"<vuz:Level>location aware</vuz:Level><vuz:Enabled>1</vuz:Enabled>"
                                            L"<vuz:Rotation>True</vuz:Rotation><vuz:Item/></vuz:TestRecord>");
    ASSERT_TRUE(element.IsValid());
    // Starting from the filled sample makes a kept field distinguishable from one reset to its
    // default.
    STestRecord r = SampleRecord();
    r.FromXML(element);
    STestRecord expected = SampleRecord();
    expected.m_iCount = 9;
    expected.m_bEnabled = false;          // "1" is not a true text
    expected.m_iRotation = 1;             // "True" is a second name of 1
    expected.m_vItems = {SItem()};        // an item with nothing readable keeps its defaults
    expected.m_vNumbers.clear();          // lists are rebuilt from what is there
    expected.m_vLevels.clear();
    EXPECT_TRUE(r == expected);
    EXPECT_EQ(EAL_LOCATION_AWARE, r.m_eLevel); // the wrong case does not match

    // Nothing is created while reading.
    std::wstring text;
    doc.GetXML(text);
    EXPECT_EQ(std::wstring::npos, text.find(L"LogViewer"));

    // From an invalid node every scalar stays; lists read as empty.
    STestRecord untouched = SampleRecord();
    CEasyXMLNode invalid;
    untouched.FromXML(invalid);
    STestRecord scalarsOnly = SampleRecord();
    scalarsOnly.m_vItems.clear();
    scalarsOnly.m_vNumbers.clear();
    scalarsOnly.m_vLevels.clear();
    EXPECT_TRUE(untouched == scalarsOnly);
}

TEST(SyncXMLRecord, WritingTwiceUpdatesInPlace)
{
    CEasyXML doc;
    CEasyXMLNode element = doc.AddRoot(L"vuz:TestRecord", NS);
    STestRecord r = SampleRecord();
    // An element the record knows nothing about, placed first; it must survive both writes where
    // it is.
    element.AppendChild(L"vuz:Other", NS);
    r.SyncXML(element, true);
    r.m_iCount = 100;
    r.m_vItems = {{7, L"seven"}};
    // An empty list on the second write has to remove both vuz:Number elements left by the first.
    r.m_vNumbers.clear();
    r.SyncXML(element, true);
    std::wstring text;
    doc.GetXML(text);
    EXPECT_EQ(std::wstring(L"<vuz:TestRecord vuz:DefaultLevel=\"Passive\" vuz:Priority=\"3\" xmlns:vuz=\"") + NS +
                  L"\"><vuz:Other/><vuz:Count>100</vuz:Count><vuz:Size>5000000000</vuz:Size><vuz:Ratio>0.25</vuz:Ratio>"
                  L"<vuz:Enabled>True</vuz:Enabled><vuz:Name>Front &lt;door&gt; &amp; &quot;yard&quot;</vuz:Name>"
                  L"<vuz:Note>caf\u00e9</vuz:Note><vuz:Level>Location Aware</vuz:Level><vuz:Rotation>Yes</vuz:Rotation>"
                  L"<vuz:LogViewer><vuz:RefreshSeconds>30</vuz:RefreshSeconds><vuz:AutoRefresh>True</vuz:AutoRefresh>"
                  L"</vuz:LogViewer><vuz:Item vuz:ID=\"7\"><vuz:Label>seven</vuz:Label></vuz:Item>"
                  L"<vuz:AllowedLevel>Active</vuz:AllowedLevel><vuz:AllowedLevel>Forbidden</vuz:AllowedLevel></vuz:TestRecord>",
              text);
    // Scalars keep their places; each list is removed and appended again after the other children.
    STestRecord back;
    back.FromXML(element);
    EXPECT_TRUE(back == r);
}

TEST(SyncXMLEnums, TableLookUps)
{
    EAccessLevel level = EAL_AWARE;
    EXPECT_TRUE(GetEnumFromString(g_AccessLevels, L"Location Aware", level));
    EXPECT_EQ(EAL_LOCATION_AWARE, level);
    // Matching is exact in case and blanks, and a failed look-up leaves the output untouched,
    // which the check after these three calls confirms.
    EXPECT_FALSE(GetEnumFromString(g_AccessLevels, L"location aware", level));
    EXPECT_FALSE(GetEnumFromString(g_AccessLevels, L"Location Aware ", level));
    EXPECT_FALSE(GetEnumFromString(g_AccessLevels, nullptr, level));
    EXPECT_EQ(EAL_LOCATION_AWARE, level);

    int rotation = 2;
    EXPECT_TRUE(GetEnumFromString(g_Rotations, L"False", rotation));
    EXPECT_EQ(0, rotation);
    // An empty text must not match the row whose name is null.
    EXPECT_FALSE(GetEnumFromString(g_Rotations, L"", rotation));

    CEasyXML doc;
    CEasyXMLNode node = doc.AddRoot(L"vuz:r", NS);
    EAccessLevel missing = EAL_NOT_IN_TABLE;
    // The name has to be found before anything is created: after these failures the document still
    // holds only the bare root.
    EXPECT_FALSE(SyncXMLTextEnum(node, g_AccessLevels, true, missing));
    EXPECT_FALSE(SyncXMLChildEnum(node, L"vuz:Level", NS, g_AccessLevels, true, missing));
    EXPECT_FALSE(SyncXMLAttributeEnum(node, L"vuz:Level", NS, g_AccessLevels, true, missing));
    rotation = 3; // its row has no name
    EXPECT_FALSE(SyncXMLChildEnum(node, L"vuz:Rotation", NS, g_Rotations, true, rotation));
    std::wstring text;
    doc.GetXML(text);
    EXPECT_EQ(std::wstring(L"<vuz:r xmlns:vuz=\"") + NS + L"\"/>", text);

    EAccessLevel active = EAL_ACTIVE;
    EXPECT_TRUE(SyncXMLTextEnum(node, g_AccessLevels, true, active));
    EXPECT_TRUE(SyncXMLAttributeEnum(node, L"vuz:Level", NS, g_AccessLevels, true, active));
    doc.GetXML(text);
    EXPECT_EQ(std::wstring(L"<vuz:r vuz:Level=\"Active\" xmlns:vuz=\"") + NS + L"\">Active</vuz:r>", text);

    EAccessLevel read = EAL_UNDEFINED;
    EXPECT_TRUE(SyncXMLTextEnum(node, g_AccessLevels, false, read));
    EXPECT_EQ(EAL_ACTIVE, read);
    read = EAL_UNDEFINED;
    EXPECT_TRUE(SyncXMLAttributeEnum(node, L"vuz:Level", NS, g_AccessLevels, false, read));
    EXPECT_EQ(EAL_ACTIVE, read);
    read = EAL_AWARE;
    // vuz:Level exists as an attribute but not as a child, so the child look-up fails and read
    // keeps EAL_AWARE.
    EXPECT_FALSE(SyncXMLChildEnum(node, L"vuz:Level", NS, g_AccessLevels, false, read));
    EXPECT_FALSE(SyncXMLAttributeEnum(node, L"vuz:Missing", NS, g_AccessLevels, false, read));
    CEasyXMLNode invalid;
    EXPECT_FALSE(SyncXMLTextEnum(invalid, g_AccessLevels, false, read));
    EXPECT_EQ(EAL_AWARE, read);
}

TEST(SyncXMLVectors, ReadsInDocumentOrderAndRewritesAfterOtherChildren)
{
    CEasyXML doc;
    CEasyXMLNode node = doc.LoadFromText(L"<r><n>1</n><x/><n>2</n><y>9</y><n>abc</n><N>4</N></r>");
    ASSERT_TRUE(node.IsValid());
    std::vector<int> numbers = {42};
    SSyncValue value;
    SyncVector(L"n", nullptr, node, false, numbers, value);
    // The old content 42 is dropped. The element with "abc" still takes its place in the list as
    // 0, and N is another name because case counts.
    EXPECT_EQ((std::vector<int>{1, 2, 0}), numbers);

    std::vector<std::wstring> texts = {L"b", L"a"};
    SyncVector(L"n", nullptr, node, true, texts, value);
    std::wstring text;
    doc.GetXML(text);
    // Writing removes the old n elements and appends the new ones at the end, so their former
    // places around x and y are not kept.
    EXPECT_EQ(L"<r><x/><y>9</y><N>4</N><n>b</n><n>a</n></r>", text);

    std::vector<std::wstring> none;
    SyncVector(L"n", nullptr, node, true, none, value);
    doc.GetXML(text);
    EXPECT_EQ(L"<r><x/><y>9</y><N>4</N></r>", text);

    CEasyXMLNode invalid;
    SyncVector(L"n", nullptr, invalid, false, texts, value);
    // Reading from an invalid node also empties the list instead of keeping it.
    EXPECT_TRUE(texts.empty());
}
} // namespace
