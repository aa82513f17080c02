/*
 * Checks the audio and video channel records against fixed XML texts and through round trips,
 * including what a read does with missing elements and unknown codec names. SParent supplies a
 * root that declares the product prefix, Wrap builds the same root around literal text, and Load
 * parses text for TryFromXML. TryFromXML searches the children of the node it is given and reports
 * whether it found its element. The sample records hold values away from the defaults, so a kept,
 * overwritten or reset member can be told apart.
 */
#include <gtest/gtest.h>

#include <cwchar>
#include <string>

#include "Data/SyncXML.h"
#include "Wire/MediaChannelAttributes.h"

namespace
{
// Narrowed character by character, which suits a URI of plain ASCII, because the texts compared
// here are narrow strings.
const std::string URI(g_wszProductNamespaceURI, g_wszProductNamespaceURI + std::wcslen(g_wszProductNamespaceURI));

// A parent element declaring the product prefix, as records find it inside a message.
struct SParent
{
    SParent() { m_root = m_document.AddRoot(L"vuz:Parent", g_wszProductNamespaceURI); }

    std::string Text() const
    {
        std::string text;
        m_document.GetXML(text);
        return text;
    }

    CEasyXML m_document;
    // A node inside m_document. Being declared second, it is destroyed before the document it
    // belongs to.
    CEasyXMLNode m_root;
};

// Produces the text of an SParent whose root holds inner, so an expected text needs to spell out
// just the record's element.
std::string Wrap(const std::string& inner)
{
    return "<vuz:Parent xmlns:vuz=\"" + URI + "\">" + inner + "</vuz:Parent>";
}

SAudioChannelAttributes SampleAudio()
{
    SAudioChannelAttributes a;
    // Contains the characters that the writer is expected to escape in element text.
    a.m_wsName = L"Mic <1> & \"left\"";
    a.m_emcCodec = EMC_AAC_AUDIO;
    a.m_iIndex = 2;
    a.m_iBitrate = 64000;
    a.m_iSampleRate = 44100;
    a.m_iNumberOfChannels = 2;
    a.m_iChannelSampleSize = 2;
    return a;
}

SVideoChannelAttributes SampleVideo()
{
    SVideoChannelAttributes v;
    v.m_wsName = L"Front camera";
    v.m_emcCodec = EMC_H264_VIDEO;
    v.m_iIndex = 1;
    v.m_iBitrate = 1500000;
    // Width and height differ, so swapping them on writing or reading shows.
    v.m_visImageSize.m_iWidth = 1280;
    v.m_visImageSize.m_iHeight = 720;
    v.m_iFrameRate = 25;
    v.m_iRotation = 90;
    v.m_bDeinterlace = true;
    return v;
}

// Compares member by member, so a failure points at the one that differs. A member added to the
// record has to be added here too, or the tests will not notice it.
void ExpectSameAudio(const SAudioChannelAttributes& a, const SAudioChannelAttributes& b)
{
    EXPECT_EQ(a.m_wsName, b.m_wsName);
    EXPECT_EQ(a.m_emcCodec, b.m_emcCodec);
    EXPECT_EQ(a.m_iIndex, b.m_iIndex);
    EXPECT_EQ(a.m_iBitrate, b.m_iBitrate);
    EXPECT_EQ(a.m_iSampleRate, b.m_iSampleRate);
    EXPECT_EQ(a.m_iNumberOfChannels, b.m_iNumberOfChannels);
    EXPECT_EQ(a.m_iChannelSampleSize, b.m_iChannelSampleSize);
}

// Takes the image size apart into width and height, so a failure shows which of the two is off.
void ExpectSameVideo(const SVideoChannelAttributes& a, const SVideoChannelAttributes& b)
{
    EXPECT_EQ(a.m_wsName, b.m_wsName);
    EXPECT_EQ(a.m_emcCodec, b.m_emcCodec);
    EXPECT_EQ(a.m_iIndex, b.m_iIndex);
    EXPECT_EQ(a.m_iBitrate, b.m_iBitrate);
    EXPECT_EQ(a.m_visImageSize.m_iWidth, b.m_visImageSize.m_iWidth);
    EXPECT_EQ(a.m_visImageSize.m_iHeight, b.m_visImageSize.m_iHeight);
    EXPECT_EQ(a.m_iFrameRate, b.m_iFrameRate);
    EXPECT_EQ(a.m_iRotation, b.m_iRotation);
    EXPECT_EQ(a.m_bDeinterlace, b.m_bDeinterlace);
}

// Parses a text and returns its root for TryFromXML.
CEasyXMLNode Load(CEasyXML& document, const std::string& text)
{
    // The caller owns the document; one local to this function would be gone before the returned
    // node was used.
    CEasyXMLNode root = document.LoadFromText(text.data(), static_cast<int>(text.size()));
    EXPECT_TRUE(root.IsValid()) << text;
    return root;
}
} // namespace

// Reset and the default constructor must agree. The literal checks after each comparison fix some
// of the values themselves, since two records wrong in the same way would still compare equal.
TEST(MediaChannelAttributesTest, FreshRecordsHoldTheResetValues)
{
    SVideoChannelAttributes v = SampleVideo();
    v.Reset();
    ExpectSameVideo(v, SVideoChannelAttributes());
    EXPECT_TRUE(v.m_wsName.empty());
    EXPECT_EQ(EMC_UNDEFINED, v.m_emcCodec);
    EXPECT_EQ(-1, v.m_iIndex);

    SAudioChannelAttributes a = SampleAudio();
    a.Reset();
    ExpectSameAudio(a, SAudioChannelAttributes());
    EXPECT_EQ(-1, a.m_iIndex);
    EXPECT_EQ(0, a.m_iSampleRate);
}

// Unset members are not left out: the fresh record writes its zeros, the index -1, an empty Name
// and the codec name Undefined.
TEST(MediaChannelAttributesTest, FreshVideoRecordGoldenText)
{
    SParent parent;
    SVideoChannelAttributes().ToXML(parent.m_root);
    EXPECT_EQ(Wrap("<vuz:VideoChannel vuz:Index=\"-1\" vuz:Rotation=\"0\"><vuz:Name/>"
                   "<vuz:Bitrate>0</vuz:Bitrate><vuz:CompressionAlgorithm>Undefined</vuz:CompressionAlgorithm>"
                   "<vuz:ImageSize vuz:Height=\"0\" vuz:Width=\"0\"/><vuz:FrameRate>0</vuz:FrameRate>"
                   "<vuz:Deinterlace>False</vuz:Deinterlace></vuz:VideoChannel>"),
              parent.Text());
}

// Double quotes in the name are escaped as well, although XML does not require that in element
// text.
TEST(MediaChannelAttributesTest, AudioGoldenText)
{
    SParent parent;
    SampleAudio().ToXML(parent.m_root);
    EXPECT_EQ(Wrap("<vuz:AudioChannel vuz:Index=\"2\"><vuz:Name>Mic &lt;1&gt; &amp; &quot;left&quot;</vuz:Name>"
                   "<vuz:Bitrate>64000</vuz:Bitrate><vuz:CompressionAlgorithm>AAC</vuz:CompressionAlgorithm>"
                   "<vuz:SampleRate>44100</vuz:SampleRate><vuz:NumberOfChannels>2</vuz:NumberOfChannels>"
                   "<vuz:ChannelSampleSize>2</vuz:ChannelSampleSize></vuz:AudioChannel>"),
              parent.Text());
}

// Index, rotation and the image dimensions travel as attributes, and the remaining members as
// elements.
TEST(MediaChannelAttributesTest, VideoGoldenText)
{
    SParent parent;
    SampleVideo().ToXML(parent.m_root);
    EXPECT_EQ(Wrap("<vuz:VideoChannel vuz:Index=\"1\" vuz:Rotation=\"90\"><vuz:Name>Front camera</vuz:Name>"
                   "<vuz:Bitrate>1500000</vuz:Bitrate><vuz:CompressionAlgorithm>H264</vuz:CompressionAlgorithm>"
                   "<vuz:ImageSize vuz:Height=\"720\" vuz:Width=\"1280\"/>"
                   "<vuz:FrameRate>25</vuz:FrameRate><vuz:Deinterlace>True</vuz:Deinterlace></vuz:VideoChannel>"),
              parent.Text());
}

// Both records are written below one parent, so each read has to find its own element by name; the
// video read must pass over the audio element that comes first.
TEST(MediaChannelAttributesTest, RoundTripsThroughText)
{
    SParent parent;
    SampleAudio().ToXML(parent.m_root);
    SampleVideo().ToXML(parent.m_root);

    CEasyXML document;
    CEasyXMLNode root = Load(document, parent.Text());
    SAudioChannelAttributes audio;
    SVideoChannelAttributes video;
    ASSERT_TRUE(audio.TryFromXML(root));
    ASSERT_TRUE(video.TryFromXML(root));
    ExpectSameAudio(SampleAudio(), audio);
    ExpectSameVideo(SampleVideo(), video);
}

// "Audiochannel" differs by one letter's case and is passed over. Of the two exact matches the
// first wins, so the index becomes 3 and not 7 or 4.
TEST(MediaChannelAttributesTest, TryFromXMLTakesTheFirstElementOfTheExactName)
{
    CEasyXML document;
    CEasyXMLNode root = Load(document, Wrap("<vuz:Audiochannel vuz:Index=\"7\"></vuz:Audiochannel>"
                                            "<vuz:AudioChannel vuz:Index=\"3\"></vuz:AudioChannel>"
                                            "<vuz:AudioChannel vuz:Index=\"4\"></vuz:AudioChannel>"));
    SAudioChannelAttributes audio = SampleAudio();
    ASSERT_TRUE(audio.TryFromXML(root));
    EXPECT_EQ(3, audio.m_iIndex);
    // Everything else was absent and is kept.
    SAudioChannelAttributes expected = SampleAudio();
    expected.m_iIndex = 3;
    ExpectSameAudio(expected, audio);

    // The text has no VideoChannel: the read reports false and must leave the record as it was.
    SVideoChannelAttributes video = SampleVideo();
    EXPECT_FALSE(video.TryFromXML(root));
    ExpectSameVideo(SampleVideo(), video);
}

// A read changes just what the text contains, so the caller's earlier values act as defaults.
TEST(MediaChannelAttributesTest, MissingElementsKeepTheirMembers)
{
    CEasyXML document;
    CEasyXMLNode root = Load(document, Wrap("<vuz:VideoChannel vuz:Index=\"5\"><vuz:Bitrate>800</vuz:Bitrate>"
                                            "<vuz:ImageSize vuz:Width=\"640\"></vuz:ImageSize>"
                                            "</vuz:VideoChannel>"));
    SVideoChannelAttributes video = SampleVideo();
    ASSERT_TRUE(video.TryFromXML(root));
    SVideoChannelAttributes expected = SampleVideo();
    expected.m_iIndex = 5;
    expected.m_iBitrate = 800;
    // The text gives a width without a height, so the size becomes 640 by the old 720: the
    // attributes are taken one by one, not as a pair.
    expected.m_visImageSize.m_iWidth = 640;
    ExpectSameVideo(expected, video);
}

TEST(MediaChannelAttributesTest, CodecNamesAreMatchedExactly)
{
    struct SCase
    {
        const char* m_szName;
        EMediaCodec m_emcExpected;
    };
    // Wrong case, a trailing blank and an empty text are not recognised and keep the codec.
    // Undefined is a proper name in the table, so it does replace the codec.
    const SCase cases[] = {
        {"H264", EMC_H264_VIDEO}, {"h264", EMC_PCMU_AUDIO}, {"PCMA", EMC_PCMA_AUDIO},
        {"AAC ", EMC_PCMU_AUDIO}, {"", EMC_PCMU_AUDIO},     {"Undefined", EMC_UNDEFINED},
    };
    for (const SCase& c : cases)
    {
        CEasyXML document;
        CEasyXMLNode root = Load(document, Wrap(std::string("<vuz:AudioChannel><vuz:CompressionAlgorithm>") +
                                                c.m_szName + "</vuz:CompressionAlgorithm></vuz:AudioChannel>"));
        SAudioChannelAttributes audio;
        // No name in the cases stands for this codec, so finding it afterwards means the member
        // was left alone.
        audio.m_emcCodec = EMC_PCMU_AUDIO;
        // An unknown codec name does not make the read fail; the element was found, so the result
        // is true.
        ASSERT_TRUE(audio.TryFromXML(root));
        EXPECT_EQ(c.m_emcExpected, audio.m_emcCodec) << c.m_szName;
    }
}
