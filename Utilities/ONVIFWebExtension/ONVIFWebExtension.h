#pragma once

// The ONVIF front: every connected device with a hardware identifier is an ONVIF device at
// "/onvif/device_<id>" on the messaging port. One object, created by the program entry as
// AutoDeleteThreadObjectImpl<CONVIFWebExtension>; it is at the same time
// - the web extension that answers SOAP 1.2 requests POSTed to a device path,
// - an in-process monitor (local monitor identifier 4) that registers devices as their
//   configurations arrive and forgets them when they disconnect; it holds a reference on the
//   hub from SetMessagingProtocol until ReleaseResources,
// - the WS-Discovery responder and announcer on 239.255.255.250:3702 between Start and Stop.
//
// Definitions are split by concern: ONVIFWebExtension.cpp (entry points, dispatcher, generic
// replies, device registry), ONVIFWebExtensionDevice.cpp (device management service) and
// ONVIFWebExtensionDiscovery.cpp (WS-Discovery); ONVIFWebExtensionPtz.cpp (PTZ service);
// ONVIFWebExtensionDeviceIO.cpp (device IO service).
//
// Threads: requests come on the connection threads, datagrams on the input threads, device
// registrations from the hub's fan-out. The registry and the message counter are guarded by
// m_meRegistry, held only while they are read or changed, never while writing or sending.

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Connections/WebServerExtension.h"
#include "Network/ConnectionInterfaces.h"
#include "ONVIFWebExtension/DevIDtoUUID.h"
#include "ONVIFWebExtension/DiscoveryAnswerBudget.h"
#include "ONVIFWebExtension/DeviceMediaConfigurations.h"
#include "ONVIFWebExtension/SendTextPacketTask.h"
#include "ONVIFWebExtension/SoapXMLContext.h"
#include "ONVIFWebExtension/WsseNonceMemory.h"
#include "Registry/MonitorBehaviorBase.h"
#include "Runtime/LoggerInterfaces.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/MutualExclusion.h"

class CCaptureDeviceConfiguration;
class CCaptureDeviceStatus;
class CEasyXML;
class CEasyXMLNode;
class CMessagingProtocolManagement;
enum EMediaCodec : int;
class ICaptureDeviceHandler;
class IWebServerExtContext;

class CONVIFWebExtension : public IWebServerExtension, public CMonitorBehaviorBase, private IPacketParser
{
public:
    // The path prefix of every device endpoint.
    static const char URL_PREFIX[];
    // Discovery group and port.
    static const char DISCOVERY_ADDRESS[];
    static const int DISCOVERY_PORT = 3702;
    // Port written into device URLs when the request's host carries none.
    static const int MESSAGING_PORT = 12654;
    // Channels of one kind a device is served with at most, whatever count it reports.
    static constexpr int MAX_CHANNELS = 64;

    CONVIFWebExtension();

    CONVIFWebExtension(const CONVIFWebExtension&) = delete;
    CONVIFWebExtension& operator=(const CONVIFWebExtension&) = delete;

    // Not counted: the process's provider; set before Start.
    void SetNetworkProvider(INetworkConnectionsProvider* pncpProvider) { m_pncpProvider = pncpProvider; }
    // Counted; null logs nothing.
    void SetXMLLogger(IXMLLogger* pxlLogger);

    // Opens the discovery listener and its multicast sender; false when discovery stays off
    // (HTTP requests are served either way).
    bool Start();
    // Closes them; may be called more than once.
    void Stop();
    // The discovery answers scheduled and not yet sent or dropped.
    int GetWaitingAnswers() const { return m_spWaitingAnswers->load(); }

    // ---- IWebServerExtension ----
    bool Get(IWebServerExtContext* context, const char* url, bool withBody) override;
    bool Post(IWebServerExtContext* context, const char* url, const void* body, int length) override;
    bool AcceptLargePostContent(IWebServerExtContext*, const char*, int) override { return false; }
    void ReleasePrivateData(void*) override {}
    void ContinueWriteReliableBuffer(IWebServerExtContext*) override {}

    // ---- Monitor handler ----
    void AcceptLocalDevice(ICaptureDeviceHandler* handler) override;
    void AcceptCaptureDeviceConfiguration(const CCaptureDeviceConfiguration& config) override;
    void AcceptCaptureDeviceStatus(const CCaptureDeviceStatus&) override {}
    void HandleDeviceDisconnection(int device) override;

    // ---- Requests ----
    // Reads the SOAP envelope, finds the caller's access level and calls the operation's
    // handler; false only when the answer could not be written. The target is the request's
    // URL, which an HTTP Digest answer must name (null: the device's path).
    bool ProcessWebRequest(IWebServerExtContext* context, int device, CEasyXML& request,
                           const char* target = nullptr);
    // Answers an operation the dispatcher does not know: HTTP 500 with the ONVIF
    // unsupported-action fault.
    bool SendUnsupportedActionResponse(IWebServerExtContext* context, const SSoapXMLContext& request);
    // A fault: code Sender (HTTP 400) or, with receiver set, Receiver (HTTP 500); the subcode
    // value is subcodePrefix + subcode, the prefix declared for subcodeNamespace.
    bool SendErrorResponse(IWebServerExtContext* context, SSoapXMLContext& reply, const std::wstring& subcode,
                           const std::wstring& subcodePrefix, const std::wstring& subcodeNamespace,
                           const wchar_t* reason, bool receiver = false);
    // The fault for a WS-Security token that failed (HTTP 400, wsse:FailedAuthentication).
    bool SendAuthenticationErrorResponse(IWebServerExtContext* context);
    // HTTP 401 with a Digest challenge for the request's host, for a caller without credentials
    // or whose HTTP credentials failed; the body is the ter:NotAuthorized fault.
    bool SendAuthenticationChallenge(IWebServerExtContext* context);
    // The fault for a caller whose credentials are fine but whose level is too low for the
    // operation (HTTP 400, ter:NotAuthorized).
    bool SendNotAuthorizedResponse(IWebServerExtContext* context);
    // The sender fault for a body that is not XML (wellFormed false) or not a SOAP 1.2
    // envelope (HTTP 400).
    bool SendNotSoapResponse(IWebServerExtContext* context, bool wellFormed);

    // ---- Device registry ----
    // Registers the device (when it has a hardware identifier) and announces it.
    void AddDevice(const CCaptureDeviceConfiguration& config);
    // The endpoint UUID of a registered device.
    bool FindDeviceUUID(int device, std::wstring& uuid) const;
    int GetNumRegisteredDevices() const;
    // "urn:uuid:" and the name-based (SHA-1, version 5) UUID of "<device>/<hardware ID>" in the
    // front's namespace 6f1c2a4e-9b0d-4c3e-8a57-2d9e4b1f0c73: distinct for every device, the
    // same after a restart.
    static void MakeEndpointUUID(int device, const std::wstring& hardwareID, std::wstring& uuid);
    // "uuid:" and a fresh time-based UUID on the node bytes.
    void CreateMessageUUID(std::wstring& id);
    // The address of the first ethernet interface with an address.
    bool GetLocalAddress(std::wstring& address);
    // "http://" host [":12654" when the host has no colon] "/onvif/device_" device.
    static void CreateDeviceURL(int device, const std::wstring& host, std::wstring& url);
    static void CreateDeviceURL(int device, const std::string& host, std::wstring& url);
    // The device number of an endpoint path (strtol rules); false for a foreign path.
    static bool ParseDeviceURL(const char* url, int& device);

    // ---- Device management service ----
    bool ProcessGetDeviceInformationRequest(IWebServerExtContext* context, int device);
    bool ProcessGetDeviceCapsRequest(IWebServerExtContext* context, int device, const SSoapXMLContext& request);
    bool ProcessGetServicesRequest(IWebServerExtContext* context, int device, const SSoapXMLContext& request);
    bool ProcessGetDeviceServiceCapsRequest(IWebServerExtContext* context, int device);
    bool ProcessGetMediaServiceCapsRequest(IWebServerExtContext* context, int device);
    bool ProcessGetIOServiceCapsRequest(IWebServerExtContext* context, int device);
    bool ProcessGetPTZServiceCapsRequest(IWebServerExtContext* context, int device);
    bool ProcessGetScopesRequest(IWebServerExtContext* context, int device);
    bool ProcessGetHostnameRequest(IWebServerExtContext* context);
    bool ProcessGetDNSRequest(IWebServerExtContext* context, int device);
    bool ProcessGetNetworkInterfacesRequest(IWebServerExtContext* context, int device);
    bool ProcessGetDiscoveryModeRequest(IWebServerExtContext* context);
    bool ProcessGetSystemDateAndTimeRequest(IWebServerExtContext* context);

    // Writers shared by GetServices and GetServiceCapabilities.
    void AddDevMgmtServiceCaps(const SSoapXMLContext& context, int device, CEasyXMLNode& parent);
    void AddMediaServiceCaps(const SSoapXMLContext& context, CEasyXMLNode& parent);
    void AddIOServiceCaps(const SSoapXMLContext& context, int device, CEasyXMLNode& parent);
    void AddPtzServiceCaps(const SSoapXMLContext& context, CEasyXMLNode parent);
    static void AddCommonNetworkCaps(CEasyXMLNode& node);
    static void AddCommonSystemCaps(CEasyXMLNode& node);
    static void AddCommonSecurityCaps(CEasyXMLNode& node);
    static void AddCommonSystemCapElements(CEasyXMLNode& node);
    static void AddCommonSecurityCapElements(CEasyXMLNode& node);
    static void AddVersion(const SSoapXMLContext& context, CEasyXMLNode& service);

    // ---- PTZ service ----
    // A PTZ engine's index in the configuration's engine list is its node token and its
    // configuration token; a profile leads to the engine of its video source's camera. Moves,
    // presets, the home position and auxiliary commands become device commands sent with
    // acknowledgement wanted; no handler waits for the device. A device, profile or token that
    // names nothing answers the empty response element.
    bool ProcessGetPTZNodesRequest(IWebServerExtContext* context, int device);
    bool ProcessGetPTZNodeRequest(IWebServerExtContext* context, int device, const SSoapXMLContext& request);
    bool ProcessGetPTZConfigurationsRequest(IWebServerExtContext* context, int device);
    bool ProcessGetPTZConfigurationRequest(IWebServerExtContext* context, int device, const SSoapXMLContext& request);
    bool ProcessGetPTZConfigurationOptionsRequest(IWebServerExtContext* context, int device,
                                                  const SSoapXMLContext& request);
    bool ProcessGetPTZCompatibleConfigurationsRequest(IWebServerExtContext* context, int device,
                                                      const SSoapXMLContext& request);
    // A pan-tilt velocity becomes "Move Camera" and a zoom velocity "Zoom Camera", each for two
    // seconds. A velocity that is not a finite number is refused with the invalid-argument
    // fault and sends nothing.
    bool ProcessContinuousMoveRequest(IWebServerExtContext* context, int device, const SSoapXMLContext& request);
    bool ProcessGoToHomePositionRequest(IWebServerExtContext* context, int device, const SSoapXMLContext& request);
    bool ProcessSetHomePositionRequest(IWebServerExtContext* context, int device, const SSoapXMLContext& request);
    bool ProcessGetPTZPresetsRequest(IWebServerExtContext* context, int device, const SSoapXMLContext& request);
    bool ProcessSetPTZPresetRequest(IWebServerExtContext* context, int device, const SSoapXMLContext& request);
    bool ProcessGoToPresetRequest(IWebServerExtContext* context, int device, const SSoapXMLContext& request);
    bool ProcessSendPTZAuxiliaryCommandRequest(IWebServerExtContext* context, int device,
                                               const SSoapXMLContext& request);
    // Writers of one node and one PTZ configuration.
    void AddPtzNode(const SSoapXMLContext& context, CEasyXMLNode parent, int engine,
                    const CCaptureDeviceConfiguration& config, const CCaptureDeviceStatus& status);
    void AddPtzConfiguration(const SSoapXMLContext& context, CEasyXMLNode parent, int engine,
                             const CCaptureDeviceStatus& status);
    // Fills a PTZ configuration element whose default namespace is the schema's (in a PTZ
    // answer or a profile).
    void AddPtzConfigurationParameters(CEasyXMLNode configuration, int engine, const CCaptureDeviceStatus& status);
    // The receiver fault ter:ActionNotSupported / ter:PTZNotSupported (HTTP 500).
    bool SendPtzNotSupportedResponse(IWebServerExtContext* context);
    // The device speed (0..100) and direction (degrees, 0 up, 90 right) of a pan-tilt velocity.
    // Within -1..1 on both axes the velocity is normalised: its magnitude scaled to 0..100,
    // rounded, at least 1 when it is not zero. Beyond, it is in device units already: the
    // magnitude truncated, at most 100. False for a value that is not a finite number.
    static bool PanTiltVelocityToMove(double x, double y, int& angle, int& speed);

    // ---- Device IO service ----
    // Lists of the device's relay outputs and digital inputs (its ports) and of its video
    // sources, audio sources and audio outputs (its channels), the list index being the token.
    // The namespace is the one of the service the request came through; the answer's response
    // and list elements are in it. A device whose record the hub no longer has gets HTTP 400
    // with an empty body and the handler returns false.
    bool ProcessGetRelayOutputsRequest(IWebServerExtContext* context, int device, const std::wstring& serviceURI);
    // Sends "Set Port Value" for the relay (token read as a decimal number, 0 when it is none)
    // with value 1 for "active" and 0 for anything else, and answers without waiting.
    bool ProcessSetRelayOutputState(IWebServerExtContext* context, int device, const SSoapXMLContext& request,
                                    const std::wstring& serviceURI);
    // Always answered in the device IO namespace.
    bool ProcessGetDigitalInputsRequest(IWebServerExtContext* context, int device);
    bool ProcessGetVideoSourcesRequest(IWebServerExtContext* context, int device, const std::wstring& serviceURI);
    bool ProcessGetAudioSourcesRequest(IWebServerExtContext* context, int device, const std::wstring& serviceURI);
    bool ProcessGetAudioOutputsRequest(IWebServerExtContext* context, int device, const std::wstring& serviceURI);

    // ---- WS-Discovery ----
    // What one registered device shows the asker of a probe or resolve.
    struct SDiscoveryMatch;
    // Multicasts a Hello or a Bye for one device.
    void SendHello(const CCaptureDeviceConfiguration& config, const std::wstring& uuid);
    void SendBye(int device, const std::wstring& uuid);
    // Builds the ProbeMatches answer and schedules its sending to the prober.
    void AnswerProbe(const SSoapXMLContext& probe, unsigned int types, const char* address, int port);
    // Answers a Resolve naming the endpoint of a registered device the asker may see.
    void AnswerResolve(const SSoapXMLContext& resolve, const char* address, int port);

    // ---- Media configuration model ----
    // Holds the media model locked: GetDeviceMediaConfigurations and the sets it returns are
    // used only while one lives. Nothing is written to a connection and no device command is
    // sent while it lives; take what the answer needs and let it go first.
    class CMediaConfigurationsLock
    {
    public:
        explicit CMediaConfigurationsLock(const CONVIFWebExtension& front);
        CMediaConfigurationsLock(const CMediaConfigurationsLock&) = delete;
        CMediaConfigurationsLock& operator=(const CMediaConfigurationsLock&) = delete;

    private:
        CMutexProtection m_mpLock;
    };
    // The device's set, brought in line with the device's current records when they can be
    // had (a set made while they could not is filled at a later call); when there is none,
    // null if create is false, else a new one. Owned by the front; the caller holds a
    // CMediaConfigurationsLock.
    SDeviceMediaConfigurations* GetDeviceMediaConfigurations(int device, bool create);
    // The PTZ engine serving the video source of the profile's device set, or -1 (no set, no
    // such profile, no video source, no engine). Takes the media lock itself.
    int GetCameraEngineIndexForMediaProfileToken(const CCaptureDeviceConfiguration& config,
                                                 const std::wstring& profileToken);

    // ---- Media profiles and stream address ----
    // Profile handlers: a profile token that names no profile, and a configuration token that
    // names no configuration of its kind, are answered with the ONVIF invalid-argument fault.
    bool ProcessGetProfilesRequest(IWebServerExtContext* context, int device);
    bool ProcessGetProfileRequest(IWebServerExtContext* context, int device, const SSoapXMLContext& request);
    bool ProcessCreateProfileRequest(IWebServerExtContext* context, int device, const SSoapXMLContext& request);
    bool ProcessDeleteProfileRequest(IWebServerExtContext* context, int device, const SSoapXMLContext& request);
    bool ProcessAddVideoSourceConfigurationRequest(IWebServerExtContext* context, int device,
                                                   const SSoapXMLContext& request);
    bool ProcessRemoveVideoSourceConfigurationRequest(IWebServerExtContext* context, int device,
                                                      const SSoapXMLContext& request);
    bool ProcessAddVideoEncoderConfigurationRequest(IWebServerExtContext* context, int device,
                                                    const SSoapXMLContext& request);
    bool ProcessRemoveVideoEncoderConfigurationRequest(IWebServerExtContext* context, int device,
                                                       const SSoapXMLContext& request);
    bool ProcessAddAudioSoureConfigurationRequest(IWebServerExtContext* context, int device,
                                                  const SSoapXMLContext& request);
    bool ProcessRemoveAudioSourceConfigurationRequest(IWebServerExtContext* context, int device,
                                                      const SSoapXMLContext& request);
    bool ProcessAddAudioEncoderConfigurationRequest(IWebServerExtContext* context, int device,
                                                    const SSoapXMLContext& request);
    bool ProcessRemoveAudioEncoderConfigurationRequest(IWebServerExtContext* context, int device,
                                                       const SSoapXMLContext& request);
    bool ProcessAddAudioOutputConfigurationRequest(IWebServerExtContext* context, int device,
                                                   const SSoapXMLContext& request);
    bool ProcessRemoveAudioOutputConfigurationRequest(IWebServerExtContext* context, int device,
                                                      const SSoapXMLContext& request);
    bool ProcessAddAudioDecoderConfigurationRequest(IWebServerExtContext* context, int device,
                                                    const SSoapXMLContext& request);
    bool ProcessRemoveAudioDecoderConfigurationRequest(IWebServerExtContext* context, int device,
                                                       const SSoapXMLContext& request);
    // Sends the device the commands that bring its encoders in line with the profile's encoder
    // configurations (acknowledgement wanted), then answers the RTSP address that the server
    // serves for the profile's camera and microphone.
    bool ProcessGetStreamUriRequest(IWebServerExtContext* context, int device, const SSoapXMLContext& request);
    // Fills a profile element the caller appended; the caller holds the media lock.
    void AddProfileXML(CEasyXMLNode& profile, const std::wstring& token, SMediaProfile* record,
                       SDeviceMediaConfigurations* set, const SSoapXMLContext& response,
                       CCaptureDeviceConfiguration& config, CCaptureDeviceStatus& status);
    // "rtsp://" host [":12654" when the host names no port] "/stream/device_" device
    // ["_camera_" video + 1] ["_mic_" audio + 1] ".sdp"; a channel below 0 is left out. False
    // when the address is longer than 255 characters.
    static bool CreateStreamURI(int device, const std::string& host, int video, int audio, std::string& uri);

    // ---- Media configurations ----
    // The audio encoding value of the ONVIF schema for a device codec: "G711" for the G.711
    // laws and for linear PCM (the schema has no value of its own for it), else "AAC" (what
    // RTSP players are offered).
    static const wchar_t* AudioEncodingName(EMediaCodec codec);
    // The video encoding value: "H264", the one video encoding the server carries.
    static const wchar_t* VideoEncodingName(EMediaCodec codec);
    // Writers: each fills an element its caller appended and named.
    void AddVideoSourceConfigurationParameters(CEasyXMLNode& element, int channel, const std::wstring& token,
                                               const SSoapXMLContext& response, CCaptureDeviceStatus& status);
    void AddAudioSourceConfigurationParameters(CEasyXMLNode& element, int channel, const std::wstring& token,
                                               const SSoapXMLContext& response, CCaptureDeviceStatus& status);
    void AddAudioOutputConfigurationParameters(CEasyXMLNode& element, int channel, const std::wstring& token,
                                               const SSoapXMLContext& response, CCaptureDeviceStatus& status);
    void AddVideoEncoderConfigurationParameters(CEasyXMLNode& element, const std::wstring& token,
                                                SVideoEncoderConfiguration* record, const SSoapXMLContext& response,
                                                CCaptureDeviceConfiguration& config);
    void AddAudioEncoderConfigurationParameters(CEasyXMLNode& element, const std::wstring& token,
                                                SAudioEncoderConfiguration* record, const SSoapXMLContext& response,
                                                CCaptureDeviceConfiguration& config);
    void AddAudioDecoderConfigurationParameters(CEasyXMLNode& element, const std::wstring& token,
                                                SAudioEncoderConfiguration* record, const SSoapXMLContext& response,
                                                CCaptureDeviceConfiguration& config);
    // Lists. Without the device's record: HTTP 400 with an empty body.
    bool ProcessGetVideoSourceConfigurationsRequest(IWebServerExtContext* context, int device,
                                                    const std::wstring& operation);
    bool ProcessGetVideoEncoderConfigurationsRequest(IWebServerExtContext* context, int device);
    bool ProcessGetAudioSourceConfigurationsRequest(IWebServerExtContext* context, int device);
    bool ProcessGetAudioEncoderConfigurationsRequest(IWebServerExtContext* context, int device);
    bool ProcessGetAudioOutputConfigurationsRequest(IWebServerExtContext* context, int device);
    bool ProcessGetAudioDecoderConfigurationsRequest(IWebServerExtContext* context, int device);
    // The list of one kind of encoder or decoder records: the device's map and the writer of one.
    template <class TRecord, class TMap>
    bool WriteCodecConfigurationsList(IWebServerExtContext* context, int device, TMap SDeviceMediaConfigurations::*map,
                                      const wchar_t* responseName,
                                      void (CONVIFWebExtension::*writer)(CEasyXMLNode&, const std::wstring&, TRecord*,
                                                                         const SSoapXMLContext&,
                                                                         CCaptureDeviceConfiguration&));
    // Single configurations; an unknown token answers an empty response.
    bool ProcessGetVideoEncoderConfigurationRequest(IWebServerExtContext* context, int device,
                                                    const SSoapXMLContext& request);
    bool ProcessGetAudioEncoderConfigurationRequest(IWebServerExtContext* context, int device,
                                                    const SSoapXMLContext& request);
    bool ProcessGetAudioDecoderConfigurationRequest(IWebServerExtContext* context, int device,
                                                    const SSoapXMLContext& request);
    bool ProcessGetVideoSourceConfigurationRequest(IWebServerExtContext* context, int device,
                                                   const SSoapXMLContext& request, const std::wstring& serviceURI);
    bool ProcessGetAudioSourceConfigurationRequest(IWebServerExtContext* context, int device,
                                                   const SSoapXMLContext& request, const std::wstring& serviceURI);
    bool ProcessGetAudioOutputConfigurationRequest(IWebServerExtContext* context, int device,
                                                   const SSoapXMLContext& request, const std::wstring& serviceURI);
    // Changes of the device's set; a value outside the device's capabilities is refused with
    // the invalid-argument fault and changes nothing.
    bool ProcessSetVideoEncoderConfigurationRequest(IWebServerExtContext* context, int device,
                                                    const SSoapXMLContext& request);
    bool ProcessSetAudioEncoderConfigurationRequest(IWebServerExtContext* context, int device,
                                                    const SSoapXMLContext& request);
    bool ProcessSetAudioDecoderConfigurationRequest(IWebServerExtContext* context, int device,
                                                    const SSoapXMLContext& request);
    bool ProcessSetVideoSourceConfigurationRequest(IWebServerExtContext* context, int device,
                                                   const SSoapXMLContext& request, const std::wstring& serviceURI);
    bool ProcessSetAudioSourceConfigurationRequest(IWebServerExtContext* context, int device,
                                                   const SSoapXMLContext& request, const std::wstring& serviceURI);
    bool ProcessSetAudioOutputConfigurationRequest(IWebServerExtContext* context, int device,
                                                   const SSoapXMLContext& request, const std::wstring& serviceURI);
    // The sender fault ter:InvalidArgVal / ter:NoConfig (HTTP 400) for a token that names no
    // configuration of the kind: a change never makes one. Logged.
    bool SendNoConfigResponse(IWebServerExtContext* context, int device, const SSoapXMLContext& request,
                              const std::wstring& token);
    // The sender fault ter:InvalidArgVal / ter:ConfigModify (HTTP 400) with the reason.
    bool SendInvalidArgumentResponse(IWebServerExtContext* context, const std::wstring& reason);

    // ---- Media configuration options (ONVIFWebExtensionOptions.cpp) ----
    // The values a configuration may take, from the device's configuration record; the same for
    // every configuration and profile, so the request's tokens are not read. Without the
    // record: HTTP 400 with an empty body. The source options are offered by the media and the
    // device IO services: the response is in the request's service namespace and the options
    // element is named by the caller.
    bool ProcessGetVideoEncoderConfigurationOptionsRequest(IWebServerExtContext* context, int device);
    bool ProcessGetVideoSourceConfigurationOptionsRequest(IWebServerExtContext* context, int device,
                                                          const std::wstring& serviceURI,
                                                          const std::wstring& optionsName);
    bool ProcessGetAudioSourceConfigurationOptionsRequest(IWebServerExtContext* context, int device,
                                                          const std::wstring& serviceURI,
                                                          const std::wstring& optionsName);
    bool ProcessGetAudioEncoderConfigurationOptionsRequest(IWebServerExtContext* context, int device);
    bool ProcessGetAudioDecoderConfigurationOptionsRequest(IWebServerExtContext* context, int device);
    bool ProcessGetAudioOutputConfigurationOptionsRequest(IWebServerExtContext* context, int device);

private:
    // ---- Media configurations: steps shared by the kinds ----
    // kind: 0 video source, 1 audio source, 2 audio output.
    bool ProcessGetChannelConfigurationRequest(IWebServerExtContext* context, int device,
                                               const SSoapXMLContext& request, const std::wstring& serviceURI,
                                               int kind);
    bool ProcessSetChannelConfigurationRequest(IWebServerExtContext* context, int device,
                                               const SSoapXMLContext& request, const std::wstring& serviceURI,
                                               int kind);
    bool ProcessGetAudioConfigurationRequest(IWebServerExtContext* context, int device,
                                             const SSoapXMLContext& request, bool decoder);
    bool ProcessSetAudioConfigurationRequest(IWebServerExtContext* context, int device,
                                             const SSoapXMLContext& request, bool decoder);
    // Logs a refused change.
    void LogRefusedMediaChange(int device, const SSoapXMLContext& request, const std::wstring& reason);

protected:
    ~CONVIFWebExtension() override;

    // The AppSequence message number of the last discovery answer (an xs:unsignedInt: wraps to 0).
    unsigned int m_uMessageNumber = 0;

    bool LoggerTakes(IBaseLogger::Severity severity) const;
    // What the credentials of a request came to.
    enum ECallerCredentials
    {
        CC_NONE = 0,        // none: an unlisted user
        CC_ACCEPTED = 1,    // a WS-Security token or the HTTP Authorization header was accepted
        CC_TOKEN_FAILED = 2, // the WS-Security token was not accepted
        CC_HTTP_FAILED = 3  // the HTTP Authorization header was not accepted
    };
    // The access level of the request's caller on the device. A caller without credentials is
    // an unlisted user: the device's public level when the tables allow unlisted users, else
    // none. Failed credentials give no level.
    EDeviceAccessLevel GetCallerAccessLevel(IWebServerExtContext* context, int device, const char* target,
                                            SSoapXMLContext& request, CMessagingProtocolManagement* hub,
                                            ECallerCredentials& credentials);
    // The remote address of the request's connection, or empty.
    static std::string GetRemoteAddress(IWebServerExtContext* context, CMessagingProtocolManagement* hub);
    // The device configuration from the hub; false when the device is not connected.
    bool GetDeviceConfig(int device, CCaptureDeviceConfiguration& config);

public:
    // The hub's copy of the device's configuration with its channel counts held within
    // 0..MAX_CHANNELS; false when the device is not connected.
    static bool ReadDeviceConfig(CMessagingProtocolManagement* hub, int device, CCaptureDeviceConfiguration& config);

protected:
    // The device URL for the request's host.
    void GetRequestDeviceURL(IWebServerExtContext* context, int device, std::wstring& url);

private:
    // ---- IPacketParser: discovery datagrams ----
    void ProcessPacket(IPacketsReceiver* receiver, INetworkConnectionsProvider* provider, const char* senderAddress,
                       int senderPort, const void* data, int length, IReturnablePacket* packet) override;
    // The listener supplies its own buffers.
    IReturnablePacket* AllocatePacketBuffer(void**, int*) override { return nullptr; }

    // ---- Discovery answers ----
    // What the asker of a probe or resolve may see of one registered device; false for nothing.
    bool MatchDevice(CMessagingProtocolManagement* hub, const SSoapXMLContext& request, unsigned int types,
                     int device, const std::wstring& uuid, SDiscoveryMatch& match);
    // Schedules one answer datagram per match to the asker, each charged to the asker's answer
    // budget; false when the rest cannot go (no room, queue full, discovery off).
    bool SendMatches(const SSoapXMLContext& request, const wchar_t* answerName, const wchar_t* matchName,
                     const std::vector<SDiscoveryMatch>& matches, const char* address, int port,
                     std::set<std::wstring>& usedIDs);
    // The multicast sender with a reference for the caller, or null while discovery is off.
    IPacketsSender* TakeDiscoverySender();
    // A refused discovery datagram (with the loggable start of its text when given), logged at
    // most once a second with the number of refusals not logged since the last record.
    void LogDiscoveryRefusal(const wchar_t* text, const char* address, int port, const std::wstring* datagram = nullptr,
                             int length = 0);
    static long long NowMs();

    INetworkConnectionsProvider* m_pncpProvider;
    IXMLLogger* m_pxlLogger;
    IPacketsReceiver* m_pprDiscoveryListener;
    IPacketsSender* m_ppsDiscoverySender;
    CDevIDtoUUID* m_pDevIDtoUUID;
    unsigned char m_abMACAddress[6];
    // The discovery answers that wait to be sent, and whether the last one dropped for a full
    // queue was logged.
    SSendTextPacketTask::TWaitingAnswers m_spWaitingAnswers;
    std::atomic<bool> m_bQueueFullLogged;
    // The answer bytes each asker may still have, and the bounded log of refusals.
    CDiscoveryAnswerBudget m_dabAnswerBudget;
    std::atomic<long long> m_llRefusalLoggedMs{0};
    std::atomic<int> m_iRefusalsNotLogged{0};
    // Nonces of the WS-Security digests taken lately (guarded by itself).
    CWsseNonceMemory m_wnmNonces;
    // Guards m_pDevIDtoUUID, m_uMessageNumber and the discovery members.
    mutable CMutualExclusion m_meRegistry;
    // Held over a registration or removal and its Hello or Bye, so that announcements leave in
    // the order of the changes; taken before m_meRegistry.
    CMutualExclusion m_meAnnouncements;

    // ---- Media configuration model ----
    // Device identifier to its media set; sets stay when their device disconnects.
    std::unique_ptr<std::map<int, std::unique_ptr<SDeviceMediaConfigurations>>> m_pDevIDtoMediaConfigurations{
        new std::map<int, std::unique_ptr<SDeviceMediaConfigurations>>()};
    // Guards m_pDevIDtoMediaConfigurations and every set in it; the hub is asked for the
    // device's records while it is held, nothing else is called.
    mutable CMutualExclusion m_meMediaConfigurations;

    // ---- Media profiles and stream address ----
    // A fault with the ONVIF subcode and its detail (ter:subcode, ter:detail): a sender's
    // (HTTP 400) or, with receiver set, the device's (HTTP 500).
    bool SendMediaFaultResponse(IWebServerExtContext* context, bool receiver, const wchar_t* subcode,
                                const wchar_t* detail, const wchar_t* reason);
    // The invalid-argument fault for a profile token that names no profile, logged.
    bool SendNoProfileResponse(IWebServerExtContext* context, int device, const SSoapXMLContext& request,
                               const std::wstring& token);
    // The fault for a device whose records the hub does not have (it left), logged.
    bool SendNoMediaResponse(IWebServerExtContext* context, int device);
    // Add (the request's configuration token into the profile field) or Remove (the field
    // emptied).
    bool ProcessProfileConfigurationRequest(IWebServerExtContext* context, int device, const SSoapXMLContext& request,
                                            std::wstring SMediaProfile::*field, bool add);
    // The host of stream addresses: the request's Host, or the server's own address when
    // that is missing or no host.
    void GetStreamHost(IWebServerExtContext* context, std::string& host);
    void SendVideoEncoderCommands(int device, int channel, const SVideoEncoderConfiguration& encoder,
                                  const CCaptureDeviceStatus& status);
    void SendAudioEncoderCommands(int device, int channel, const SAudioEncoderConfiguration& encoder,
                                  const CCaptureDeviceConfiguration& config, const CCaptureDeviceStatus& status);
};
