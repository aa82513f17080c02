/*
 * Stands up a hub with the ONVIF front and turns a SOAP exchange into one call. SetUp wires the
 * front to the hub, then feeds it the configuration and status of device 7 as XML messages, as if
 * they came over the wire. Post wraps a body in an envelope, hands it to the front with the shared
 * m_context, and reads what was written there into an SAnswer, whose lookups go by namespace and
 * not by prefix. TearDown undoes this in reverse and drops the front last.
 */
#pragma once

// A hub with the ONVIF front registered and device 7 connected through a VUZ connection: two
// cameras (the first named "Front", 640x480 at 25 frames/s and 512 kbit/s, with the microphone
// attached; the second unnamed, 320x240), one unnamed microphone at 44.1 kHz and 32 kbit/s and
// one speaker. Answers are read back as XML.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "ONVIFWebExtension/ONVIFWebExtension.h"
#include "Registry/AccessPermissionTables.h"
#include "Support/ConnectionContextSupport.h"
#include "Support/HubTestSupport.h"
#include "Utilities/ONVIFWebExtension/OnvifContextDouble.h"
#include "Wire/XMLMessageEnvelope.h"

namespace onviftest
{

const std::wstring ENV_NS = L"http://www.w3.org/2003/05/soap-envelope";
const std::wstring MEDIA_NS = L"http://www.onvif.org/ver10/media/wsdl";
const std::wstring DEVICEIO_NS = L"http://www.onvif.org/ver10/deviceIO/wsdl";
const std::wstring SCHEMA_NS = L"http://www.onvif.org/ver10/schema";
const std::wstring ERROR_NS = L"http://www.onvif.org/ver10/error";

// An HTTP answer: its status line, and its body read as XML.
struct SAnswer
{
    // Expects the whole answer in one string. Without a blank line after the headers the body
    // stays empty and m_bXML stays false, which a test has to check before it trusts a lookup.
    explicit SAnswer(const std::string& text)
    {
        m_sStatus = text.substr(0, text.find("\r\n"));
        size_t body = text.find("\r\n\r\n");
        m_sBody = body == std::string::npos ? std::string() : text.substr(body + 4);
        // An empty body is never handed to the parser, so an answer of headers alone counts as no
        // XML.
        m_bXML = !m_sBody.empty() && m_document.LoadFromText(m_sBody.data(), int(m_sBody.size())).IsValid();
    }

    // The first element below the SOAP body at the path of local names, each in its namespace.
    CEasyXMLNode Find(std::initializer_list<std::pair<const wchar_t*, std::wstring>> path) const
    {
        // The walk starts at the root whatever its name is, but Body has to be in the SOAP 1.2
        // namespace. No step is checked on the way, so the caller learns of a missing element from
        // the validity of the node it gets.
        CEasyXMLNode node = m_document.GetRoot().GetChildByName(std::wstring(L"Body"), ENV_NS);
        for (const auto& step : path)
            node = node.GetChildByName(std::wstring(step.first), step.second);
        return node;
    }

    std::wstring Text(std::initializer_list<std::pair<const wchar_t*, std::wstring>> path) const
    {
        // Only the text comes back, so a test that must tell a missing element from an empty one
        // has to use Find.
        std::wstring text;
        Find(path).GetTextValue(text);
        return text;
    }

    std::string m_sStatus;
    std::string m_sBody;
    bool m_bXML = false;
    CEasyXML m_document;
};

inline std::wstring ChildText(CEasyXMLNode node, const wchar_t* name, const std::wstring& ns = SCHEMA_NS)
{
    std::wstring text;
    node.GetChildByName(std::wstring(name), ns).GetTextValue(text);
    return text;
}

inline std::wstring Attribute(CEasyXMLNode node, const wchar_t* name)
{
    std::wstring text;
    node.GetAttributeValue(name, text);
    return text;
}

// The children of node with that local name and namespace.
inline std::vector<CEasyXMLNode> Children(CEasyXMLNode node, const wchar_t* name, const std::wstring& ns)
{
    std::vector<CEasyXMLNode> found;
    // Looks at direct children only and keeps document order, so a test can index the result, for
    // example to compare the first and second profile.
    for (CEasyXMLNode child = node.GetFirstChild(); child.IsValid(); child = child.GetNextSibling())
    {
        std::wstring local, uri;
        if (child.GetName(local, uri) && local == name && uri == ns)
            found.push_back(child);
    }
    return found;
}

// Bodies may use the prefixes trt and tt without declaring them. The body is pasted in unescaped,
// so it has to be well-formed XML itself.
inline std::string Envelope(const std::string& body)
{
    return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\""
           " xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\" xmlns:tt=\"http://www.onvif.org/ver10/schema\">"
           "<s:Header/><s:Body>" +
           body + "</s:Body></s:Envelope>";
}

typedef CCaptureDeviceStatus::SVideoChannelStatus SVideoStatus;
typedef CCaptureDeviceStatus::SAudioChannelStatus SAudioStatus;

// Gives every encoder of the channel the same values, so a test need not care which one the front
// reads. The bitrate is in bit/s, and attachedAudio is the index of an audio channel, with -1 for
// none.
inline SVideoStatus VideoStatus(const wchar_t* name, int width, int height, int frameRate, int bitrate,
                                int attachedAudio = -1)
{
    SVideoStatus channel;
    channel.m_wsName = name;
    for (SVideoStatus::SVideoEncoderParams& encoder : channel.m_Encoders)
    {
        encoder.m_iWidth = width;
        encoder.m_iHeight = height;
        encoder.m_iFrameRate = frameRate;
        encoder.m_iBitrate = bitrate;
    }
    channel.m_iAttachedAudioChannel = attachedAudio;
    return channel;
}

inline SAudioStatus AudioStatus(const wchar_t* name, int sampleRate, int bitrate)
{
    SAudioStatus channel;
    channel.m_wsName = name;
    channel.m_iSampleRate = sampleRate;
    channel.m_iBitrate = bitrate;
    return channel;
}

class COnvifMediaTest : public hubtest::CHubTest
{
protected:
    COnvifMediaTest() : CHubTest(IBaseLogger::SEV_STATUS) {}

    void SetUp() override
    {
        // The base has to come first, as it provides the hub that everything below is attached to.
        CHubTest::SetUp();
        m_pFront = new AutoDeleteThreadObjectImpl<CONVIFWebExtension>();
        // The fixture's own reference, which keeps m_pFront usable until the Release at the end of
        // TearDown, whatever the hub does with its handler.
        m_pFront->AddRef();
        m_pFront->SetXMLLogger(&m_logger);
        m_pFront->SetNetworkProvider(&m_provider);
        m_pFront->SetMessagingProtocol(m_pHub);
        m_pHub->RegisterMonitorHandler(m_pFront);
        CAccessPermissionTables* tables = m_pHub->GetAccessPermissionTables();
        // Callers without credentials are unlisted users: they get the public levels below.
        tables->AllowUnlistedUsers(true);
        // The count is set before the entries it makes room for. Device 8 gets its level as well,
        // although only device 7 is connected here.
        tables->SetNumDefaultDeviceAccessPermissionEntries(2);
        tables->SetDefaultDeviceAccessPermissionEntry(0, 7, EDAL_LEVEL_ADMINISTRATIVE);
        tables->SetDefaultDeviceAccessPermissionEntry(1, 8, EDAL_LEVEL_ADMINISTRATIVE);

        m_config.m_iDeviceID = 7;
        m_config.m_wsHardwareID = L"ABC";
        // The three channel counts have to agree with the sizes of the status vectors filled
        // below: two cameras, one microphone, one speaker.
        m_config.m_iNumVideoChannels = 2;
        m_config.m_iNumAudioChannels = 1;
        m_config.m_iNumAudioOutChannels = 1;
        m_config.m_vImageSizes = {CCaptureDeviceConfiguration::SImageSize(L"VGA", 640, 480, 25),
                                  CCaptureDeviceConfiguration::SImageSize(L"QVGA", 320, 240, 30)};
        m_config.m_iMaxVideoFrameRate = 30;
        m_config.m_iMaxVideoBitrate = 2000000;
        m_config.m_iMinAudioBitrate = 16000;
        m_config.m_iMaxAudioBitrate = 64000;
        m_config.m_viAudioSampleRates = {8000, 16000, 44100};
        m_config.m_emcDefaultVideoCodec = EMC_H264_VIDEO;
        m_config.m_emcDefaultAudioCodec = EMC_AAC_AUDIO;
        m_status.m_iDeviceID = 7;
        m_status.m_vVideoChannels = {VideoStatus(L"Front", 640, 480, 25, 512000, 0),
                                     VideoStatus(L"", 320, 240, 10, 128000)};
        m_status.m_vAudioChannels = {AudioStatus(L"", 44100, 32000)};
        m_status.m_vAudioOutChannels = {AudioStatus(L"", 8000, 64000)};
        m_pDevice = Connect(m_config, &m_status);
    }

    void TearDown() override
    {
        // Device connections go first because they were built on the hub. The front then lets go
        // of its resources while the hub still exists, and its last reference is dropped only
        // after the hub is torn down.
        m_pDevice.reset();
        m_pOther.reset();
        m_pFront->ReleaseResources();
        CHubTest::TearDown();
        m_pFront->Release();
    }

    // A device connection that has sent the configuration and, when given, the status.
    std::unique_ptr<contexttest::CContextHarness> Connect(CCaptureDeviceConfiguration& config,
                                                         CCaptureDeviceStatus* status)
    {
        std::unique_ptr<contexttest::CContextHarness> device(new contexttest::CContextHarness(m_pHub, &m_logger));
        std::string message;
        mu::CreateXMLMessageString(config, message);
        EXPECT_TRUE(device->Feed(message));
        if (status)
            SendStatus(*device, *status);
        // The hub should know the device once its configuration has been fed. Connect reports a
        // failure here but still returns the connection.
        EXPECT_TRUE(m_pHub->HasDevice(config.m_iDeviceID));
        return device;
    }

    void SendStatus(contexttest::CContextHarness& device, CCaptureDeviceStatus& status)
    {
        std::string message;
        mu::CreateXMLMessageString(status, message);
        EXPECT_TRUE(device.Feed(message));
    }

    // The expectation covers only that the front took the request; errors show in the answer's
    // status line and body. Take empties the context, so the next Post starts with nothing left
    // over.
    SAnswer Post(const std::string& body, int device = 7)
    {
        std::string url = "/onvif/device_" + std::to_string(device);
        std::string envelope = Envelope(body);
        EXPECT_TRUE(m_pFront->Post(&m_context, url.c_str(), envelope.data(), int(envelope.size())));
        return SAnswer(m_context.Take());
    }

    CONVIFWebExtension* m_pFront = nullptr;
    CCaptureDeviceConfiguration m_config;
    CCaptureDeviceStatus m_status;
    std::unique_ptr<contexttest::CContextHarness> m_pDevice;
    std::unique_ptr<contexttest::CContextHarness> m_pOther;
    // Shared by all posts of a test, so a Host or Authorization value set on it stays in force
    // until it is changed.
    COnvifContextDouble m_context;
};

} // namespace onviftest
