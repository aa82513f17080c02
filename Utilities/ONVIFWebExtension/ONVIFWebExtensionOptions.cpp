#include "ONVIFWebExtension/ONVIFWebExtension.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Connections/HTTPReplyWriters.h"
#include "Connections/WebServerExtContext.h"
#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "Runtime/TextConversions.h"
#include "Wire/MessagingEnumerations.h"

// The allowed values of the media configurations. Every answer comes from the device's
// configuration record alone and is the same for each configuration and profile of the device,
// so the request's tokens are not read. Without the record (the device left) the answer is
// HTTP 400 with an empty body.

namespace
{
// A reply context with the default prefixes and its envelope in document.
SSoapXMLContext NewOptionsReply(IXMLLogger* logger, CEasyXML& document)
{
    SSoapXMLContext reply(nullptr, logger);
    reply.SetDefault(true);
    reply.Create(document);
    return reply;
}

std::wstring Number(int value)
{
    std::wstring text;
    mu::IntToString(value, text);
    return text;
}

// An unprefixed child in the default namespace in force at parent.
CEasyXMLNode Unprefixed(CEasyXMLNode& parent, const wchar_t* name)
{
    return parent.AppendChild(name, nullptr);
}

void UnprefixedText(CEasyXMLNode& parent, const wchar_t* name, const std::wstring& text)
{
    Unprefixed(parent, name).SetTextValue(text);
}

// A Min/Max pair under a new child.
void Range(CEasyXMLNode& parent, const wchar_t* name, int minimum, int maximum)
{
    CEasyXMLNode range = Unprefixed(parent, name);
    UnprefixedText(range, L"Min", Number(minimum));
    UnprefixedText(range, L"Max", Number(maximum));
}

// One child per channel index 0 .. count - 1, the index as text.
void ChannelTokens(CEasyXMLNode& parent, const wchar_t* name, int count)
{
    for (int channel = 0; channel < count; channel++)
        UnprefixedText(parent, name, Number(channel));
}

// The device's audio bitrates in kbit/s: from the minimum to the maximum in steps of 8, at
// most MAX_BITRATE_ITEMS of them.
const size_t MAX_BITRATE_ITEMS = 256;

std::vector<int> AudioBitrateItems(const CCaptureDeviceConfiguration& config)
{
    std::vector<int> items;
    const long long last = config.m_iMaxAudioBitrate / 1000;
    for (long long value = std::max(0, config.m_iMinAudioBitrate / 1000);
         value <= last && items.size() < MAX_BITRATE_ITEMS; value += 8)
        items.push_back(static_cast<int>(value));
    return items;
}

// The device's sample rates in kHz, truncated (the usual three when it lists none).
std::vector<int> AudioSampleRateItems(const CCaptureDeviceConfiguration& config)
{
    std::vector<int> rates;
    config.GetAudioSampleRates(rates);
    for (int& rate : rates)
        rate /= 1000;
    return rates;
}

void Items(CEasyXMLNode& parent, const wchar_t* name, const std::vector<int>& values)
{
    CEasyXMLNode list = Unprefixed(parent, name);
    for (int value : values)
        UnprefixedText(list, L"Items", Number(value));
}

// A media service response and its options element, the schema being the default namespace
// under the options element.
CEasyXMLNode MediaOptions(SSoapXMLContext& reply, const wchar_t* responseName)
{
    CEasyXMLNode response = reply.m_xnBody.AppendChild(reply.m_wstrMediPrefix + responseName, reply.m_wstrMediURI.c_str());
    CEasyXMLNode options = response.AppendChild(reply.m_wstrMediPrefix + L"Options", reply.m_wstrMediURI.c_str());
    options.SetNamespacePrefix(L"", reply.m_wstrSchURI);
    return options;
}

// The response of the service the request came through ("par:" bound to serviceURI) and its
// options element named optionsName.
CEasyXMLNode ServiceOptions(SSoapXMLContext& reply, const wchar_t* responseName, const std::wstring& serviceURI,
                            const std::wstring& optionsName)
{
    std::wstring prefix = reply.m_wstrResponsePrefix;
    CEasyXMLNode response = reply.m_xnBody.AppendChild(prefix + responseName, serviceURI.c_str());
    CEasyXMLNode options = response.AppendChild(prefix + optionsName, serviceURI.c_str());
    if (!prefix.empty() && prefix.back() == L':')
        prefix.pop_back();
    response.SetNamespacePrefix(prefix, serviceURI);
    options.SetNamespacePrefix(L"", reply.m_wstrSchURI);
    return options;
}

bool WriteNoDevice(IWebServerExtContext* context)
{
    static const char TEXT[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    return context->Write(TEXT, static_cast<int>(std::strlen(TEXT)));
}
} // namespace

const wchar_t* CONVIFWebExtension::AudioEncodingName(EMediaCodec codec)
{
    switch (codec)
    {
    case EMC_PCMU_AUDIO:
    case EMC_PCMA_AUDIO:
    case EMC_PCM_AUDIO:
        return L"G711";
    default:
        // RTSP players are offered a device's audio as AAC.
        return L"AAC";
    }
}

const wchar_t* CONVIFWebExtension::VideoEncodingName(EMediaCodec)
{
    return L"H264";
}

bool CONVIFWebExtension::ProcessGetVideoEncoderConfigurationOptionsRequest(IWebServerExtContext* context, int device)
{
    CCaptureDeviceConfiguration config;
    if (!GetDeviceConfig(device, config))
        return WriteNoDevice(context);
    CEasyXML document;
    SSoapXMLContext reply = NewOptionsReply(m_pxlLogger, document);
    CEasyXMLNode options = MediaOptions(reply, L"GetVideoEncoderConfigurationOptionsResponse");
    Range(options, L"QualityRange", 1, 1);
    // H.264 is the one video encoding the server carries, whatever default the device names.
    const std::wstring codec = VideoEncodingName(config.m_emcDefaultVideoCodec);
    {
        CEasyXMLNode codecOptions = Unprefixed(options, codec.c_str());
        for (int index = 0; index < static_cast<int>(config.m_vImageSizes.size()); index++)
        {
            std::wstring name;
            int width = 0, height = 0, frameRate = 0;
            config.GetImageSize(index, name, width, height, frameRate);
            CEasyXMLNode resolution = Unprefixed(codecOptions, L"ResolutionsAvailable");
            UnprefixedText(resolution, L"Width", Number(width));
            UnprefixedText(resolution, L"Height", Number(height));
        }
        Range(codecOptions, L"GovLengthRange", 24, 30);
        Range(codecOptions, L"FrameRateRange", 1, config.m_iMaxVideoFrameRate);
        Range(codecOptions, L"EncodingIntervalRange", 1, config.m_iMaxVideoFrameRate);
        UnprefixedText(codecOptions, L"H264ProfilesSupported", L"Main");
        CEasyXMLNode extension = Unprefixed(options, L"Extension");
        extension.AppendChild(codecOptions);
    }
    return mu::WriteSoapReply(document, context);
}

bool CONVIFWebExtension::ProcessGetVideoSourceConfigurationOptionsRequest(IWebServerExtContext* context, int device,
                                                                         const std::wstring& serviceURI,
                                                                         const std::wstring& optionsName)
{
    CCaptureDeviceConfiguration config;
    if (!GetDeviceConfig(device, config))
        return WriteNoDevice(context);
    int minWidth = 0, minHeight = 0, maxWidth = 0, maxHeight = 0, maxFrameRate = 0;
    if (!config.GetMinImageParameters(minWidth, minHeight) ||
        !config.GetMaxImageParameters(maxWidth, maxHeight, maxFrameRate))
    {
        // No image size listed: the default image size is the only one known.
        minWidth = maxWidth = config.m_isDefaultImageSize.m_iWidth > 0 ? config.m_isDefaultImageSize.m_iWidth : 0;
        minHeight = maxHeight = config.m_isDefaultImageSize.m_iHeight > 0 ? config.m_isDefaultImageSize.m_iHeight : 0;
    }
    CEasyXML document;
    SSoapXMLContext reply = NewOptionsReply(m_pxlLogger, document);
    CEasyXMLNode options =
        ServiceOptions(reply, L"GetVideoSourceConfigurationOptionsResponse", serviceURI, optionsName);
    CEasyXMLNode bounds = Unprefixed(options, L"BoundsRange");
    Range(bounds, L"XRange", 0, 0);
    Range(bounds, L"YRange", 0, 0);
    Range(bounds, L"WidthRange", minWidth, maxWidth);
    Range(bounds, L"HeightRange", minHeight, maxHeight);
    ChannelTokens(options, L"VideoSourceTokensAvailable", config.m_iNumVideoChannels);
    return mu::WriteSoapReply(document, context);
}

bool CONVIFWebExtension::ProcessGetAudioSourceConfigurationOptionsRequest(IWebServerExtContext* context, int device,
                                                                         const std::wstring& serviceURI,
                                                                         const std::wstring& optionsName)
{
    CCaptureDeviceConfiguration config;
    if (!GetDeviceConfig(device, config))
        return WriteNoDevice(context);
    CEasyXML document;
    SSoapXMLContext reply = NewOptionsReply(m_pxlLogger, document);
    CEasyXMLNode options =
        ServiceOptions(reply, L"GetAudioSourceConfigurationOptionsResponse", serviceURI, optionsName);
    ChannelTokens(options, L"InputTokensAvailable", config.m_iNumAudioChannels);
    return mu::WriteSoapReply(document, context);
}

bool CONVIFWebExtension::ProcessGetAudioEncoderConfigurationOptionsRequest(IWebServerExtContext* context, int device)
{
    CCaptureDeviceConfiguration config;
    if (!GetDeviceConfig(device, config))
        return WriteNoDevice(context);
    CEasyXML document;
    SSoapXMLContext reply = NewOptionsReply(m_pxlLogger, document);
    CEasyXMLNode options = MediaOptions(reply, L"GetAudioEncoderConfigurationOptionsResponse");
    CEasyXMLNode codecOptions = Unprefixed(options, L"Options");
    UnprefixedText(codecOptions, L"Encoding", AudioEncodingName(config.m_emcDefaultAudioCodec));
    Items(codecOptions, L"BitrateList", AudioBitrateItems(config));
    Items(codecOptions, L"SampleRateList", AudioSampleRateItems(config));
    return mu::WriteSoapReply(document, context);
}

bool CONVIFWebExtension::ProcessGetAudioDecoderConfigurationOptionsRequest(IWebServerExtContext* context, int device)
{
    CCaptureDeviceConfiguration config;
    if (!GetDeviceConfig(device, config))
        return WriteNoDevice(context);
    CEasyXML document;
    SSoapXMLContext reply = NewOptionsReply(m_pxlLogger, document);
    CEasyXMLNode options = MediaOptions(reply, L"GetAudioDecoderConfigurationOptionsResponse");
    // The element of the encoding: AACDecOptions or G711DecOptions.
    const std::wstring encoding = AudioEncodingName(config.m_emcDefaultAudioCodec);
    {
        const std::wstring name = encoding + L"DecOptions";
        CEasyXMLNode codecOptions = Unprefixed(options, name.c_str());
        Items(codecOptions, L"Bitrate", AudioBitrateItems(config));
        Items(codecOptions, L"SampleRateRange", AudioSampleRateItems(config));
    }
    return mu::WriteSoapReply(document, context);
}

bool CONVIFWebExtension::ProcessGetAudioOutputConfigurationOptionsRequest(IWebServerExtContext* context, int device)
{
    CCaptureDeviceConfiguration config;
    if (!GetDeviceConfig(device, config))
        return WriteNoDevice(context);
    CEasyXML document;
    SSoapXMLContext reply = NewOptionsReply(m_pxlLogger, document);
    CEasyXMLNode options = MediaOptions(reply, L"GetAudioOutputConfigurationOptionsResponse");
    ChannelTokens(options, L"OutputTokensAvailable", config.m_iNumAudioOutChannels);
    Range(options, L"OutputLevelRange", 0, 100);
    return mu::WriteSoapReply(document, context);
}
