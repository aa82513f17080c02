#include "ONVIFWebExtension/ONVIFWebExtension.h"

#include <cstring>
#include <string>

#include "Connections/HTTPReplyWriters.h"
#include "Connections/WebServerExtContext.h"
#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Runtime/TextConversions.h"
#include "Wire/CaptureDeviceCommand.h"

// The device IO service: the device's relay outputs and digital inputs (its output and input
// ports) and its video sources, audio sources and audio outputs (its media channels), each
// listed with its index as token, and the switching of a relay output as a "Set Port Value"
// command. The records are copies taken from the hub.

namespace
{
// Named apart from the other service files' helpers, which may share a unity batch.
namespace dio
{
std::wstring Decimal(int value)
{
    std::wstring text;
    mu::IntToString(value, text);
    return text;
}

SSoapXMLContext NewReply(IXMLLogger* logger, CEasyXML& document)
{
    SSoapXMLContext reply(nullptr, logger);
    reply.SetDefault(true);
    reply.Create(document);
    return reply;
}

// The response element in the namespace of the service the request came through, with the
// response prefix declared on it.
CEasyXMLNode ServiceResponse(SSoapXMLContext& reply, const wchar_t* name, const std::wstring& serviceURI)
{
    std::wstring prefix = reply.m_wstrResponsePrefix;
    CEasyXMLNode element = reply.m_xnBody.AppendChild(prefix + name, serviceURI.c_str());
    if (!prefix.empty() && prefix.back() == L':')
        prefix.pop_back();
    element.SetNamespacePrefix(prefix, serviceURI);
    return element;
}

// A list entry in the service's namespace with its index as token; with schemaDefault its
// unprefixed descendants lie in the schema namespace.
CEasyXMLNode ServiceEntry(const SSoapXMLContext& reply, CEasyXMLNode& response, const wchar_t* name,
                          const std::wstring& serviceURI, int index, bool schemaDefault)
{
    CEasyXMLNode entry = response.AppendChild(reply.m_wstrResponsePrefix + name, serviceURI.c_str());
    if (schemaDefault)
        entry.SetNamespacePrefix(L"", reply.m_wstrSchURI);
    entry.SetAttributeValue(L"token", nullptr, Decimal(index));
    return entry;
}

CEasyXMLNode SchemaElement(const SSoapXMLContext& reply, CEasyXMLNode& parent, const wchar_t* name)
{
    return parent.AppendChild(reply.m_wstrSchPrefix + name, reply.m_wstrSchURI.c_str());
}

// The answer for a device whose records the hub no longer has: the client gets HTTP 400 with
// an empty body; the handler reports that no answer of its own went out.
bool RefuseMissingDevice(IWebServerExtContext* context)
{
    static const char TEXT[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    context->Write(TEXT, static_cast<int>(std::strlen(TEXT)));
    return false;
}

bool CopyConfig(CONVIFWebExtension& front, int device, CCaptureDeviceConfiguration& config)
{
    CStickyScope hubScope;
    CMessagingProtocolManagement* hub = front.GetMessagingProtocol<CMessagingProtocolManagement>(hubScope);
    return hub && CONVIFWebExtension::ReadDeviceConfig(hub, device, config);
}

bool CopyStatus(CONVIFWebExtension& front, int device, CCaptureDeviceStatus& status)
{
    CStickyScope hubScope;
    CMessagingProtocolManagement* hub = front.GetMessagingProtocol<CMessagingProtocolManagement>(hubScope);
    return hub && hub->GetDeviceStatus(device, status);
}

// A parameter of the request: the child of the operation element in the operation's
// namespace; empty when it is missing.
std::wstring Parameter(const SSoapXMLContext& request, const wchar_t* name)
{
    std::wstring text;
    CEasyXMLNode child = request.m_xnRequest.GetChildByName(std::wstring(name), request.m_wstrOperationNS);
    if (child.IsValid())
        child.GetTextValue(text);
    return text;
}
} // namespace dio
} // namespace

bool CONVIFWebExtension::ProcessGetRelayOutputsRequest(IWebServerExtContext* context, int device,
                                                       const std::wstring& serviceURI)
{
    CCaptureDeviceConfiguration config;
    if (!dio::CopyConfig(*this, device, config))
        return dio::RefuseMissingDevice(context);
    CEasyXML document;
    SSoapXMLContext reply = dio::NewReply(m_pxlLogger, document);
    CEasyXMLNode response = dio::ServiceResponse(reply, L"GetRelayOutputsResponse", serviceURI);
    for (size_t port = 0; port < config.m_vOutputPorts.size(); ++port)
    {
        const int index = static_cast<int>(port);
        CEasyXMLNode relay = dio::ServiceEntry(reply, response, L"RelayOutputs", serviceURI, index, false);
        int defaultValue = -1;
        int pulseMilliseconds = 0;
        if (!config.GetDefaultOutputPortValue(index, defaultValue))
            defaultValue = -1;
        if (!config.GetOutputPortPulseTime(index, pulseMilliseconds))
            pulseMilliseconds = 0;
        CEasyXMLNode properties = dio::SchemaElement(reply, relay, L"Properties");
        dio::SchemaElement(reply, properties, L"Mode").SetTextValue(pulseMilliseconds > 0 ? L"Monostable" : L"Bistable");
        if (pulseMilliseconds > 0)
            dio::SchemaElement(reply, properties, L"DelayTime").SetTextValue(L"PT" + dio::Decimal(pulseMilliseconds / 1000) + L"S");
        dio::SchemaElement(reply, properties, L"IdleState").SetTextValue(defaultValue == 0 ? L"closed" : L"open");
    }
    return mu::WriteSoapReply(document, context);
}

bool CONVIFWebExtension::ProcessSetRelayOutputState(IWebServerExtContext* context, int device,
                                                    const SSoapXMLContext& request, const std::wstring& serviceURI)
{
    CEasyXML document;
    SSoapXMLContext reply = dio::NewReply(m_pxlLogger, document);
    dio::ServiceResponse(reply, L"SetRelayOutputStateResponse", serviceURI);

    SCaptureDeviceCommand command;
    command.m_ectType = SCaptureDeviceCommand::CT_SET_PORT_VALUE;
    command.m_iDeviceID = device;
    command.m_iIndex = mu::StringToInt(dio::Parameter(request, L"RelayOutputToken"));
    command.m_iValue = dio::Parameter(request, L"LogicalState") == L"active" ? 1 : 0;
    // The hub routes the command and logs a device that is away; the answer does not wait.
    SendCommandToDevice(command, true);
    return mu::WriteSoapReply(document, context);
}

bool CONVIFWebExtension::ProcessGetDigitalInputsRequest(IWebServerExtContext* context, int device)
{
    CCaptureDeviceConfiguration config;
    if (!dio::CopyConfig(*this, device, config))
        return dio::RefuseMissingDevice(context);
    CEasyXML document;
    SSoapXMLContext reply = dio::NewReply(m_pxlLogger, document);
    // Always in the device IO namespace, whichever service was named.
    CEasyXMLNode response =
        reply.m_xnBody.AppendChild(reply.m_wstrDioPrefix + L"GetDigitalInputsResponse", reply.m_wstrDioURI.c_str());
    for (size_t port = 0; port < config.m_vInputPorts.size(); ++port)
    {
        CEasyXMLNode input = response.AppendChild(reply.m_wstrDioPrefix + L"DigitalInputs", reply.m_wstrDioURI.c_str());
        input.SetAttributeValue(L"token", nullptr, dio::Decimal(static_cast<int>(port)));
    }
    return mu::WriteSoapReply(document, context);
}

bool CONVIFWebExtension::ProcessGetVideoSourcesRequest(IWebServerExtContext* context, int device,
                                                       const std::wstring& serviceURI)
{
    CCaptureDeviceStatus status;
    if (!dio::CopyStatus(*this, device, status))
        return dio::RefuseMissingDevice(context);
    CEasyXML document;
    SSoapXMLContext reply = dio::NewReply(m_pxlLogger, document);
    CEasyXMLNode response = dio::ServiceResponse(reply, L"GetVideoSourcesResponse", serviceURI);
    for (size_t channel = 0; channel < status.m_vVideoChannels.size(); ++channel)
    {
        const int index = static_cast<int>(channel);
        CEasyXMLNode source = dio::ServiceEntry(reply, response, L"VideoSources", serviceURI, index, true);
        std::wstring name;
        if (status.GetVideoChannelName(index, name) && !name.empty())
            source.AppendChild(L"Name", nullptr).SetTextValue(name);
        const int frameRate = status.GetVideoFrameRate(index, EMSD_BROADCAST);
        if (frameRate != 0)
            dio::SchemaElement(reply, source, L"Framerate").SetTextValue(dio::Decimal(frameRate));
        int width = 0;
        int height = 0;
        if (status.GetVideoImageSize(index, EMSD_BROADCAST, width, height))
        {
            CEasyXMLNode resolution = dio::SchemaElement(reply, source, L"Resolution");
            dio::SchemaElement(reply, resolution, L"Width").SetTextValue(dio::Decimal(width));
            dio::SchemaElement(reply, resolution, L"Height").SetTextValue(dio::Decimal(height));
        }
    }
    return mu::WriteSoapReply(document, context);
}

bool CONVIFWebExtension::ProcessGetAudioSourcesRequest(IWebServerExtContext* context, int device,
                                                       const std::wstring& serviceURI)
{
    CCaptureDeviceStatus status;
    if (!dio::CopyStatus(*this, device, status))
        return dio::RefuseMissingDevice(context);
    CEasyXML document;
    SSoapXMLContext reply = dio::NewReply(m_pxlLogger, document);
    CEasyXMLNode response = dio::ServiceResponse(reply, L"GetAudioSourcesResponse", serviceURI);
    for (size_t channel = 0; channel < status.m_vAudioChannels.size(); ++channel)
    {
        const int index = static_cast<int>(channel);
        CEasyXMLNode source = dio::ServiceEntry(reply, response, L"AudioSources", serviceURI, index, true);
        dio::SchemaElement(reply, source, L"Channels").SetTextValue(dio::Decimal(status.GetNumberOfAudioSubChannels(index)));
    }
    return mu::WriteSoapReply(document, context);
}

bool CONVIFWebExtension::ProcessGetAudioOutputsRequest(IWebServerExtContext* context, int device,
                                                       const std::wstring& serviceURI)
{
    CCaptureDeviceStatus status;
    if (!dio::CopyStatus(*this, device, status))
        return dio::RefuseMissingDevice(context);
    CEasyXML document;
    SSoapXMLContext reply = dio::NewReply(m_pxlLogger, document);
    CEasyXMLNode response = dio::ServiceResponse(reply, L"GetAudioOutputsResponse", serviceURI);
    for (size_t channel = 0; channel < status.m_vAudioOutChannels.size(); ++channel)
        dio::ServiceEntry(reply, response, L"AudioOutputs", serviceURI, static_cast<int>(channel), true);
    return mu::WriteSoapReply(document, context);
}
