#include <gtest/gtest.h>

#include <cwchar>
#include <string>
#include <vector>

#include "Data/EasyXML.h"
#include "Data/XMLBinding.h"
#include "Wire/MessagingEnumerations.h"

namespace
{
const wchar_t* const NS = g_wszProductNamespaceURI;

std::wstring Xml(const CEasyXML& document)
{
    std::wstring text;
    document.GetXML(text);
    return text;
}

// A record in the shape the device records take: attributes, child scalars, enumerations, and
// lists of numbers, enumerations and nested records, each list in its own container.
struct SPort
{
    int m_iIndex = 0;
    std::wstring m_wsName;

    void SyncXML(CEasyXMLNode& node, bool bSave)
    {
        SyncXMLAttributeValue(node, L"vuz:Index", NS, bSave, m_iIndex);
        SyncXMLAttributeValue(node, L"vuz:Name", NS, bSave, m_wsName);
    }
};

struct SSampleRecord
{
    int m_iCount = 0;
    long long m_llSize = 0;
    bool m_bEnabled = false;
    double m_dRatio = 0;
    std::wstring m_wsName;
    int m_iChannels = 0; // an attribute of the codecs container
    EVideoFrameRotationSupport m_evfrsRotation = EVFRS_NO;
    std::vector<int> m_viIndices;
    std::vector<EMediaCodec> m_vemcCodecs;
    std::vector<SPort> m_vPorts;

    void SyncXML(CEasyXMLNode& node, bool bSave)
    {
        SyncXMLAttributeValue(node, L"vuz:Count", NS, bSave, m_iCount);
        SyncXMLChildValue(node, L"vuz:Size", NS, bSave, m_llSize);
        SyncXMLChildValue(node, L"vuz:Enabled", NS, bSave, m_bEnabled);
        SyncXMLChildValue(node, L"vuz:Ratio", NS, bSave, m_dRatio);
        SyncXMLChildValue(node, L"vuz:Name", NS, bSave, m_wsName);
        SyncXMLAttributeEnum(node, L"vuz:Rotation", NS, g_VideoFrameRoationOptions, bSave, m_evfrsRotation);
        CEasyXMLNode indices = node.SyncChild(L"vuz:Indices", NS, bSave);
        IndexItemSync index;
        SyncVector(L"vuz:Index", NS, indices, bSave, m_viIndices, index);
        CEasyXMLNode codecs = node.SyncChild(L"vuz:Codecs", NS, bSave);
        SyncXMLAttributeValue(codecs, L"vuz:Channels", NS, bSave, m_iChannels);
        SSyncEnumItem codec(g_MediaCodecEnums);
        SyncVector(L"vuz:Codec", NS, codecs, bSave, m_vemcCodecs, codec);
        CEasyXMLNode ports = node.SyncChild(L"vuz:Ports", NS, bSave);
        SyncVector(L"vuz:Port", NS, ports, bSave, m_vPorts);
    }
};

class XMLBindingTest : public ::testing::Test
{
protected:
    CEasyXMLNode Parse(const char* text)
    {
        CEasyXMLNode root = m_document.LoadFromText(text, static_cast<int>(std::char_traits<char>::length(text)));
        EXPECT_TRUE(root.IsValid()) << text;
        return root;
    }

    CEasyXMLNode NewRoot() { return m_document.AddRoot(L"vuz:Record", NS); }

    CEasyXML m_document;
};

TEST_F(XMLBindingTest, RotationWritesTheFirstNameOfAValueAndReadsEveryName)
{
    CEasyXMLNode root = NewRoot();
    EVideoFrameRotationSupport value = EVFRS_NO;
    ASSERT_TRUE(SyncXMLChildEnum(root, L"vuz:No", NS, g_VideoFrameRoationOptions, true, value));
    value = EVFRS_YES;
    ASSERT_TRUE(SyncXMLAttributeEnum(root, L"vuz:Yes", NS, g_VideoFrameRoationOptions, true, value));
    EXPECT_EQ(Xml(m_document), L"<vuz:Record vuz:Yes=\"Yes\" xmlns:vuz=\"" + std::wstring(NS) +
                                   L"\"><vuz:No>No</vuz:No></vuz:Record>");

    struct SCase
    {
        const char* m_szName;
        bool m_bMatches;
        EVideoFrameRotationSupport m_evfrsRead;
    };
    const SCase cases[] = {
        {"False", true, EVFRS_NO},
        {"True", true, EVFRS_YES},
        {"Viewer Only", true, EVFRS_VIEWER_ONLY},
        {"true", false, EVFRS_VIEWER_ONLY},
        {"Yes ", false, EVFRS_VIEWER_ONLY},
        {"", false, EVFRS_VIEWER_ONLY},
        {"VIEWER ONLY", false, EVFRS_VIEWER_ONLY},
    };
    for (const SCase& c : cases)
    {
        std::string text = std::string("<vuz:R xmlns:vuz=\"u\" vuz:Rotation=\"") + c.m_szName + "\"><vuz:Rotation>" +
                           c.m_szName + "</vuz:Rotation></vuz:R>";
        CEasyXMLNode read = Parse(text.c_str());
        EVideoFrameRotationSupport fromAttribute = EVFRS_VIEWER_ONLY;
        EVideoFrameRotationSupport fromChild = EVFRS_VIEWER_ONLY;
        EVideoFrameRotationSupport fromText = EVFRS_VIEWER_ONLY;
        CEasyXMLNode child = read.GetChildByName(L"vuz:Rotation");
        EXPECT_EQ(SyncXMLAttributeEnum(read, L"vuz:Rotation", NS, g_VideoFrameRoationOptions, false, fromAttribute),
                  c.m_bMatches)
            << c.m_szName;
        EXPECT_EQ(SyncXMLChildEnum(read, L"vuz:Rotation", NS, g_VideoFrameRoationOptions, false, fromChild),
                  c.m_bMatches);
        EXPECT_EQ(SyncXMLTextEnum(child, g_VideoFrameRoationOptions, false, fromText), c.m_bMatches);
        EXPECT_EQ(fromAttribute, c.m_evfrsRead) << c.m_szName;
        EXPECT_EQ(fromChild, c.m_evfrsRead);
        EXPECT_EQ(fromText, c.m_evfrsRead);
    }
}

TEST_F(XMLBindingTest, AValueWithoutARowWritesNothing)
{
    CEasyXMLNode root = Parse("<vuz:R xmlns:vuz=\"u\" vuz:Rotation=\"No\">Yes</vuz:R>");
    EVideoFrameRotationSupport missing = NUM_VIDEO_FRAME_ROTATION_OPTIONS;
    EXPECT_FALSE(SyncXMLChildEnum(root, L"vuz:Child", NS, g_VideoFrameRoationOptions, true, missing));
    EXPECT_FALSE(SyncXMLAttributeEnum(root, L"vuz:Rotation", NS, g_VideoFrameRoationOptions, true, missing));
    EXPECT_FALSE(SyncXMLTextEnum(root, g_VideoFrameRoationOptions, true, missing));
    EXPECT_EQ(Xml(m_document), L"<vuz:R vuz:Rotation=\"No\" xmlns:vuz=\"u\">Yes</vuz:R>");
}

TEST_F(XMLBindingTest, RecordRoundTripsThroughOneRoutine)
{
    SSampleRecord written;
    written.m_iCount = -3;
    written.m_llSize = 1LL << 40;
    written.m_bEnabled = true;
    written.m_dRatio = 0.123456789;
    written.m_wsName = L"Gate <1> & \"2\"";
    written.m_iChannels = 2;
    written.m_evfrsRotation = EVFRS_VIEWER_ONLY;
    written.m_viIndices = {4, 0, -1};
    written.m_vemcCodecs = {EMC_PCMA_AUDIO, EMC_H264_VIDEO};
    written.m_vPorts = {{1, L"in"}, {7, L"out"}};
    CEasyXMLNode root = NewRoot();
    written.SyncXML(root, true);

    std::wstring text = Xml(m_document);
    EXPECT_NE(text.find(L"<vuz:Ratio>0.123457</vuz:Ratio>"), std::wstring::npos) << text;
    EXPECT_NE(text.find(L"<vuz:Indices><vuz:Index>4</vuz:Index><vuz:Index>0</vuz:Index><vuz:Index>-1</vuz:Index>"
                        L"</vuz:Indices>"),
              std::wstring::npos);
    EXPECT_NE(text.find(L"<vuz:Codecs vuz:Channels=\"2\"><vuz:Codec>PCMA</vuz:Codec><vuz:Codec>H264</vuz:Codec>"),
              std::wstring::npos);

    SSampleRecord read;
    CEasyXML copy;
    std::string utf8;
    m_document.GetXML(utf8);
    CEasyXMLNode parsed = copy.LoadFromText(utf8.c_str(), static_cast<int>(utf8.size()));
    read.SyncXML(parsed, false);
    EXPECT_EQ(read.m_iCount, -3);
    EXPECT_EQ(read.m_llSize, 1LL << 40);
    EXPECT_TRUE(read.m_bEnabled);
    EXPECT_DOUBLE_EQ(read.m_dRatio, 0.123457);
    EXPECT_EQ(read.m_wsName, written.m_wsName);
    EXPECT_EQ(read.m_iChannels, 2);
    EXPECT_EQ(read.m_evfrsRotation, EVFRS_VIEWER_ONLY);
    EXPECT_EQ(read.m_viIndices, written.m_viIndices);
    EXPECT_EQ(read.m_vemcCodecs, written.m_vemcCodecs);
    ASSERT_EQ(read.m_vPorts.size(), 2u);
    EXPECT_EQ(read.m_vPorts[1].m_iIndex, 7);
    EXPECT_EQ(read.m_vPorts[1].m_wsName, L"out");

    // Writing again into the same element replaces the lists and keeps one child per scalar.
    written.m_viIndices = {9};
    written.SyncXML(root, true);
    std::wstring again = Xml(m_document);
    EXPECT_NE(again.find(L"<vuz:Indices><vuz:Index>9</vuz:Index></vuz:Indices>"), std::wstring::npos) << again;
    EXPECT_EQ(again.find(L"<vuz:Size>"), again.rfind(L"<vuz:Size>"));
}

TEST_F(XMLBindingTest, ReadingKeepsScalarsAndRebuildsLists)
{
    SSampleRecord record;
    record.m_iCount = 5;
    record.m_llSize = 6;
    record.m_wsName = L"kept";
    record.m_iChannels = 8;
    record.m_evfrsRotation = EVFRS_YES;
    record.m_viIndices = {1, 2};
    record.m_vemcCodecs = {EMC_AAC_AUDIO};
    record.m_vPorts = {{3, L"x"}};

    // No scalar is present, the codecs container is missing, the ports container is empty and
    // the indices mix items with another child.
    CEasyXMLNode root = Parse("<vuz:R xmlns:vuz=\"u\" vuz:Rotation=\"Sideways\"><vuz:Indices><vuz:Index>3</vuz:Index>"
                              "<vuz:Other>9</vuz:Other><vuz:Index>12ab</vuz:Index><vuz:Index>ab</vuz:Index>"
                              "<vuz:Index/></vuz:Indices><vuz:Ports/></vuz:R>");
    record.SyncXML(root, false);
    EXPECT_EQ(record.m_iCount, 5);
    EXPECT_EQ(record.m_llSize, 6);
    EXPECT_EQ(record.m_wsName, L"kept");
    EXPECT_EQ(record.m_iChannels, 8);
    EXPECT_EQ(record.m_evfrsRotation, EVFRS_YES);
    EXPECT_EQ(record.m_viIndices, (std::vector<int>{3, 12, 0, 0}));
    EXPECT_TRUE(record.m_vemcCodecs.empty());
    EXPECT_TRUE(record.m_vPorts.empty());
}

TEST_F(XMLBindingTest, ListWritesFollowOtherChildrenAndReplaceOldItems)
{
    const std::string uri(NS, NS + std::wcslen(NS));
    CEasyXMLNode container = Parse(("<vuz:C xmlns:vuz=\"" + uri + "\"><vuz:Index>1</vuz:Index><vuz:Note>n</vuz:Note>"
                                    "<vuz:Index>2</vuz:Index><vuz:Index>3</vuz:Index></vuz:C>").c_str());
    std::vector<int> items;
    IndexItemSync binder;
    SyncVector(L"vuz:Index", NS, container, false, items, binder);
    EXPECT_EQ(items, (std::vector<int>{1, 2, 3}));

    items = {7, 8};
    SyncVector(L"vuz:Index", NS, container, true, items, binder);
    EXPECT_EQ(Xml(m_document), L"<vuz:C xmlns:vuz=\"" + std::wstring(NS) +
                                   L"\"><vuz:Note>n</vuz:Note><vuz:Index>7</vuz:Index><vuz:Index>8</vuz:Index>"
                                   L"</vuz:C>");
}

TEST_F(XMLBindingTest, EnumerationItemsWithoutARowOrName)
{
    CEasyXMLNode container = NewRoot();
    std::vector<EMediaCodec> codecs = {EMC_PCM_AUDIO, NUM_MEDIA_CODECS};
    SSyncEnumItem binder(g_MediaCodecEnums);
    SyncVector(L"vuz:Codec", NS, container, true, codecs, binder);
    EXPECT_EQ(Xml(m_document), L"<vuz:Record xmlns:vuz=\"" + std::wstring(NS) +
                                   L"\"><vuz:Codec>PCM</vuz:Codec><vuz:Codec/></vuz:Record>");

    codecs.clear();
    CEasyXMLNode read = Parse("<vuz:C xmlns:vuz=\"u\"><vuz:Codec>MP3</vuz:Codec><vuz:Codec>PCMU</vuz:Codec></vuz:C>");
    SyncVector(L"vuz:Codec", NS, read, false, codecs, binder);
    EXPECT_EQ(codecs, (std::vector<EMediaCodec>{EMC_UNDEFINED, EMC_PCMU_AUDIO}));
}

TEST_F(XMLBindingTest, ScalarTextForms)
{
    CEasyXMLNode root = Parse("<vuz:R xmlns:vuz=\"u\" vuz:B1=\"1\" vuz:B2=\"yes\"><vuz:I1>42abc</vuz:I1>"
                              "<vuz:I2>abc</vuz:I2><vuz:I3>  -17</vuz:I3><vuz:Empty/></vuz:R>");
    bool b1 = true;
    bool b2 = false;
    EXPECT_TRUE(SyncXMLAttributeValue(root, L"vuz:B1", NS, false, b1));
    EXPECT_TRUE(SyncXMLAttributeValue(root, L"vuz:B2", NS, false, b2));
    EXPECT_FALSE(b1);
    EXPECT_TRUE(b2);
    int i1 = 0, i2 = 5, i3 = 0, empty = 5, absent = 5;
    SyncXMLChildValue(root, L"vuz:I1", NS, false, i1);
    SyncXMLChildValue(root, L"vuz:I2", NS, false, i2);
    SyncXMLChildValue(root, L"vuz:I3", NS, false, i3);
    EXPECT_TRUE(SyncXMLChildValue(root, L"vuz:Empty", NS, false, empty));
    EXPECT_FALSE(SyncXMLChildValue(root, L"vuz:Absent", NS, false, absent));
    EXPECT_FALSE(SyncXMLAttributeValue(root, L"vuz:Absent", NS, false, absent));
    EXPECT_EQ(i1, 42);
    EXPECT_EQ(i2, 0);
    EXPECT_EQ(i3, -17);
    EXPECT_EQ(empty, 0);
    EXPECT_EQ(absent, 5);
    EXPECT_EQ(Xml(m_document).find(L"Absent"), std::wstring::npos); // reading created nothing
}

TEST_F(XMLBindingTest, InvalidNodeNeitherWritesNorReads)
{
    CEasyXMLNode invalid;
    int value = 3;
    EXPECT_FALSE(SyncXMLChildValue(invalid, L"vuz:A", NS, true, value));
    EXPECT_FALSE(SyncXMLAttributeValue(invalid, L"vuz:A", NS, true, value));
    EXPECT_FALSE(SyncXMLChildValue(invalid, L"vuz:A", NS, false, value));
    EXPECT_FALSE(SyncXMLAttributeValue(invalid, L"vuz:A", NS, false, value));
    SSampleRecord record;
    record.m_iCount = 4;
    record.m_viIndices = {1};
    record.SyncXML(invalid, false);
    EXPECT_EQ(record.m_iCount, 4);
    EXPECT_TRUE(record.m_viIndices.empty());
    EXPECT_EQ(value, 3);
}
} // namespace
