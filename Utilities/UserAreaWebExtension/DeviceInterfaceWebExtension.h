#pragma once

// The pass-through to the devices' own web interfaces under "/DeviceInterface/". Created by
// the program entry as AutoDeleteThreadObjectImpl<CDeviceInterfaceWebExtension> and registered
// with the hub both as a web extension and as an in-process monitor. Its monitor part (local
// monitor identifier 3) holds a reference on the hub from SetMessagingProtocol until
// ReleaseResources.
//
// "/DeviceInterface/<device>/<interface number from 1, or name>/<path on the device>": a GET
// or HEAD becomes command 75 "Web Service Get", a POST command 76 "Web Service Post", both
// carrying only the path with its query (and the body of a POST), never this server's cookies
// or credentials. The device answers with "Web Content" monitor messages holding its raw HTTP
// answer in pieces; each piece goes to the connection named by the receive token, through the
// connection's answer filter (DeviceAnswerFilter.h). When the connection's output has drained,
// or a piece ended inside the header block that the filter holds back, command 77 "Web Service
// Continue" asks the device for its next piece, as long as the answer is not whole. The
// connection reads no further request until the relay says the answer is whole.
//
// Threads: requests and the continuation come on the connection's thread, the device's
// pieces on the thread that dispatches its messages. The relays (one per connection with a
// request sent) are guarded by m_meRelays, held only while they are read or changed, never
// while sending.

#include <map>
#include <string>

#include "Connections/WebServerExtension.h"
#include "Registry/MonitorBehaviorBase.h"
#include "Runtime/MutualExclusion.h"
#include "UserAreaWebExtension/DeviceAnswerFilter.h"
#include "UserAreaWebExtension/DeviceInterfaceHub.h"

class IWebServerExtContext;

class CDeviceInterfaceWebExtension : public IWebServerExtension, public CMonitorBehaviorBase
{
public:
    static const char URL_PREFIX[];
    static constexpr int URL_PREFIX_LENGTH = 17;
    // The fixed answer to an unknown device or interface.
    static const char NOT_FOUND_ANSWER[];
    static constexpr int NOT_FOUND_ANSWER_LENGTH = 132;

    CDeviceInterfaceWebExtension();

    CDeviceInterfaceWebExtension(const CDeviceInterfaceWebExtension&) = delete;
    CDeviceInterfaceWebExtension& operator=(const CDeviceInterfaceWebExtension&) = delete;

    // The hub as the pass-through uses it (not owned); null: the monitor part's hub.
    void SetDeviceInterfaceHub(IDeviceInterfaceHub* hub) { m_pdihHub = hub; }

    // ---- IWebServerExtension ----
    bool Get(IWebServerExtContext* context, const char* url, bool withBody) override;
    bool Post(IWebServerExtContext* context, const char* url, const void* body, int length) override;
    // Bodies over the reader's limit are never taken.
    bool AcceptLargePostContent(IWebServerExtContext*, const char*, int) override { return false; }
    void ReleasePrivateData(void* data) override;
    void ContinueWriteReliableBuffer(IWebServerExtContext* context) override;

    // ---- Monitor handler ----
    // "Web Content" is taken only from the device the connection's request went to.
    void HandleMonitorMessage(const SMonitorMessage& message) override;
    // A piece of a device's answer for the connection with that index; dropped when the
    // connection is gone or has no request relayed.
    // A piece without bytes says the device's answer has ended: an answer whose body lasts
    // until then is whole, and its connection ends; any other is cut short.
    void HandleWebContent(int receiveToken, const void* data, int length) override;
    // The device has gone: the answers it was relaying end, and so do their connections.
    void HandleDeviceDisconnection(int device) override;

    // Splits "/DeviceInterface/<device>/<interface>/<path>". The caller sets device to 0 and
    // interfaceIndex to -1 first. False when the URL is not one of the pass-through's or
    // names an interface the device does not list.
    bool ParseRequestObject(const char* url, int& deviceId, int& interfaceIndex, std::string& path);

    // Releases the monitor part's hub and forgets the relays.
    void ReleaseResources();

protected:
    ~CDeviceInterfaceWebExtension() override;

private:
    // What the connection with a relayed request expects of the device.
    struct SRelay
    {
        int m_iDeviceID = 0;
        int m_iInterfaceIndex = 0;
        CDeviceAnswerFilter m_dafFilter;
        // The answer has passed whole: nothing more is asked of the device or passed on.
        bool m_bWhole = false;
    };

    // Runs f with the hub view; false without a hub.
    template <class F>
    bool WithHub(F f);
    // The GET and POST road; body null for a GET or HEAD.
    bool HandleRequest(IWebServerExtContext* context, const char* url, bool withBody, const char* body,
                       int length, bool post);
    // device 0: any device.
    void RelayWebContent(int device, int receiveToken, const void* data, int length);
    // Command 77: the device's next piece for the connection.
    void AskForNextPiece(int device, int interfaceIndex, int contextIndex);
    // Logs the refusal and ends the connection (with a 502 answer while no header block went,
    // its head alone for a HEAD request).
    void RefuseAnswer(IDeviceInterfaceHub& hub, int receiveToken, int device, CDeviceAnswerFilter::EFailure failure,
                      bool headerPassed, bool withBody);
    static void LogText(IDeviceInterfaceHub& hub, const wchar_t* text, int device, int contextIndex);

    IDeviceInterfaceHub* m_pdihHub;
    CMutualExclusion m_meRelays;
    std::map<int, SRelay> m_mapRelays;
};
