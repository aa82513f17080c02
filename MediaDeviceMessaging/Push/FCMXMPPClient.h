#pragma once

// One XMPP connection to the push-messaging connection server for one registered push
// application: TLS with the server's chain and name verified, SASL PLAIN, then data messages
// to device tokens downstream and acks, nacks, receipts, control messages and the devices'
// own messages upstream. The pool creates the client, gives it its name, credentials,
// callback, logger and scheduler and calls Connect.
//
// Every data message gets an identifier that is unique for the process run (a prefix made at
// construction and a number that keeps running across reconnections). A message stays in the
// client until the server acks or nacks it: after a lost connection or a drain it is sent
// again on the next connection with the same identifier. A lost connection, a framing error
// or a failed TLS session, and a connection that is not ready in time, are followed by a new
// connection after a delay that doubles with each failed attempt. A refused authentication is
// final.

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "Network/ConnectionInterfaces.h"
#include "Runtime/MutualExclusion.h"

class CBufferedConnectionReader;
class CStdSecureSession;
class IScheduler;
class IXMLLogger;

// The receiver of a push application's upstream traffic (the hub).
class IFCMAppCallback
{
public:
    // A device's own message, its payload already decoded from Base64.
    virtual void FCM_MessageFromDevice(const std::string& appName, const std::string& token, const void* data,
                                       int length) = 0;
    // The service refused a message for the token (any nack).
    virtual void FCM_DeviceUnreachable(const std::string& appName, const std::string& token) = 0;

protected:
    virtual ~IFCMAppCallback() = default;
};

// A data message that waits for the connection or for its answer.
struct SOutputMessageQueueEntry
{
    std::string m_sDeviceToken;
    std::vector<std::uint8_t> m_vPayload;
    // The running number of its identifier; 0 until it is first sent.
    std::uint64_t m_ullNumber = 0;
};

// One client's line of the statistics. The credentials are never part of it.
struct SFCMClientStatisticEntry
{
    std::string m_sAppName;
    std::string m_sState;
    std::uint32_t m_uiDataMessagesSent = 0;
    std::uint32_t m_uiAcks = 0;
    std::uint32_t m_uiNacks = 0;
    std::uint32_t m_uiReceipts = 0;
    std::uint32_t m_uiUpstreamMessages = 0;
    std::uint32_t m_uiReconnections = 0;
    std::uint32_t m_uiControlMessages = 0;
};

// Where the connection server is and how it is checked. The defaults are the public service's.
struct SFCMServerSettings
{
    std::string m_sHost = "fcm-xmpp.googleapis.com";
    int m_iPort = 5235;
    // The name the server's certificate must carry; the host when empty.
    std::string m_sVerifyHost;
    // The service domain: the stream's "to" and the domain of the authentication identity.
    std::string m_sServiceDomain = "fcm.googleapis.com";
    // The delay before the first new connection after a loss, doubled after each failed
    // attempt up to the longest.
    int m_iRetryFirstMilliseconds = 1000;
    int m_iRetryLongestMilliseconds = 60000;
    // A connection that is not ready (TLS, authentication and binding done) this long after
    // it was started is given up and followed by a new one.
    int m_iReadyTimeoutMilliseconds = 30000;
};

class CFCMXMPPClient : public IConnectionProtocolManagement
{
public:
    enum EProtocolState
    {
        PS_INVALID = 0,
        PS_CONNECTING = 1,
        PS_CONNECTED = 2,
        PS_AUTHENTICATING = 3,
        PS_AUTHENTICATION_FAILURE = 4,
        PS_AUTHENTICATED = 5,
        PS_BIND = 6,
        PS_READY = 7,
        PS_DRAINING = 8,
        PS_CLOSING = 9,
        PS_DISCONNECTED = 10,
        PS_COUNT = 11
    };
    static const char* const s_vszProtocolStateStrings[PS_COUNT];

    // Messages waiting to be sent at most; a new message beyond them is refused and logged.
    static const int MAX_QUEUED_MESSAGES = 20;
    // Messages sent and not yet answered at most (the service's own limit per connection);
    // further messages wait in the queue.
    static const int MAX_UNACKNOWLEDGED_MESSAGES = 100;
    // The collected text of one element at most.
    static const int MAX_ELEMENT_TEXT = 1048576;
    static const unsigned int READER_BUFFER_SIZE = 131072;

    CFCMXMPPClient();
    // Ends the stream, disconnects and waits until no connection event is being handled.
    virtual ~CFCMXMPPClient();

    CFCMXMPPClient(const CFCMXMPPClient&) = delete;
    CFCMXMPPClient& operator=(const CFCMXMPPClient&) = delete;

    // Set before Connect.
    void SetApplication(const std::string& appName, long long senderId, const std::string& serverKey);
    void SetCallback(IFCMAppCallback* callback);
    // Counted while held.
    void SetLogger(IXMLLogger* logger);
    void SetServerSettings(const SFCMServerSettings& settings);
    // Where reconnection attempts are timed (the hub's main scheduler); counted while held.
    // Without one a lost connection is retried at once, once.
    void SetScheduler(IScheduler* scheduler);
    const std::string& GetApplicationName() const { return m_sAppName; }

    // Starts a new connection through the provider; false when it failed at once.
    bool Connect(INetworkConnectionsProvider* provider);
    // Sends at once when ready, else keeps the message for the next ready connection; false
    // (and logged) when MAX_QUEUED_MESSAGES wait already or the client has ended for good.
    bool EnqueueDataMessage(const std::string& token, const void* data, int length);
    // One stanza each, on the current connection; true when all of it was written.
    bool SendDataMessage(const std::string& token, const void* data, int length);
    bool AckDataMessage(const std::string& token, const std::string& messageId);
    void GetStatistics(SFCMClientStatisticEntry* entry);
    EProtocolState GetState();
    // State "Closing", then Disconnect; final.
    void Close();
    // Ends the stream when a session exists and drops the session and the reader.
    void Disconnect();

    // IConnectionProtocolManagement
    void ManageConnectionProtocol(bool incoming, const char* remoteHost, const char* remoteAddress, int remotePort,
                                  const char* localAddress, int localPort, IInternetConnection* connection,
                                  EConversationExtent event, INetworkConnectionsProvider* provider) override;

    // Messages waiting to be sent, and sent without an answer yet.
    int GetQueuedCount();
    int GetUnacknowledgedCount();

protected:
    struct SConnection;
    struct SDeferred;

    bool SendStreamIntention(SConnection& connection);
    bool SendStreamEnd(SConnection& connection);
    bool SendAuthenticationReply(SConnection& connection);
    bool SendBind(SConnection& connection);
    bool SendDataMessageOn(SConnection& connection, SOutputMessageQueueEntry& entry);
    // Everything the client sends on a connection goes through here.
    virtual bool SendStanza(SConnection& connection, const std::string& text);
    void Read(SConnection& connection, SDeferred& deferred);
    // Takes bytes the server sent on the connection; false when they ended the stream or the
    // connection.
    bool HandleServerBytes(SConnection& connection, const char* data, size_t length, SDeferred& deferred);
    void HandleXMLHeader(SConnection& connection, const std::string& text);
    void HandleXMLTail(SConnection& connection, SDeferred& deferred);
    void HandleInputXML(SConnection& connection, const std::string& text, SDeferred& deferred);
    void HandleMessage(SConnection& connection, const std::string& gcmText, SDeferred& deferred);
    void HandleConnectionEnd(SConnection& connection, SDeferred& deferred);
    int EmptyOutputMessageQueue();
    // The connection ends: the stream end is sent, the connection leaves the client and its
    // unanswered messages go back to the front of the queue; it is disconnected later by
    // deferred, outside the client mutex.
    void DropConnection(SConnection& connection, bool sendStreamEnd, SDeferred& deferred);
    bool StartConnection();
    void ScheduleReconnection();
    void ReconnectTimeArrived();
    void ReadyTimeArrived(int connectionId);
    void SetState(SConnection& connection, EProtocolState state);
    void RunDeferred(SDeferred& deferred);
    bool WillLog();

    // For harnesses that play the connection server without TLS. StartPlainConnection makes a
    // connection without a session the current one, as if its TLS session had just started
    // (state "Connected", the stream intention sent); ReadPlain hands the latest such
    // connection (the current one, else one left draining) what the server sends, as reads
    // from a session would. What the client sends goes only to SendStanza.
    void StartPlainConnection();
    void ReadPlain(const char* data, size_t length);

private:
    // Implementation state, defined in the source file.
    struct SImpl;
    SImpl* m_pImpl;

    std::string m_sAppName;
    long long m_llSenderId;
    std::string m_sServerKey;
};
