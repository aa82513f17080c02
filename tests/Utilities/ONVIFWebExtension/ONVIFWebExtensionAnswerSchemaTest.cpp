// What a typed client needs of each kind of media answer: the elements the ONVIF schema
// requires of the type, in its order, with the required attributes, and values from the
// schema's enumerations.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "Utilities/ONVIFWebExtension/OnvifMediaFixture.h"

namespace
{
using namespace onviftest;

// Builds on the media fixture, which supplies the device, its configuration and Post. ChildNames
// drops the namespaces, so a comparison with its result checks names and order but not which
// namespace a child is in.
class ONVIFAnswerSchema : public COnvifMediaTest
{
protected:
    // The local names of the element's children, in order.
    static std::vector<std::wstring> ChildNames(CEasyXMLNode node)
    {
        std::vector<std::wstring> names;
        for (CEasyXMLNode child = node.GetFirstChild(); child.IsValid(); child = child.GetNextSibling())
        {
            std::wstring local, uri;
            // A child that gives no name is left out instead of adding an empty entry.
            if (child.GetName(local, uri))
                names.push_back(local);
        }
        return names;
    }
};

// The one request in the table below that needs parameters. It uses the trt and tt prefixes
// without declaring them, so they have to be bound by the envelope that Post puts around it.
const char STREAM_URI[] = "<trt:GetStreamUri><trt:StreamSetup><tt:Stream>RTP-Unicast</tt:Stream><tt:Transport>"
                          "<tt:Protocol>RTSP</tt:Protocol></tt:Transport></trt:StreamSetup>"
                          "<trt:ProfileToken>0</trt:ProfileToken></trt:GetStreamUri>";

// Steps from the response element inwards, each a local name with its namespace.
typedef std::vector<std::pair<const wchar_t*, std::wstring>> TPath;

// Driven by a table: a row posts its request, walks to one element of the answer and checks that
// element. To check a nested element too, the same request stands in a further row with a longer
// path, as with Multicast and its Address.
TEST_F(ONVIFAnswerSchema, EveryAnswerKindCarriesTheElementsItsTypeRequires)
{
    const std::wstring M = MEDIA_NS;
    const std::wstring S = SCHEMA_NS;
    // The path must hold at least one step, because the trace below reads its last one. An empty
    // child list means the children are not checked, not that there must be none; Bounds uses
    // this, having its values in attributes. The listed attributes must be present, but their
    // values are not compared.
    const struct
    {
        const char* m_szRequest;
        TPath m_vPath;
        std::vector<std::wstring> m_vChildren;
        std::vector<const wchar_t*> m_vAttributes;
    } kinds[] = {
        {"<trt:GetVideoEncoderConfigurations/>",
         {{L"GetVideoEncoderConfigurationsResponse", M}, {L"Configurations", M}},
         {L"Name", L"UseCount", L"Encoding", L"Resolution", L"Quality", L"RateControl", L"Multicast",
          L"SessionTimeout"},
         {L"token"}},
        {"<trt:GetVideoEncoderConfigurations/>",
         {{L"GetVideoEncoderConfigurationsResponse", M}, {L"Configurations", M}, {L"Multicast", S}},
         {L"Address", L"Port", L"TTL", L"AutoStart"},
         {}},
        {"<trt:GetVideoEncoderConfigurations/>",
         {{L"GetVideoEncoderConfigurationsResponse", M}, {L"Configurations", M}, {L"Multicast", S}, {L"Address", S}},
         {L"Type", L"IPv4Address"},
         {}},
        {"<trt:GetAudioEncoderConfigurations/>",
         {{L"GetAudioEncoderConfigurationsResponse", M}, {L"Configurations", M}},
         {L"Name", L"UseCount", L"Encoding", L"Bitrate", L"SampleRate", L"Multicast", L"SessionTimeout"},
         {L"token"}},
        {"<trt:GetAudioDecoderConfigurations/>",
         {{L"GetAudioDecoderConfigurationsResponse", M}, {L"Configurations", M}},
         {L"Name", L"UseCount"},
         {L"token"}},
        {"<trt:GetVideoSourceConfigurations/>",
         {{L"GetVideoSourceConfigurationsResponse", M}, {L"Configurations", M}},
         {L"Name", L"UseCount", L"SourceToken", L"Bounds"},
         {L"token"}},
        {"<trt:GetVideoSourceConfigurations/>",
         {{L"GetVideoSourceConfigurationsResponse", M}, {L"Configurations", M}, {L"Bounds", S}},
         {},
         {L"x", L"y", L"width", L"height"}},
        {"<trt:GetAudioSourceConfigurations/>",
         {{L"GetAudioSourceConfigurationsResponse", M}, {L"Configurations", M}},
         {L"Name", L"UseCount", L"SourceToken"},
         {L"token"}},
        {"<trt:GetAudioOutputConfigurations/>",
         {{L"GetAudioOutputConfigurationsResponse", M}, {L"Configurations", M}},
         {L"Name", L"UseCount", L"OutputToken", L"OutputLevel"},
         {L"token"}},
        {STREAM_URI,
         {{L"GetStreamUriResponse", M}, {L"MediaUri", M}},
         {L"Uri", L"InvalidAfterConnect", L"InvalidAfterReboot", L"Timeout"},
         {}},
        {"<trt:GetAudioEncoderConfigurationOptions/>",
         {{L"GetAudioEncoderConfigurationOptionsResponse", M}, {L"Options", M}, {L"Options", S}},
         {L"Encoding", L"BitrateList", L"SampleRateList"},
         {}},
        {"<trt:GetAudioDecoderConfigurationOptions/>",
         {{L"GetAudioDecoderConfigurationOptionsResponse", M}, {L"Options", M}},
         {L"AACDecOptions"},
         {}},
        {"<trt:GetAudioDecoderConfigurationOptions/>",
         {{L"GetAudioDecoderConfigurationOptionsResponse", M}, {L"Options", M}, {L"AACDecOptions", S}},
         {L"Bitrate", L"SampleRateRange"},
         {}},
        {"<trt:GetProfiles/>",
         {{L"GetProfilesResponse", M}, {L"Profiles", M}},
         {L"Name", L"VideoSourceConfiguration", L"AudioSourceConfiguration", L"VideoEncoderConfiguration",
          L"AudioEncoderConfiguration", L"Extension"},
         {L"token", L"fixed"}},
    };
    for (const auto& kind : kinds)
    {
        // Names the request and the last path step in a failure, since several rows share a
        // request. Copying the wide name character by character is enough for these ASCII names.
        SCOPED_TRACE(std::string(kind.m_szRequest) + " " +
                     std::string(kind.m_vPath.back().first, kind.m_vPath.back().first + wcslen(kind.m_vPath.back().first)));
        SAnswer answer = Post(kind.m_szRequest);
        ASSERT_TRUE(answer.m_bXML) << answer.m_sBody;
        // The empty path yields the node that holds the response element, so the first step of a
        // row is the response itself.
        CEasyXMLNode node = answer.Find({});
        // One element is followed per step, so where an answer lists several Configurations a
        // single one is checked. Validity is tested once, after the walk, which relies on a
        // missing step staying invalid through the steps after it.
        for (const auto& step : kind.m_vPath)
            node = node.GetChildByName(std::wstring(step.first), step.second);
        ASSERT_TRUE(node.IsValid()) << answer.m_sBody;
        if (!kind.m_vChildren.empty())
        {
            // The whole lists are compared, so a missing child, an extra one or two in swapped
            // order each fail the row.
            EXPECT_EQ(kind.m_vChildren, ChildNames(node)) << answer.m_sBody;
        }
        for (const wchar_t* attribute : kind.m_vAttributes)
        {
            std::wstring value;
            EXPECT_TRUE(node.GetAttributeValue(attribute, value)) << answer.m_sBody;
        }
    }
}

// The schema's audio encodings are G711, G726 and AAC: the device's codecs are named by them,
// in the encoder configurations and their options and in the decoder options' element.
TEST_F(ONVIFAnswerSchema, AudioEncodingsAreTheSchemasValues)
{
    // Three codecs share the name G711, so the mapping cannot be turned round to find the codec
    // from the encoding.
    const struct
    {
        EMediaCodec m_emcCodec;
        const wchar_t* m_wszEncoding;
    } codecs[] = {
        {EMC_AAC_AUDIO, L"AAC"},
        {EMC_PCMU_AUDIO, L"G711"},
        {EMC_PCMA_AUDIO, L"G711"},
        {EMC_PCM_AUDIO, L"G711"},
    };
    for (const auto& codec : codecs)
    {
        SCOPED_TRACE(static_cast<int>(codec.m_emcCodec));
        // The changed configuration is sent again over the same device connection, replacing the
        // one from the round before. It has to be fed before the three requests, whose answers are
        // expected to show the new codec.
        m_config.m_emcDefaultAudioCodec = codec.m_emcCodec;
        std::string message;
        mu::CreateXMLMessageString(m_config, message);
        ASSERT_TRUE(m_pDevice->Feed(message));
        SAnswer encoders = Post("<trt:GetAudioEncoderConfigurations/>");
        EXPECT_EQ(codec.m_wszEncoding, encoders.Text({{L"GetAudioEncoderConfigurationsResponse", MEDIA_NS},
                                                      {L"Configurations", MEDIA_NS},
                                                      {L"Encoding", SCHEMA_NS}}))
            << encoders.m_sBody;
        SAnswer options = Post("<trt:GetAudioEncoderConfigurationOptions/>");
        // Two nested elements are both called Options, the outer in the media namespace and the
        // inner in the schema's; the namespace tells them apart.
        EXPECT_EQ(codec.m_wszEncoding, options.Text({{L"GetAudioEncoderConfigurationOptionsResponse", MEDIA_NS},
                                                     {L"Options", MEDIA_NS},
                                                     {L"Options", SCHEMA_NS},
                                                     {L"Encoding", SCHEMA_NS}}))
            << options.m_sBody;
        SAnswer decoders = Post("<trt:GetAudioDecoderConfigurationOptions/>");
        // The element's name is itself the value under test, so the first child is taken whatever
        // it is called and its name is read afterwards.
        CEasyXMLNode decoder = decoders.Find({{L"GetAudioDecoderConfigurationOptionsResponse", MEDIA_NS},
                                              {L"Options", MEDIA_NS}})
                                   .GetFirstChild();
        std::wstring local, uri;
        ASSERT_TRUE(decoder.GetName(local, uri)) << decoders.m_sBody;
        // AAC must give AACDecOptions, and the three PCM codecs G711DecOptions.
        EXPECT_EQ(std::wstring(codec.m_wszEncoding) + L"DecOptions", local);
    }
}

} // namespace
