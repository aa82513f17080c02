/*
 * Asks a connected device for the options of its encoders, decoders, sources and outputs, and
 * compares the parsed SOAP answers with the ranges, lists and tokens its configuration should
 * give. Most tests copy m_config, change a few fields, connect the copy as device 8 with
 * ConnectOther and post to that number; a Post without a number goes to the fixture's own device
 * 7. The helpers turn answer elements into strings, so that a range or a whole list is compared in
 * one expectation. The last test leaves this path and calls the request handlers directly, with
 * the number of a device that is not connected.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Utilities/ONVIFWebExtension/OnvifMediaFixture.h"

// The allowed values of the media configurations, read back from the SOAP answers of a
// connected device whose configuration each test chooses.

namespace
{
using namespace onviftest;

class ONVIFConfigurationOptions : public COnvifMediaTest
{
protected:
    // Device 8 connected anew with config (a previous device 8 leaves first).
    void ConnectOther(CCaptureDeviceConfiguration config)
    {
        // Dropped before Connect runs, not by the assignment below: otherwise the old and the new
        // device would both be there under the number 8 while the new one connects.
        m_pOther.reset();
        // config is the method's own copy, so the number and the hardware ID are changed without
        // touching what the caller passed.
        config.m_iDeviceID = 8;
        config.m_wsHardwareID = L"DEF";
        m_pOther = Connect(config, nullptr);
    }

    // The texts of the children name (schema namespace) of node, in order.
    static std::vector<std::wstring> Texts(CEasyXMLNode node, const wchar_t* name)
    {
        std::vector<std::wstring> texts;
        for (CEasyXMLNode child : Children(node, name, SCHEMA_NS))
        {
            // A fresh string for each child, so that no text carries over from the child before.
            // The result has one entry per element, which lets a test compare count, order and
            // values at once.
            std::wstring text;
            child.GetTextValue(text);
            texts.push_back(text);
        }
        return texts;
    }

    // Min and Max of a range element, as "min..max".
    static std::wstring Range(CEasyXMLNode range)
    {
        // Both ends go into one string: Min 24 and Max 30 compare as "24..30", and a failed check
        // shows the whole range.
        return ChildText(range, L"Min") + L".." + ChildText(range, L"Max");
    }

    // Calls are nested to go down several levels, as in Schema(Schema(options, L"Extension"),
    // L"H264"). A missing element shows only in IsValid, so a test asserts that before it reads
    // the content.
    static CEasyXMLNode Schema(CEasyXMLNode node, const wchar_t* name)
    {
        return node.GetChildByName(std::wstring(name), SCHEMA_NS);
    }

    // An element's names, namespaces and leaf texts, nested, to compare two elements.
    static std::wstring Outline(CEasyXMLNode node)
    {
        std::wstring local, uri;
        node.GetName(local, uri);
        // A leaf becomes name@namespace=text, a parent name@namespace{child;child;}. The order of
        // the children therefore counts in a comparison, while attributes do not appear and a
        // difference in them goes unseen.
        std::wstring outline = local + L"@" + uri;
        CEasyXMLNode child = node.GetFirstChild();
        // An element without child elements ends the recursion, and only there is the text read.
        if (!child.IsValid())
        {
            std::wstring text;
            node.GetTextValue(text);
            return outline + L"=" + text;
        }
        outline += L"{";
        for (; child.IsValid(); child = child.GetNextSibling())
            outline += Outline(child) + L";";
        return outline + L"}";
    }
};

TEST_F(ONVIFConfigurationOptions, VideoEncoderOptionsListTheDevicesSizesAndRates)
{
    // The token is "none", yet a full answer with status 200 is expected: the options do not
    // depend on the configuration the client names.
    SAnswer answer = Post("<trt:GetVideoEncoderConfigurationOptions><trt:ConfigurationToken>none</trt:ConfigurationToken>"
                          "</trt:GetVideoEncoderConfigurationOptions>");
    ASSERT_EQ("HTTP/1.1 200 OK", answer.m_sStatus);
    ASSERT_TRUE(answer.m_bXML) << answer.m_sBody;
    // The prefix is looked for in the raw text because Find goes by name and namespace and would
    // accept the element under another prefix.
    EXPECT_NE(std::string::npos, answer.m_sBody.find("<medi:GetVideoEncoderConfigurationOptionsResponse"));
    CEasyXMLNode options = answer.Find({{L"GetVideoEncoderConfigurationOptionsResponse", MEDIA_NS}, {L"Options", MEDIA_NS}});
    ASSERT_TRUE(options.IsValid()) << answer.m_sBody;
    EXPECT_EQ(L"1..1", Range(Schema(options, L"QualityRange")));

    CEasyXMLNode h264 = Schema(options, L"H264");
    ASSERT_TRUE(h264.IsValid()) << answer.m_sBody;
    std::vector<CEasyXMLNode> sizes = Children(h264, L"ResolutionsAvailable", SCHEMA_NS);
    // Asserted, not just expected, because the next lines index both entries. The order is part of
    // the check: 640x480 comes first.
    ASSERT_EQ(2u, sizes.size());
    EXPECT_EQ(L"640x480", ChildText(sizes[0], L"Width") + L"x" + ChildText(sizes[0], L"Height"));
    EXPECT_EQ(L"320x240", ChildText(sizes[1], L"Width") + L"x" + ChildText(sizes[1], L"Height"));
    EXPECT_EQ(L"24..30", Range(Schema(h264, L"GovLengthRange")));
    EXPECT_EQ(L"1..30", Range(Schema(h264, L"FrameRateRange")));
    EXPECT_EQ(L"1..30", Range(Schema(h264, L"EncodingIntervalRange")));
    EXPECT_EQ(L"Main", ChildText(h264, L"H264ProfilesSupported"));

    // The extension repeats the codec element whole.
    CEasyXMLNode copy = Schema(Schema(options, L"Extension"), L"H264");
    ASSERT_TRUE(copy.IsValid()) << answer.m_sBody;
    EXPECT_EQ(Outline(h264), Outline(copy));
    // Two outlines could also agree without holding any values, so the height of the second size,
    // 240, must be found in the copy as well.
    EXPECT_NE(std::wstring::npos, Outline(copy).find(L"Height@" + SCHEMA_NS + L"=240"));
}

TEST_F(ONVIFConfigurationOptions, TheVideoCodecElementIsTheSchemasH264)
{
    const struct
    {
        EMediaCodec m_emcCodec;
        const wchar_t* m_wszElement; // null: no codec element
        bool m_bProfiles;
    } cases[] = {
        // H.264 is the schema's value for the one video encoding the server carries, whatever
        // default the device names.
        {EMC_H264_VIDEO, L"H264", true},
        {EMC_UNDEFINED, L"H264", true},
        {EMC_PCMA_AUDIO, L"H264", true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(static_cast<int>(c.m_emcCodec));
        // Each round starts from m_config again, so only the codec differs between the cases and
        // nothing is left over from the round before.
        CCaptureDeviceConfiguration config = m_config;
        config.m_emcDefaultVideoCodec = c.m_emcCodec;
        ConnectOther(config);
        SAnswer answer = Post("<trt:GetVideoEncoderConfigurationOptions/>", 8);
        ASSERT_TRUE(answer.m_bXML) << answer.m_sBody;
        CEasyXMLNode options =
            answer.Find({{L"GetVideoEncoderConfigurationOptionsResponse", MEDIA_NS}, {L"Options", MEDIA_NS}});
        CEasyXMLNode codec = Schema(options, c.m_wszElement);
        ASSERT_TRUE(codec.IsValid()) << answer.m_sBody;
        // The two sizes come from m_config, which this test changes in nothing but the codec, so
        // their number must be the same whatever codec is named.
        EXPECT_EQ(2u, Children(codec, L"ResolutionsAvailable", SCHEMA_NS).size());
        EXPECT_EQ(c.m_bProfiles, Schema(codec, L"H264ProfilesSupported").IsValid());
        EXPECT_TRUE(Schema(Schema(options, L"Extension"), c.m_wszElement).IsValid()) << answer.m_sBody;
        EXPECT_TRUE(Schema(options, L"H264").IsValid());
    }
}

TEST_F(ONVIFConfigurationOptions, AudioBitratesAndSampleRatesComeFromTheDevice)
{
    const struct
    {
        const char* m_szName;
        // In bits per second, while the answers are expected in kbit/s, in steps of 8 from the
        // minimum. Both limits lose their fraction first: 16999 to 32999 becomes 16 to 32 and
        // lists 16, 24, 32. From 16000 to 60000 the list ends at 56, because 64 would exceed 60. A
        // minimum above the maximum gives an empty list.
        int m_iMinBitrate, m_iMaxBitrate;
        // In Hz. An empty list does not lead to an empty answer: 11, 22 and 44 are expected in its
        // place.
        std::vector<int> m_viSampleRates;
        EMediaCodec m_emcCodec;
        std::vector<std::wstring> m_vBitrates;
        // In kHz with the fraction dropped, so 44100 is listed as 44 and 22050 as 22.
        std::vector<std::wstring> m_vSampleRates;
        // The AAC codec is expected as AAC, the three PCM codecs of the table all as G711; the
        // decoder element below follows the same split.
        const wchar_t* m_wszEncoding;
        const wchar_t* m_wszDecoderElement;
    } cases[] = {
        {"16 to 64 kbit/s", 16000, 64000, {8000, 16000, 44100}, EMC_AAC_AUDIO,
         {L"16", L"24", L"32", L"40", L"48", L"56", L"64"}, {L"8", L"16", L"44"}, L"AAC", L"AACDecOptions"},
        {"maximum between steps, no rates listed", 16000, 60000, {}, EMC_PCMU_AUDIO,
         {L"16", L"24", L"32", L"40", L"48", L"56"}, {L"11", L"22", L"44"}, L"G711", L"G711DecOptions"},
        {"limits in odd bits per second", 16999, 32999, {22050}, EMC_PCM_AUDIO, {L"16", L"24", L"32"}, {L"22"},
         L"G711", L"G711DecOptions"},
        {"minimum above maximum", 64000, 16000, {8000}, EMC_PCMA_AUDIO, {}, {L"8"}, L"G711", L"G711DecOptions"},
        // A maximum near the largest int is listed by its first 256 steps only.
        {"huge maximum", 8000, 2147483647, {8000}, EMC_AAC_AUDIO, {}, {L"8"}, L"AAC", L"AACDecOptions"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.m_szName);
        CCaptureDeviceConfiguration config = m_config;
        config.m_iMinAudioBitrate = c.m_iMinBitrate;
        config.m_iMaxAudioBitrate = c.m_iMaxBitrate;
        config.m_viAudioSampleRates = c.m_viSampleRates;
        config.m_emcDefaultAudioCodec = c.m_emcCodec;
        ConnectOther(config);

        SAnswer encoder = Post("<trt:GetAudioEncoderConfigurationOptions/>", 8);
        ASSERT_TRUE(encoder.m_bXML) << encoder.m_sBody;
        // Two elements named Options lie inside each other, the outer one in the namespace of the
        // media service, the inner one in that of the schema. Find reaches the outer, Schema the
        // inner.
        CEasyXMLNode options = Schema(
            encoder.Find({{L"GetAudioEncoderConfigurationOptionsResponse", MEDIA_NS}, {L"Options", MEDIA_NS}}),
            L"Options");
        ASSERT_TRUE(options.IsValid()) << encoder.m_sBody;
        EXPECT_EQ(c.m_wszEncoding, ChildText(options, L"Encoding"));
        // From 8 in steps of 8, the 256th item is 8 + 255 * 8 = 2048. The case's own bitrate list
        // is empty and is not compared; continue also skips its sample rates and the decoder's
        // answer.
        if (c.m_iMaxBitrate == 2147483647)
        {
            std::vector<std::wstring> listed = Texts(Schema(options, L"BitrateList"), L"Items");
            ASSERT_EQ(256u, listed.size());
            EXPECT_EQ(L"8", listed.front());
            EXPECT_EQ(L"2048", listed.back());
            continue;
        }
        EXPECT_EQ(c.m_vBitrates, Texts(Schema(options, L"BitrateList"), L"Items"));
        EXPECT_EQ(c.m_vSampleRates, Texts(Schema(options, L"SampleRateList"), L"Items"));

        // The decoder has to offer the same bitrates and sample rates as the encoder, only under
        // other element names.
        SAnswer decoder = Post("<trt:GetAudioDecoderConfigurationOptions/>", 8);
        ASSERT_TRUE(decoder.m_bXML) << decoder.m_sBody;
        CEasyXMLNode decoding = Schema(
            decoder.Find({{L"GetAudioDecoderConfigurationOptionsResponse", MEDIA_NS}, {L"Options", MEDIA_NS}}),
            c.m_wszDecoderElement);
        ASSERT_TRUE(decoding.IsValid()) << decoder.m_sBody;
        EXPECT_EQ(c.m_vBitrates, Texts(Schema(decoding, L"Bitrate"), L"Items"));
        // SampleRateRange holds a list of Items in spite of its name, so it is read with Texts and
        // not with Range.
        EXPECT_EQ(c.m_vSampleRates, Texts(Schema(decoding, L"SampleRateRange"), L"Items"));
    }
}

TEST_F(ONVIFConfigurationOptions, SourceOptionsAnswerInTheServiceTheyWereAskedThrough)
{
    const struct
    {
        const char* m_szOperation;
        const char* m_szNamespace;
        std::wstring m_wsNamespace;
        // The element that holds the options is named differently by each service: plain Options
        // in the media service, a longer name in the device I/O service. Its namespace changes
        // with the service too.
        const wchar_t* m_wszOptions;
        const wchar_t* m_wszTokens;
        std::vector<std::wstring> m_vTokens;
    } cases[] = {
        {"GetVideoSourceConfigurationOptions", "http://www.onvif.org/ver10/media/wsdl", MEDIA_NS, L"Options",
         L"VideoSourceTokensAvailable", {L"0", L"1"}},
        {"GetVideoSourceConfigurationOptions", "http://www.onvif.org/ver10/deviceio/wsdl", DEVICEIO_NS,
         L"VideoSourceConfigurationOptions", L"VideoSourceTokensAvailable", {L"0", L"1"}},
        {"GetAudioSourceConfigurationOptions", "http://www.onvif.org/ver10/media/wsdl", MEDIA_NS, L"Options",
         L"InputTokensAvailable", {L"0"}},
        {"GetAudioSourceConfigurationOptions", "http://www.onvif.org/ver10/deviceio/wsdl", DEVICEIO_NS,
         L"AudioSourceOptions", L"InputTokensAvailable", {L"0"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.m_szOperation) + " through " + c.m_szNamespace);
        // A prefix of the client's own choosing.
        SAnswer answer = Post(std::string("<q:") + c.m_szOperation + " xmlns:q=\"" + c.m_szNamespace + "\"/>");
        ASSERT_EQ("HTTP/1.1 200 OK", answer.m_sStatus);
        ASSERT_TRUE(answer.m_bXML) << answer.m_sBody;
        // Widened character by character, which is enough for the ASCII names of the operations.
        std::wstring response(c.m_szOperation, c.m_szOperation + std::strlen(c.m_szOperation));
        response += L"Response";
        // The answer has its own prefix, par, although the request used q. That the element is in
        // the namespace of the service asked is checked by the Find that follows.
        EXPECT_NE(std::string::npos, answer.m_sBody.find("<par:" + std::string(c.m_szOperation) + "Response"));
        CEasyXMLNode options = answer.Find({{response.c_str(), c.m_wsNamespace}, {c.m_wszOptions, c.m_wsNamespace}});
        ASSERT_TRUE(options.IsValid()) << answer.m_sBody;
        EXPECT_EQ(c.m_vTokens, Texts(options, c.m_wszTokens));
    }

    SAnswer video = Post("<trt:GetVideoSourceConfigurationOptions/>");
    CEasyXMLNode bounds = Schema(
        video.Find({{L"GetVideoSourceConfigurationOptionsResponse", MEDIA_NS}, {L"Options", MEDIA_NS}}), L"BoundsRange");
    // A source cannot be moved, so both offsets have the single value 0. The other limits come
    // from the fixture's two sizes, 640x480 and 320x240: the smallest and the largest width, then
    // the smallest and the largest height.
    EXPECT_EQ(L"0..0", Range(Schema(bounds, L"XRange")));
    EXPECT_EQ(L"0..0", Range(Schema(bounds, L"YRange")));
    EXPECT_EQ(L"320..640", Range(Schema(bounds, L"WidthRange")));
    EXPECT_EQ(L"240..480", Range(Schema(bounds, L"HeightRange")));
    // Nothing but the tokens for an audio source.
    SAnswer audio = Post("<trt:GetAudioSourceConfigurationOptions/>");
    CEasyXMLNode input =
        audio.Find({{L"GetAudioSourceConfigurationOptionsResponse", MEDIA_NS}, {L"Options", MEDIA_NS}});
    EXPECT_EQ(1u, Children(input, L"InputTokensAvailable", SCHEMA_NS).size());
    EXPECT_FALSE(input.GetFirstChild().GetNextSibling().IsValid()) << audio.m_sBody;
}

TEST_F(ONVIFConfigurationOptions, VideoSourceBoundsFollowTheImageSizesAndRotation)
{
    const struct
    {
        const char* m_szName;
        std::vector<CCaptureDeviceConfiguration::SImageSize> m_vSizes;
        EVideoFrameRotationSupport m_evfrsRotation;
        // Rotation changes only the upper limit of the height: a 1280x720 picture turned by a
        // quarter is 1280 high, so 180..720 becomes 180..1280, while the width stays at 320..1280.
        std::wstring m_wsWidth, m_wsHeight;
    } cases[] = {
        {"rotating", {{L"A", 640, 360, 30}, {L"B", 1280, 720, 25}, {L"C", 320, 180, 30}}, EVFRS_YES, L"320..1280",
         L"180..1280"},
        {"fixed", {{L"A", 640, 360, 30}, {L"B", 1280, 720, 25}, {L"C", 320, 180, 30}}, EVFRS_NO, L"320..1280",
         L"180..720"},
        {"no sizes, default size only", {}, EVFRS_NO, L"800..800", L"600..600"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.m_szName);
        CCaptureDeviceConfiguration config = m_config;
        config.m_vImageSizes = c.m_vSizes;
        // Set in every case, but 800x600 lies inside the ranges of the first two, so it shows only
        // where no sizes are listed and both ranges shrink to a single value.
        config.m_isDefaultImageSize = CCaptureDeviceConfiguration::SImageSize(L"Default", 800, 600, 25);
        config.m_evfrsVideoRotation = c.m_evfrsRotation;
        ConnectOther(config);
        SAnswer answer = Post("<trt:GetVideoSourceConfigurationOptions/>", 8);
        CEasyXMLNode bounds = Schema(
            answer.Find({{L"GetVideoSourceConfigurationOptionsResponse", MEDIA_NS}, {L"Options", MEDIA_NS}}),
            L"BoundsRange");
        ASSERT_TRUE(bounds.IsValid()) << answer.m_sBody;
        EXPECT_EQ(c.m_wsWidth, Range(Schema(bounds, L"WidthRange")));
        EXPECT_EQ(c.m_wsHeight, Range(Schema(bounds, L"HeightRange")));
    }
}

TEST_F(ONVIFConfigurationOptions, AudioOutputOptionsListEveryOutputThenTheLevelRange)
{
    CCaptureDeviceConfiguration config = m_config;
    // Two outputs, while the request names configuration "0" only: the answer must list the tokens
    // of both.
    config.m_iNumAudioOutChannels = 2;
    ConnectOther(config);
    SAnswer answer = Post("<trt:GetAudioOutputConfigurationOptions><trt:ConfigurationToken>0</trt:ConfigurationToken>"
                          "</trt:GetAudioOutputConfigurationOptions>",
                          8);
    CEasyXMLNode options =
        answer.Find({{L"GetAudioOutputConfigurationOptionsResponse", MEDIA_NS}, {L"Options", MEDIA_NS}});
    ASSERT_TRUE(options.IsValid()) << answer.m_sBody;
    std::vector<std::wstring> names;
    for (CEasyXMLNode child = options.GetFirstChild(); child.IsValid(); child = child.GetNextSibling())
    {
        std::wstring local, uri, text;
        child.GetName(local, uri);
        EXPECT_EQ(SCHEMA_NS, uri);
        // The token's text is joined to its name, so that one comparison covers the number, the
        // values and the order of the children. The level range has children of its own and is
        // read separately below.
        if (local == L"OutputTokensAvailable")
        {
            child.GetTextValue(text);
            local += L" " + text;
        }
        names.push_back(local);
    }
    EXPECT_EQ((std::vector<std::wstring>{L"OutputTokensAvailable 0", L"OutputTokensAvailable 1", L"OutputLevelRange"}),
              names);
    EXPECT_EQ(L"0..100", Range(Schema(options, L"OutputLevelRange")));
}

TEST_F(ONVIFConfigurationOptions, ADeviceWithoutSizesOrChannelsAnswersEmptyListsWithoutLogging)
{
    CCaptureDeviceConfiguration config = m_config;
    // Only the list is emptied. The default size stays as m_config has it, and still no
    // ResolutionsAvailable is expected.
    config.m_vImageSizes.clear();
    config.m_iNumVideoChannels = 0;
    config.m_iNumAudioChannels = 0;
    config.m_iNumAudioOutChannels = 0;
    ConnectOther(config);
    // Cleared after connecting, so that the counts at the end cover the requests alone.
    m_logger.Clear();

    SAnswer video = Post("<trt:GetVideoEncoderConfigurationOptions/>", 8);
    CEasyXMLNode h264 = Schema(
        video.Find({{L"GetVideoEncoderConfigurationOptionsResponse", MEDIA_NS}, {L"Options", MEDIA_NS}}), L"H264");
    // Without sizes the codec element must still be there, with its ranges; only the list inside
    // it is empty.
    ASSERT_TRUE(h264.IsValid()) << video.m_sBody;
    EXPECT_TRUE(Children(h264, L"ResolutionsAvailable", SCHEMA_NS).empty());
    EXPECT_EQ(L"1..30", Range(Schema(h264, L"FrameRateRange")));

    const struct
    {
        const char* m_szOperation;
        const wchar_t* m_wszResponse;
        const wchar_t* m_wszTokens;
    } cases[] = {
        {"GetVideoSourceConfigurationOptions", L"GetVideoSourceConfigurationOptionsResponse", L"VideoSourceTokensAvailable"},
        {"GetAudioSourceConfigurationOptions", L"GetAudioSourceConfigurationOptionsResponse", L"InputTokensAvailable"},
        {"GetAudioOutputConfigurationOptions", L"GetAudioOutputConfigurationOptionsResponse", L"OutputTokensAvailable"},
    };
    for (const auto& c : cases)
    {
        SAnswer answer = Post(std::string("<trt:") + c.m_szOperation + "/>", 8);
        EXPECT_EQ("HTTP/1.1 200 OK", answer.m_sStatus) << c.m_szOperation;
        CEasyXMLNode options = answer.Find({{c.m_wszResponse, MEDIA_NS}, {L"Options", MEDIA_NS}});
        ASSERT_TRUE(options.IsValid()) << answer.m_sBody;
        EXPECT_TRUE(Children(options, c.m_wszTokens, SCHEMA_NS).empty()) << answer.m_sBody;
    }
    // Empty lists are a normal answer here, so neither a warning nor an error may have been logged
    // for them.
    EXPECT_EQ(0, m_logger.CountAt(IBaseLogger::SEV_WARNING));
    EXPECT_EQ(0, m_logger.CountAt(IBaseLogger::SEV_ERROR));
}

TEST_F(ONVIFConfigurationOptions, ADeviceThatLeftGetsBadRequestAndAnActiveCallerIsRefused)
{
    const std::string bad = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    CONVIFWebExtension* front = m_pFront;
    COnvifContextDouble* context = &m_context;
    // The test connects no device under this number. The handlers still return true, so true means
    // that an answer was sent and not that options were found. Take follows each call, so that
    // every comparison sees one answer alone.
    const int gone = 99;
    const std::wstring media = MEDIA_NS;
    EXPECT_TRUE(front->ProcessGetVideoEncoderConfigurationOptionsRequest(context, gone));
    EXPECT_EQ(bad, m_context.Take());
    EXPECT_TRUE(front->ProcessGetVideoSourceConfigurationOptionsRequest(context, gone, media, L"Options"));
    EXPECT_EQ(bad, m_context.Take());
    EXPECT_TRUE(front->ProcessGetAudioSourceConfigurationOptionsRequest(context, gone, media, L"Options"));
    EXPECT_EQ(bad, m_context.Take());
    EXPECT_TRUE(front->ProcessGetAudioEncoderConfigurationOptionsRequest(context, gone));
    EXPECT_EQ(bad, m_context.Take());
    EXPECT_TRUE(front->ProcessGetAudioDecoderConfigurationOptionsRequest(context, gone));
    EXPECT_EQ(bad, m_context.Take());
    EXPECT_TRUE(front->ProcessGetAudioOutputConfigurationOptionsRequest(context, gone));
    EXPECT_EQ(bad, m_context.Take());

    // The options need more than "Active".
    CAccessPermissionTables* tables = m_pHub->GetAccessPermissionTables();
    // Changes the level of device 7, the one the next Post reaches. The refusal is expected twice,
    // as status 401 and as a fault in the body.
    tables->SetDefaultDeviceAccessPermissionEntry(0, 7, EDAL_LEVEL_ACTIVE);
    SAnswer refused = Post("<trt:GetAudioEncoderConfigurationOptions/>");
    EXPECT_EQ("HTTP/1.1 401 Unauthorized", refused.m_sStatus);
    EXPECT_NE(std::string::npos, refused.m_sBody.find("ter:NotAuthorized")) << refused.m_sBody;
}

} // namespace
