#pragma once

// The protocol engine of one conversation with one peer: a TCP connection whose protocol is
// recognised from its first byte, a datagram peer, a push device or an external writer.
// Created only as AutoDeleteThreadObjectImpl<CMessagingConnnectionContext>.
//
// Locks: the conversation lock is held while the context reads, writes or ends its
// conversation (by the hub for every connection event, by the once-a-second work); the
// connection mutex only for short swaps of the connection, the secure wrappers and the
// reader. A reader that the context lets go while the conversation lock is held is deleted
// (which disconnects its connection) once the outermost holder unlocks, so that the TCP
// connection's wait for events in flight never runs under that lock.
//
// The definitions are split by concern: MessagingConnnectionContext.cpp (model, set-up,
// secure wrappers, end), MessagingConnnectionContextConversation.cpp (format detection and
// conversation reset), MessagingConnnectionContextXML.cpp (the XML reader and dispatch),
// MessagingConnnectionContextDatagrams.cpp (the datagram sender, its aim and name lookup),
// MessagingConnnectionContextSend.cpp (the send path, its queues and completions),
// MessagingConnnectionContextBinary.cpp (binary chunk framing and compressed messages) and
// MessagingConnnectionContextPackets.cpp (datagram packets the hub hands to the context) and
// MessagingConnnectionContextSession.cpp (what the peer told of itself during the session
// handshake, and the handshake's flags), MessagingConnnectionContextMaintenance.cpp (the
// one-second tick: time-outs, reconnects and keep-alives), MessagingConnnectionContextOutgoing.cpp
// (keep-alive datagrams and the start of outgoing conversations) and
// MessagingConnnectionContextLogs.cpp (the connection log records).

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Connections/ConnectionChannelContext.h"
#include "Connections/UnidentifiedPeersBudget.h"
#include "Connections/ConnectionAdmission.h"
#include "Connections/HttpAnswerTrack.h"
#include "Connections/WebSocketServerSide.h"
#include "Network/ConnectionInterfaces.h"
#include "Network/MessagingConnectionContext.h"
#include "Network/NetworkInterfaces.h"
#include "Runtime/DataTransportHandler.h"
#include "Runtime/LoggerInterfaces.h"
#include "Runtime/MutualExclusion.h"
#include "Runtime/PeriodicSummary.h"
#include "Runtime/MemBlockPtr.h"
#include "Runtime/PreciseTimer.h"
#include "Runtime/ScheduledTaskMethod.h"
#include "Runtime/Sticky.h"
#include "Wire/MaintenanceMessage.h"
#include "Wire/MediaRecorderStatus.h"
#include "Wire/MessagingEnumerations.h"

class CAdmissionTicket;
class CBiPacketStream;
class CBufferedConnectionReader;
class CEasyXMLNode;
class CJSONObjectPtr;
class CHostAddressResolution;
class IXMLAble;
class ITrailingBuffersProvider;
class IConnectionsHub;
class IConnectionMonitorChannel;
class CMonitorChannel;
class CMonitorIdentification;
class CMutexProtection;
class CRTMPValuesVector;
class CSafeStreamBuffer;
class CSecureInternetConnection;
class CStdSecureSession;
class CXMLLogMessage;
class IHasPreferredConnectionContext;
class IScheduler;
struct SBinaryPacketFields;
struct SHttpReadContext;
struct SLegacyMessageRing;
struct SRTMPPacket;
struct SRTMPPacketsReference;

class CMessagingConnnectionContext : public IMessagingConnectionContext,
                                     public IDataTransportHandler,
                                     public IAddressResolutionHandler,
                                     public virtual ILockableSticky
{
public:
    // Channel kinds.
    enum EChannelKind
    {
        CK_NONE = 0,
        CK_UDP = 1,
        CK_TCP_AND_UDP = 2,
        CK_TCP = 3,
        CK_PUSH_OR_EXTERNAL = 4
    };

    // States of the VUZ readers.
    enum EReadState
    {
        RS_START = 0,
        RS_READY = 1,
        RS_DISPATCHING = 4,
        RS_READING_TEXT = 5
    };

    static const unsigned int READER_BUFFER_SIZE = 131072;
    // Largest XML message text, terminator included.
    static const int MAX_XML_MESSAGE_SIZE = 1048576;
    static const char* const XML_MESSAGE_TERMINATOR;

    CMessagingConnnectionContext();

    CMessagingConnnectionContext(const CMessagingConnnectionContext&) = delete;
    CMessagingConnnectionContext& operator=(const CMessagingConnnectionContext&) = delete;

    // ---- Conversation lock ----

    // Re-entrant on the holding thread. The outermost unlock deletes the readers let go
    // meanwhile.
    void LockConversation();
    void UnlockConversation();

    class CConversationLock
    {
    public:
        explicit CConversationLock(CMessagingConnnectionContext& context) : m_rContext(context)
        {
            m_rContext.LockConversation();
        }
        ~CConversationLock() { m_rContext.UnlockConversation(); }
        CConversationLock(const CConversationLock&) = delete;
        CConversationLock& operator=(const CConversationLock&) = delete;

    private:
        CMessagingConnnectionContext& m_rContext;
    };

    // ---- Set-up ----

    void SetTCPContextParameters(IConnectionsHub* hub, IInternetConnection* connection, bool accepted,
                                 const char* remoteName, const char* remoteAddress, int port, bool avoidBusyCPU,
                                 IXMLLogger* logger, INetworkConnectionsProvider* provider, EConnectionFormat format,
                                 bool secure) override;
    void SetUDPContextParameters(IConnectionsHub* hub, bool accepted, const char* remoteName,
                                 const char* remoteAddress, int port, IXMLLogger* logger,
                                 INetworkConnectionsProvider* provider, EConnectionFormat format) override;
    void SetFCMContextParameters(IConnectionsHub* hub, IXMLLogger* logger,
                                 const std::string& application, const std::string& token) override;
    void SetExternalMessagingContextParameters(IConnectionsHub* hub, IXMLLogger* logger,
                                               IBinaryMessageWriter* writer) override;
    // The local address is ignored when null.
    void SetLocalTCPContextParameters(const char* localAddress, int port);
    void SetLocalUDPContextParameters(const char* localAddress, int port);

    void SetProvider(INetworkConnectionsProvider* provider);
    // Both remote names become the text; both numeric addresses are cleared.
    void SetRemoteAddress(const char* text);
    void SetReliableRemoteNumericAddress(const char* address);
    void SetLocalAddress(const char* address) override;
    void SetInterfaceName(const wchar_t* name) override;
    void SetTransportProtocol(ETransportLayerProtocol protocol) override;
    void SetSimilarReliableAndPacketAddresses();
    void SetInitiatingSide(bool initiating) { m_bInitiating = initiating; }
    bool IsInitiatingSide() const { return m_bInitiating; }

    // The current connection with a reference held by the scope; null when there is none.
    IInternetConnection* GetConnection(CStickyScope& scope);
    // The same, with the serial of the connection returned: every change of the context's
    // connection (a secure wrapper, the end) takes a serial never used before by any context,
    // so a holder of an earlier answer finds out with GetConnectionSerial whether it is still
    // the context's connection.
    IInternetConnection* GetConnection(CStickyScope& scope, unsigned long long& serial);
    unsigned long long GetConnectionSerial() const { return m_ullConnectionSerial.load(std::memory_order_acquire); }
    bool IsOwnConnection(IConnection* connection) override;

    // ---- Secure wrappers ----

    // The own secure session around the current connection (the first byte was 0xCE).
    void SetSecureConnection();
    // TLS around the current connection (the first byte was 0x16, or the outgoing side asks).
    void SetStdSecureConnection();
    void ResetSecureConnection();
    bool HasLegacySecureConnection();
    bool HasStdSecureConnection();

    // ---- Conversation ----

    // The input step: detects the format from the first byte, then runs the format's reader.
    // False when the conversation failed or was refused (the context has then ended).
    bool Conversation();
    void ResetConversation();
    // Unknown, VUZ XML or VUZ Bin.
    bool IsVUZMessagingFormat() const { return m_cfConnectionFormat < ECF_RTMP; }
    EConnectionFormat GetConnectionFormatValue() const { return m_cfConnectionFormat; }
    int GetReadState() const { return m_ezelReadState; }
    int GetChannelKind() const { return m_iChannelKind.load(); }
    ETransportLayerProtocol GetTransportProtocol() const { return m_etlpTransport; }
    void GetConnectionFormat(std::wstring& text);
    void GetConnectionSecurity(std::wstring& text);

    // ---- XML messages ----

    bool ReadXML();
    // Parses and dispatches the channel's message text; true when a child was dispatched.
    bool HandleXML(SConnectionChannelContext* channel);
    bool HandleExternalXML(const char* data, int length);
    // Binary data that follows the current message; the number of bytes placed.
    int ReadAdditionalData(SConnectionChannelContext* channel, void* buffer, int size);
    CEasyXMLNode GetMessageChildNode(SConnectionChannelContext* channel);
    void LogValidMessage(CEasyXMLNode& child);
    SConnectionChannelContext* GetChannelContext(int index) { return &m_vccChannels[index ? 1 : 0]; }

    // Readers of the formats that later work serves.
    bool ReadBinaryChunks();
    bool ReadHTTP();
    bool ReadWebSocket();

    // ---- Binary messages ----

    // Frames on a "VUZ Bin" stream start with these four bytes, then the payload length
    // (4 bytes, little-endian), then the payload.
    static const unsigned char s_vuchCompressedBinHeader[4];

    // Writes XML message text as one frame of the connection's format ("VUZ Bin", push or
    // external writer).
    bool SendBinaryStreamFormatXMLMessage(const void* text, int length, IDataTransportHandler* handler);
    // The frame of XML message text on a "VUZ Bin" stream as SendBinaryStreamFormatXMLMessage
    // writes it (header and compressed payload).
    static bool MakeBinaryStreamBlock(const void* text, int length, std::string& block);
    // A zlib-compressed XML payload from a push or external writer.
    bool HandleExternalCompressedMessage(const char* data, int length);
    // A legacy compressed-message packet (types 13 and 18) from a datagram peer.
    bool HandleCompressedMessagePacket(SBinaryPacketFields& packet);

    // ---- Binary chunk reader ----

    // Largest frame payload on a "VUZ Bin" stream; a frame that claims more (or nothing) is
    // refused and the reader looks for the next magic.
    static constexpr unsigned int MAX_BINARY_PAYLOAD_SIZE = 1048576;
    // Reader states of format 2 besides those above.
    static constexpr int RS_READING_HEADER = 2;
    static constexpr int RS_READING_PAYLOAD = 3;

    // Dispatches every message text in the channel's additional-data block, from its position
    // to its end; the read state is "ready" afterwards.
    void ProcessDecompressedBuffer(SConnectionChannelContext* channel);

    // ---- Datagram packets ----

    // A packet-stream packet for this context; the stream clears release when it keeps the
    // packet.
    void HandleConnectionPacket(SBinaryPacketFields* packet, bool& release);
    // A packet stream carries the conversation.
    bool HasPacketStream();
    // The context's packet stream with a reference held by the scope; null without one.
    CBiPacketStream* GetPacketStream(CStickyScope& scope);
    // The context's packet stream with a reference held by the scope. Without one, and when
    // create is set and the context has a datagram sender and a hub, a new stream becomes the
    // current connection under a new reader; null otherwise. Every call drops the legacy
    // message ring.
    CBiPacketStream* SetPacketStream(CStickyScope& scope, bool create);
    // Input seen by datagram and on the stream; the counts of each.
    void HandleUDPProgress();
    int GetUDPProgressCount() const { return m_iUDPProgress.load(); }
    int GetTCPProgressCount() const { return m_iTCPProgress.load(); }
    // 0 none, 1 a keep-alive packet has been sent, 2 the peer uses ping and pong tokens.
    int GetTokenKeepAliveState() const { return m_iTokenKeepAliveState.load(); }
    unsigned int GetLastPingToken() const { return m_uiLastPingToken.load(); }
    // Appends the peer's application addresses, in set order, to the message's list.
    void FillMessageWithNetworkAppAddresses(SMaintenanceMessage& message);
    // Ping (type 25) and pong (type 26) tokens of the peer; true when the token is taken.
    bool SetContextPingTokenReceived(unsigned int token);
    bool SetContextPongTokenReceived(unsigned int token);
    // The peer asks for a sign of life (type 11).
    void HandleMaintenanceRequestPacket();
    // The peer's datagram address; with check, a different reliable numeric address refuses.
    bool SetUDPTarget(const char* address, int port, bool check);
    // Sends the type-10 test packet with the peer's connection token.
    bool SendConnectionTokenPacket();
    // The connection token test of this context arrived (type 10); false when it had already.
    bool SetTokenTestReceived();
    // The peer opens a datagram path to this connection with a token test (type 10): a VUZ
    // conversation on a stream connection whose transport is not TCP alone and that runs no
    // packet stream. No other connection (HTTP, RTSP, WebSocket, RTMP, a datagram session) is
    // ever taken by a token test.
    bool ExpectsDatagramPath();
    // The legacy message ring: the head packet or its next part goes out.
    bool SendCurrentPacketInQueue_Protected();
    // A standalone acknowledgement of the last received message packet.
    bool ScheduleSendAck();
    void LogPacketSessionBeginning(const wchar_t* text);
    // The monitor channel of a logged-in monitor with a reference held by the scope; null when
    // the peer is none.
    CMonitorChannel* GetMonitorChannel(CStickyScope& scope);
    // The index of an extra connection opened by a maintenance message; 0 for other contexts.
    int GetConnectionIndex() const;
    // Datagrams that reached this context.
    int GetReceivedDatagramsCount() const { return m_iReceivedDatagrams.load(); }
    // A session opened by an unidentified datagram peer: the context takes over one count the
    // hub added to the counter and gives it back when it is identified
    // (SetDatagramSessionIdentified) or destroyed.
    void CountUnidentifiedDatagramSession(const std::shared_ptr<std::atomic<int>>& counter);
    void SetDatagramSessionIdentified();

    // ---- Sending ----

    // Raw writes to the given or the current stream connection; true when every byte was
    // taken. False without a current connection (the handler is then not called).
    bool SendMessage(IInternetConnection* connection, const void* data, int length, IDataTransportHandler* handler);
    bool SendMessage(const void* data, int length, IDataTransportHandler* handler);
    // A raw write of a block nothing waits for (no handler, no copy kept): when the connection
    // takes it whole at once no CE_WRITE follows for it (IConnection::SendGathered). False for
    // a transport that needs its blocks kept.
    bool SendWithoutWriteReport(IInternetConnection* connection, const void* data, int length);
    // The same for pieces that make one block, whole or not at all.
    bool SendWithoutWriteReport(IInternetConnection* connection, const SSendPiece* pieces, int count);
    // The pieces as one block of the stream, whole or not at all, in one gathered write where
    // the connection can (IConnection::SendGathered); no handler. known: the context's
    // connection, already looked up by the caller.
    bool SendGathered(const SSendPiece* pieces, int count, IInternetConnection* known = nullptr);
    // A whole HTTP reply, its header and body (may be null) as one write where the connection
    // takes them as one block, whole or not at all; otherwise the header, then the body. CE_WRITE
    // follows only for what the socket did not take at once, or when something waits for the
    // output to drain (the end of the conversation, a file or stream body, a long answer).
    bool SendHTTPReply(const char* header, int headerLength, const void* body, int bodyLength);
    // True when all bytes of the packet went; the handler is told the outcome once.
    bool SendPacketWithHandler(SBinaryPacketFields* packet, IDataTransportHandler* handler, bool resetIdle);

    // ---- Send path ----

    // Completion codes of the send path (length 0 with every failure).
    enum ESendResult
    {
        SR_SENT = 0,
        SR_NO_BINARY_FORM = -784,        // the format has no binary message form
        SR_CONNECTION_NOT_OPEN = -785,
        SR_NOT_SCHEDULED = -786,
        SR_NO_QUEUE_ROOM = -789,         // the write queue has not enough room
        SR_NO_OUTPUT_BLOCK = -790,
        SR_WRITE_FAILED = -793,
        SR_NO_TRANSPORT = -798,          // no connection or no packets sender
        SR_OUTSIDE_WRITE_FAILED = -800   // WebSocket, push or external write
    };
    // The send whose transport the context waits for.
    enum ETransportSource
    {
        TS_NONE = 0,
        TS_LEGACY_QUEUE = 1,
        TS_STREAM_COPY = 2,
        TS_DATAGRAM_COPY = 3
    };
    // Bits of the provider's external buffering requirements.
    static constexpr int EBR_STREAM_NOT_COPIED = 0x01;
    static constexpr int EBR_DATAGRAM_NOT_COPIED = 0x02;
    static constexpr int EBR_NO_PACKET_PAYLOAD = 0x10;
    enum EWebSocketMsgType
    {
        WSMT_TEXT = 1,
        WSMT_BINARY = 2
    };
    static constexpr int SENT_TEXT_RING_SIZE = 10;

    // To the attached streaming sending buffer when it streams, else the current connection.
    bool SendWithSendingBuffer(const void* data, int length, IDataTransportHandler* handler);
    // A protocol record as a "vuz:Message" in the connection's format.
    bool SendMessage(IXMLAble& record, unsigned flags);
    // XML message text in the connection's format; false (handler not called) for a format
    // without XML messages.
    bool SendXMLTextMessage(const void* text, int length, IDataTransportHandler* handler, unsigned flags);
    // In order, each kept in the sent-text ring; stops at the first failure.
    bool SendXMLTextMessages(CStringsVector& texts, unsigned flags);
    bool SendBinaryFormatXMLMessage(const void* text, int length, IDataTransportHandler* handler, unsigned flags);
    // The legacy message packets of datagram-only "VUZ Bin" peers (not sent yet: false).
    bool SendBinaryPacketsFormatXMLMessage(const void* text, int length, IDataTransportHandler* handler,
                                           unsigned flags);
    // One final WebSocket frame of the message type, unmasked, in one write.
    bool SendMessageToWebSocket(EWebSocketMsgType type, const char* data, int length);
    bool SendPacketForget(SBinaryPacketFields* packet, bool resetIdle);
    // The datagram route: the bytes the sender took.
    int SendPacketDirectly(const void* data, int length, IDataTransportHandler* handler,
                           ITrailingBuffersProvider* trailing, bool resetIdle);
    // The stream route (framed on "VUZ Bin"): the packet length on success, 0 otherwise.
    int SendBinaryPacketAsMessage(const void* data, int length, IDataTransportHandler* handler,
                                  ITrailingBuffersProvider* trailing);
    // Sends the packet on the sending thread; the packet is completed (and goes back to its
    // pool) in every case, with -786 when it cannot be scheduled.
    bool ScheduleSendPacket(SBinaryPacketFields* packet, bool resetIdle);
    // The task "send binary packet" (context: the packet; id: resetIdle) and its abort.
    void TimeToSendBinaryPacket(IScheduler* scheduler, void* packet, int resetIdle, bool& reschedule);
    void AbortSendingBinaryPacket(IScheduler* scheduler, void* packet, int resetIdle);

    // Device introductions: 0 already introduced, 1 introduced now, 2 queued, 3 already queued.
    int QueueDeviceToSend(int device);
    // 1 one device introduced (more may wait), 2 a send failed, 3 nothing (more) to do.
    int SendPendingDevicesInformation();
    bool IsDeviceAnnounced(int device);
    bool IsDevicePending(int device);
    int GetDevicesAnnounced() const { return m_iDevicesAnnounced.load(); }

    // Ends the conversation once the output has gone; the context itself.
    CMessagingConnnectionContext* DisconnectGracefully();
    bool IsGracefulDisconnectRequested() const { return m_bGracefulDisconnect; }

    void InternalLogSendMessage(const std::string& text);
    void LogSendMessage(IXMLAble& record, bool sent);
    // The sent text that many entries back (0: the latest) and its message number.
    bool GetSentText(int back, unsigned int& number, std::string& text);
    int GetSentTextCount();

    int GetTransportSource();
    bool IsOutputDrained() const { return m_bOutputDrained.load(); }
    int GetStreamIdleSeconds() const { return m_iStreamIdleSeconds.load(); }
    int GetDatagramIdleSeconds() const { return m_iDatagramIdleSeconds.load(); }
    int GetDatagramsSent() const { return m_iDatagramsSent.load(); }
    int GetExternalBufferingRequirements() const { return m_iExternalBufferingRequirements.load(); }

    // ---- Datagram sender ----

    // The context's datagram sender with a reference held by the scope; null when none.
    IPacketsSender* GetPacketsSender(CStickyScope& scope);

    // ---- Datagram sender set-up ----

    // The context's name resolution (lookup of the packet peer), made on first use, with a
    // reference held by the scope; null without a provider.
    CHostAddressResolution* GetHostAddressResolution(CStickyScope& scope);
    // Detaches the datagram sender, disconnects and releases it.
    void DisconnectPacketsSender();
    int GetLocalUDPPort() const { return m_iLocalUDPPort; }
    std::string GetPacketRemoteAddress();
    int GetReconnectAttempts() const { return m_iReconnectAttempts.load(); }

    // ---- Connection maintenance (MessagingConnnectionContextMaintenance.cpp) ----

    // The times of the one-second tick, all derived from the disconnection time T.
    struct SConnectionMaintenanceTimes
    {
        int m_iDisconnectionTime = 0;     // no input for this long ends the conversation
        int m_iNearDisconnectionTime = 0; // no input for this long is logged
        int m_iKeepAliveTime = 0;         // no output for this long sends a keep-alive
        int m_iQuietTime = 0;             // no input for this long asks the peer to answer
        void Set(int disconnectionTime, bool accepted);
    };
    // Near-disconnection states of TCP and UDP.
    enum ENearDisconnectionState
    {
        NDS_NORMAL = 0,
        NDS_NEAR = 1,
        NDS_TIMED_OUT = 2
    };
    // Longest disconnection time a peer may announce.
    static constexpr int MAX_PEER_DISCONNECTION_TIME = 3600;
    // Seconds between two reconnect attempts of an outgoing connection.
    static constexpr int RECONNECT_INTERVAL = 10;

    SConnectionMaintenanceTimes GetMaintenanceTimes();
    // The keep-alive of VUZ contexts; false when a keep-alive could not be sent.
    bool PollConnectionMaintenanceMessages();
    // The keep-alive maintenance message of that type ("Alive" or "Test Message") on the open
    // stream connection, in the context's format, with the bytes SendMessage would write. On a
    // plain stream the bytes are built once for all contexts and a write the socket takes
    // whole asks for no write report (IConnection::SendGathered).
    bool SendKeepAliveMessage(SMaintenanceMessage::EMessageType type, IInternetConnection* connection);
    int GetTCPSilentSeconds() const { return m_iTCPSilentSeconds.load(); }
    int GetUDPSilentSeconds() const { return m_iUDPSilentSeconds.load(); }
    int GetTCPNearDisconnectionState() const { return m_iTCPNearState.load(); }
    int GetUDPNearDisconnectionState() const { return m_iUDPNearState.load(); }
    // The peer registered a device on this connection (a monitor identifies through its
    // monitor channel): the connection is no longer ended as unidentified.
    void SetPeerRegistered();
    bool IsPeerIdentifiedOrRegistered();
    // The peer identified itself (a registered device or a logged-in monitor): its datagram
    // session and its read buffers leave the bounds of unidentified peers.
    void SetPeerIdentified();
    // Read-buffer bytes this context holds against the bound of unidentified peers.
    size_t GetUnidentifiedBufferBytes();
    // Ends the conversation of a time-out: the hub lets go of what hangs on the context, then
    // its resources go. Called with the conversation lock held.
    void EndTimedOutConversation();
    // The same for a context whose end the hub queued: takes the conversation lock; nothing
    // when the context has ended meanwhile.
    void EndQueuedConversation();
    // The peer identified itself (identified true: logged in or registered a device) or made
    // a complete request: the identification time no longer applies, the connection leaves the
    // unidentified count of its admission ticket, and when identified the disconnection time
    // it announced before is taken now.
    void AdmitPeer(bool identified);
    // Identified, registered or made a complete request.
    bool IsPeerAdmitted();
    // Seconds an accepted stream connection has to identify its peer (or, for requests, to
    // make a complete one); 0 or less: no limit.
    void SetIdentificationTime(int seconds) { m_iIdentificationTime = seconds; }
    int GetIdentificationTime() const { return m_iIdentificationTime.load(); }
    // The admission ticket of an accepted connection; given back when the context's resources go.
    void SetAdmissionTicket(const std::shared_ptr<CAdmissionTicket>& ticket);
    // A newcomer took the connection's place among the unidentified: its tick ends it.
    bool IsAdmissionEnded();

    // ---- Outgoing conversations and keep-alive datagrams (MessagingConnnectionContextOutgoing.cpp) ----

    // Keep-alive datagrams; true when the packet was scheduled.
    bool Ping();
    bool SendMaintenancePacket();
    // The task "start vuz client conversation" and its abort; both drop the task's reference.
    void TimeToStartClientConversation(IScheduler* scheduler, void* context, int id, bool& reschedule);
    void SimpleTaskAbort(IScheduler* scheduler, void* context, int id);
    // The first message or request of an outgoing conversation.
    bool StartClientConversation();
    unsigned int GetKeepAliveNumber() const { return m_uiKeepAliveNumber.load(); }

    // ---- Connection state and end ----

    // Reports a change of the connected state to the probe; false when it is unchanged.
    bool ReportConnectionState(bool connected);
    void ContinueWriteReliableBuffer();
    void RemovePendingTasks();
    // Leaves an inert context: no hub, no reader, no connection.
    void ReleaseResources();
    // The conversation ends from within: logs the text with the minimal parameters at the
    // severity and disconnects the context.
    void EndConversation(const wchar_t* text, IBaseLogger::Severity severity);

    // ---- Logs ----

    bool GetAnyRemoteAddress(std::string& address);
    void AppendMinimalConnectionParameters(CXMLLogMessage& record);
    void AppendMaximalConnectionParameters(CXMLLogMessage& record);
    void LogStatusMessageWithMinimalConnectionParameters(const wchar_t* text);
    void LogReliableConnectionBeginning();
    void LogReliableConnectionEnding();

    // ---- Monitor channel, title and access ----

    // The new channel is referenced before the old one is released; null unbinds.
    void SetMonitorChannel(IConnectionMonitorChannel* channel);
    // Unbinds the channel only while it is the one bound; true when it was.
    bool UnbindMonitorChannel(IConnectionMonitorChannel* channel);
    // Replaces the title only with a non-empty text.
    void SetTitle(const std::wstring& title);
    std::wstring GetTitle();
    // A monitor channel is bound and has at least one user.
    bool HasRemoteIdentification();
    // A connection this server opened itself (an outgoing link): identification and access
    // checks do not apply to it. Push and external contexts are not such links.
    bool IsServerOpenedLink() const { return m_bInitiating; }
    // The device-datagram flag: device media goes to the connection only while it is set.
    void SetDeviceDatagramsEnabled(bool enable);
    bool IsDeviceDatagramsEnabled() const;
    bool IsAvailableForFreeDatagrams();
    // The device-datagram flag and the free-datagram test.
    bool IsAvailableForDeviceDatagrams();
    // IsAvailableForDeviceDatagrams, then SendPacketWithHandler(packet, packet, false) on the
    // connection the test looked at. available false: nothing was sent or completed.
    bool SendDevicePacketIfAvailable(SBinaryPacketFields* packet, bool& available);
    bool IsRemoteDeviceBroadcastAllowed();
    // The best path of a multi-path connection, else this context (the scope untouched).
    CMessagingConnnectionContext* GetPreferredConnectionContext(CStickyScope& scope);
    // Through the hub's checks of the same names.
    bool IsDeviceAccessSufficient(int device, EDeviceAccessLevel level);
    EDeviceAccessLevel GetDeviceAccessLevel(int device);

    // ---- HTTP and RTSP request being answered ----

    // Made on first use.
    SHttpReadContext* GetHttpReadContext();
    // The header values of the current request; null without a read context.
    const char* GetHTTPQueryHost();
    const char* GetHTTPAuthorization();
    const char* GetCookies();
    // The user that the current request's own credentials identified (empty: none); it goes
    // with the request.
    void SetHTTPRequestUser(const std::wstring& user);
    std::wstring GetHTTPRequestUser();
    // The current request's credentials were the logout pseudo-identity; it goes with the
    // request.
    void SetHTTPLogoutRequest();
    // True once a request (always without a request being read): its credentials are read now.
    bool BeginHTTPCredentialsRead();
    bool IsHTTPLogoutRequest();
    // The request's Origin and Referer headers (empty when absent), and whether the
    // connection runs inside TLS.
    const char* GetHTTPOrigin();
    const char* GetHTTPReferer();
    bool IsTLSConnection() const;
    // True unless the request is a HEAD request.
    bool IsHTTPDataRequest();
    int GetRTSPSequenceNumber() const { return m_iRTSPSequenceNumber.load(); }
    void SetRTSPSequenceNumber(int number) { m_iRTSPSequenceNumber = number; }
    // The text after "boundary=" of the Content-Type; null without a read context.
    const char* GetHttpContentBoundary();
    // A "bytes=first-last" Range: the start and the number of bytes (0: to the end). False,
    // with both 0, for any other value, a suffix range ("bytes=-500") included.
    bool GetHTTPRange(unsigned long long& start, unsigned long long& count);
    // The full URL of the request being answered.
    std::string GetHTTPRequestURL();
    // The path of an RTSP URL whose host starts at offset; the full URL is kept as the request's.
    void GetRTSPQuerySubject(const std::string& line, size_t offset, std::string& subject);

    // ---- HTTP replies ----

    bool SendHTTPContentHeader(const char* contentType, bool cacheable, unsigned long long length);
    bool SendHTTPContent(const char* contentType, bool cacheable, const void* body, int length, bool withBody);
    bool WriteHTMLRedirectCode(int seconds, const char* url, bool withBody);
    bool SendHTMLTextError(const char* message, bool withBody);
    // The server's status page.
    bool SendDefaultHttpContent(bool withBody);
    // A plain-text reply with the code; the body is the reason and CR LF.
    bool SendHTTPError(int code, const char* reason);
    // Ends the HTTP or RTSP conversation after the reply written so far: once it has left,
    // the sending side is shut down, then input is read and thrown away until the peer
    // closes or HTTP_LINGER_SECONDS pass, and the connection is closed. The peer so reads the
    // whole reply instead of a reset. text (may be null) is logged with the minimal
    // parameters at the severity.
    void EndHTTPAfterReply(const wchar_t* text, IBaseLogger::Severity severity);
    // True once EndHTTPAfterReply was called: no further request is read.
    bool IsHTTPEnding() const { return m_iHTTPEndState.load() != HES_NONE; }
    // True once the sending side has been shut down and input is being thrown away.
    bool IsHTTPLingering() const { return m_iHTTPEndState.load() == HES_LINGERING; }
    // One answer at a time: from a request's dispatch until its answer's last byte has been
    // written, no further request is read (what arrives stays buffered). The answer's end is
    // read from its head; an answer framed by its writer (a relayed one) passes unread, and its
    // writer tells when it is whole: CompleteHTTPAnswer, with endsConnection when the answer
    // lasted until the close (the connection then ends after it).
    bool IsHTTPAnswerOwed();
    void SetHTTPAnswerFramedByWriter();
    void CompleteHTTPAnswer(bool endsConnection);

    // ---- RTSP replies and the requests of outgoing conversations ----

    // "200 OK" with the request's CSeq, the guest session and the extra lines (each ending CR LF).
    bool SendRTSPReply(const char* extraHeaders);
    // A message with a body; on the outgoing side a request with the next sequence number.
    bool SendRTSPContent(const char* firstLine, const char* contentType, const void* body, int length);
    bool SendRTSPError(int code, const char* reason);
    bool SendRTSPOptionsRequest();
    // A HEAD request; the answer is read as a reply without a body.
    bool SentHTTPHeadersRequest();
    bool SendSocialNetworkStateCheckRequest();

    // ---- Fields ----

    bool IsAccepted() const { return m_bAccepted.load(); }
    // Device records are taken from this connection (on unless switched off by maintenance).
    bool IsDeviceInformationEnabled() const { return m_bDeviceInformation; }
    bool IsAlive() const { return m_bAlive.load(); }
    int GetDisconnectionTime() const { return m_iDisconnectionTime; }
    unsigned int GetGuestMonitorChannelID() const { return m_uiGuestChannel.load(); }
    // The connection has asked the device to stream to its guest channel (counted once in the
    // channel's streaming count).
    bool IsGuestStreaming() const { return m_bGuestStreaming.load(); }
    void SetGuestStreaming(bool streaming) { m_bGuestStreaming = streaming; }
    // ---- RTSP requests handled on the connection ----
    // Counts one; the new count (1 for the first).
    int CountRTSPRequest() { return ++m_iRTSPRequests; }
    int GetRTSPRequestCount() const { return m_iRTSPRequests.load(); }
    // ---- HTTP requests (GET, HEAD and POST) handed to the hub ----
    // Counts one; the new count (1 for the first).
    int CountHTTPRequest() { return ++m_iHTTPRequests; }
    int GetHTTPRequestCount() const { return m_iHTTPRequests.load(); }
    std::string GetReliableRemoteAddress();
    int GetReliableRemotePort() const { return m_iReliableRemotePort.load(); }
    int GetLocalTCPPort() const { return m_iLocalTCPPort; }

    // ---- Session (maintenance messages) ----
    //
    // Written while the conversation lock is held (an input thread), read from any thread.
    // ResetConversation clears the handshake flags, the peer's software parameters and its
    // storage flags, so that each conversation goes through the handshake again.

    // Maintenance message 18 switches it.
    void SetDeviceInformationEnabled(bool enable) { m_bDeviceInformation = enable; }
    // The peer's application name and version text ("Node Attributes").
    void SetRemoteApplication(const std::wstring& name, const std::wstring& version);
    std::wstring GetRemoteApplicationName();
    std::wstring GetRemoteVersionText();
    void SetRemoteSoftwareParams(EZELApplicationType type, EHWSWPlatformType platform, int version,
                                 bool canUpgradeSoftware, bool usesLocalAddresses, bool splitMessagePackets);
    EZELApplicationType GetRemoteApplicationType() const { return m_ezatRemoteApplication.load(); }
    EHWSWPlatformType GetRemotePlatform() const { return m_ehwswptRemotePlatform.load(); }
    int GetRemoteVersionNumber() const { return m_iRemoteVersionNumber.load(); }
    bool CanRemoteUpgradeSoftware() const { return m_bRemoteCanUpgrade.load(); }
    bool DoesRemoteUseLocalAddresses() const { return m_bRemoteUsesLocalAddresses.load(); }
    bool DoesRemoteSplitMessagePackets() const { return m_bRemoteSplitsMessagePackets.load(); }
    // The peer's datagram port.
    void SetPacketRemotePort(int port);
    // The token the peer gave this side ("Set Connection Token"); the context's own token
    // (GetToken) is never replaced by a peer.
    void SetPeerConnectionToken(int token)
    {
        m_iPeerConnectionToken = token;
        WakeTick();
    }
    int GetPeerConnectionToken() const { return m_iPeerConnectionToken.load(); }
    bool IsTokenTestReceived() const { return m_bTokenTestReceived.load(); }
    // The handshake needs no token test on this connection; true only for the call that set
    // the flag.
    bool FlagTokenTestReceived() { return !m_bTokenTestReceived.exchange(true); }
    std::wstring GetInterfaceName();
    // Each returns true only for the call that set the flag.
    bool SetParametersReady() { return !m_bParametersReady.exchange(true); }
    bool AreParametersReady() const { return m_bParametersReady.load(); }
    void SetFeaturesRequested() { m_bFeaturesRequested = true; }
    bool AreFeaturesRequested() const { return m_bFeaturesRequested.load(); }
    bool SetReadyReceived() { return !m_bReadyReceived.exchange(true); }
    bool IsReadyReceived() const { return m_bReadyReceived.load(); }
    void SetFileTransferUsed() { m_bFileTransferUsed = true; }
    bool IsFileTransferUsed() const { return m_bFileTransferUsed.load(); }
    // What the peer said of its storage in its "Ready".
    void SetRemoteStorage(bool recordable, bool downloadsFolder);
    bool HasRemoteRecordableStorage() const { return m_bRemoteRecordableStorage.load(); }
    bool HasRemoteDownloadsFolder() const { return m_bRemoteDownloadsFolder.load(); }
    // The index of an extra connection that a "Start New Connections" opened.
    void SetConnectionIndex(int index) { m_iConnectionIndex = index; }
    // Null when the context acts as no monitor towards another server; owned by the context.
    const CMonitorIdentification* GetLocalMonitorIdentification() const { return m_pmiOwnIdentification; }
    void SetMediaRecordingStatus(const SMediaRecorderStatus& status);
    SMediaRecorderStatus GetMediaRecordingStatus();
    // The peer's application addresses, each pair once; true when the pair is new.
    // Adds a pair to the peer's address set; false when it is there already or the set is full.
    bool MergeRemoteAppAddress(const std::wstring& address, int port);
    // Most pairs one peer may give: a node has a few local addresses.
    static constexpr size_t MAX_REMOTE_APP_ADDRESSES = 64;
    size_t GetRemoteAppAddressesCount();
    std::vector<SMaintenanceMessage::SNetworkAppAddressParams> GetRemoteAppAddresses();
    // The peer's announced disconnection time: capped at 3,600 seconds and taken only when
    // longer than the current one. On the accepted side it is taken only once the peer has
    // identified itself (AdmitPeer); until then it is kept. True when taken now.
    bool SetPeerDisconnectionTime(int seconds);
    // The opening messages of this side of the session; false without a hub or for a channel
    // kind without them.
    bool SendConnectionMessage();

    // ---- IMessagingConnectionContext ----

    void Disconnect() override;
    int GetToken() override { return m_iToken; }
    int GetIndex() override { return m_iIndex.load(); }
    void SetIndex(int index) override { m_iIndex = index; }
    int GetPriority() override { return m_iPriority.load(); }
    void SetPriority(int priority) override { m_iPriority = priority; }
    void SetInterfaceType(ENetworkInterfaceType type) override { m_enitInterfaceType = type; }
    bool IsServerSide() override { return m_bAccepted.load(); }
    bool IsPeerReady() override { return false; }
    bool IsActive() override { return m_bAlive.load(); }
    bool IsReportedUp() override { return m_bConnectedState.load(); }
    bool IsConnected() override;
    bool IsValid() override;
    std::string GetLocalAddress() override;
    bool IsExpectingNetworkInput() override { return false; }
    CPeriodicSummary* GetReceivedSummary() override { return &m_psReceived; }
    CPeriodicSummary* GetSentSummary() override { return &m_psSent; }
    bool TellsTrafficAndState() override { return true; }
    bool TellsKnownDevices() override { return true; }
    void SetOutgoingConnectionFlags(bool outgoing) override;
    void SetGuestMonitorChannelID(unsigned int id) override { m_uiGuestChannel = id; }
    void SetConnectionParameters(void* parameters) override { m_pConnectionParameters = parameters; }
    void SetPreferredContextProvider(IHasPreferredConnectionContext* provider) override { m_phpccPreferred = provider; }
    int GetRemoteDatagramPort() override { return m_iPacketRemotePort.load(); }
    bool HasStreamTransport() override;
    int GetCurrentWriteQueueLength() override;
    INetworkConnectionsProvider* GetNetworkProvider() override { return m_pncpProvider.load(); }
    void FillConnectionEntry(SConnectionEntry& entry) override;
    bool GetHTTPDownloadProgress(int id, int& percent) override;
    long long GetLastRoundTripTime() override;
    long long GetOutputQueueDelayTime() override;
    double GetQueueSaturation() override;
    void HandleDeviceDisconnection(int deviceID) override;
    bool HandlePacketArrival(INetworkConnectionsProvider* provider, const wchar_t* interfaceName,
                             const char* localAddress, const char* remoteAddress, int remotePort, int size) override;
    void HandleSummaryPeriodComplete() override;
    bool InitPacketsSender(bool& startConversation) override;
    bool IsExternalMessagingContext(IBinaryMessageWriter* writer) override;
    bool IsFCMContext(const std::string& application, const std::string& token) override;
    bool IsFCMContextOfUser(const std::string& application, const std::wstring& user) override
    {
        return m_cfConnectionFormat == ECF_FCM && m_sFCMApplication == application && m_wsFCMUser == user;
    }
    void SetFCMUser(const std::wstring& user) override { m_wsFCMUser = user; }
    std::wstring GetFCMUser() override { return m_wsFCMUser; }
    int OneSecondPassed() override;
    void SetTickClock(const std::shared_ptr<CConnectionTickClock>& clock) override;
    int ScheduledTick() override;
    int SecondsUntilNextTick() override;
    int ReportState(char* buffer, int size) override;
    void ScheduleStartClientConversation() override;
    void SetConnectionProbe(IConnectionProbe* probe) override;
    void SetDisconnectionTime(int seconds, bool accepted) override;
    void SetLocalMonitorIdentification(CMonitorIdentification* identification) override;
    void SetPacketStream() override;
    void SetSecurePacketStream() override;
    void SetReliableSendingBuffer(CSafeStreamBuffer* buffer) override;
    void StopTimers() override;
    void StartTimers() override;
    bool GetRemoteAddressTexts(std::vector<std::string>& texts) override;
    bool VerifyContext(INetworkConnectionsProvider* provider, const wchar_t* interfaceName, const char* localAddress,
                       const char* remoteAddress, int port, int datagramPort) override;

    // IDataTransportHandler
    bool HandleTransportDone(const void* data, int length, int result) override;
    // IAddressResolutionHandler
    void HandleAddressResolved(const char* text, in_addr* address) override;

    // ---- WebSocket ----

    // Largest message taken from a browser, its fragments joined; a larger one ends the
    // connection with the close code 1009.
    static constexpr unsigned int MAX_WEB_SOCKET_MESSAGE = 1048576;
    // Frame reader states.
    enum EWebSocketFrameState
    {
        WSFS_NONE = 0,
        WSFS_HEADER = 1,
        WSFS_PAYLOAD = 2
    };
    // Answers the pending HTTP upgrade (subprotocol "vuz") and switches the context to format
    // 10. False, with nothing sent, when the request is no acceptable upgrade (an Origin that
    // is not the Host included) or the answer could not be written.
    bool AnswerWebSocketRequest();
    void SetWebSocketFormat();
    int GetWebSocketFrameState() const { return m_wssWebSocket.GetFrameState(); }
    // A whole message from the browser; false when it is no JSON.
    bool HandleWebSocketMessage(const char* payload, int length);
    // The object's JSON text as a text frame; false on a context whose format is not 10.
    bool SendMessage(CJSONObjectPtr& object);
    bool SendWebSocketAliveMessage();

    // ---- end of WebSocket ----

    // ---- RTMP server side ----
    //
    // After the first byte 0x03: the plain handshake (C0/S0, C1/S1 and S2, C2), then chunked
    // messages read with the RTMP codec and handed to the hub. The writers below write
    // directly to the connection, piece by piece; AMF0 numbers are doubles.

    // RTMP states.
    static constexpr int RTMP_WAITING_C1 = 1;
    static constexpr int RTMP_WAITING_C2 = 2;
    static constexpr int RTMP_READING_MESSAGES = 3;
    // Handshake blocks C1, S1, C2 and S2.
    static constexpr int RTMP_HANDSHAKE_BLOCK_SIZE = 1536;
    static constexpr unsigned int RTMP_DEFAULT_CHUNK_SIZE = 128;
    // Window acknowledgement size and peer bandwidth announced to every player.
    static constexpr unsigned int RTMP_WINDOW_SIZE = 1250000;
    // Chunk stream identifiers and message types written.
    static constexpr unsigned char RTMP_CONTROL_CHUNK_STREAM = 2;
    static constexpr unsigned char RTMP_COMMAND_CHUNK_STREAM = 3;
    static constexpr unsigned char RTMP_DATA_CHUNK_STREAM = 4;
    static constexpr unsigned int RTMP_MT_SET_CHUNK_SIZE = 1;
    static constexpr unsigned int RTMP_MT_USER_CONTROL = 4;
    static constexpr unsigned int RTMP_MT_WINDOW_ACK_SIZE = 5;
    static constexpr unsigned int RTMP_MT_PEER_BANDWIDTH = 6;
    static constexpr unsigned int RTMP_MT_AMF0_DATA = 18;
    static constexpr unsigned int RTMP_MT_AMF0_COMMAND = 20;

    // Called by format detection on the first byte 0x03: makes S1 and answers C0 with S0.
    bool InitRTMPServer();
    // The format-3 reader; false ends the conversation.
    bool ReadRTMP();

    // Protocol and user control messages (chunk stream 2, message stream 0).
    bool SendWindowAcknowledgementSize();
    bool SendPeerBandwidth();
    // The outgoing chunk size becomes size once the message went; 0 and sizes above
    // 0x7FFFFFFF are refused.
    bool SendSetRTMPMaxChunkSize(unsigned int size);
    // User control event 0 (Stream Begin) and 32 for the stream.
    bool SendRTMPClearStream(unsigned int stream);
    bool SendRTMPControlReady(unsigned int stream);

    // AMF0 commands on message stream "stream" (chunk stream 3, type 20).
    bool SendRTMPConnectionSuccess(unsigned int stream);
    bool SendRTMPCreateStreamReply(unsigned int stream, double transaction, unsigned int newStream);
    bool SendRTMPEmptyReply(unsigned int stream, double transaction);
    bool InvokeBWDone(unsigned int stream);
    bool InvokeFCSubscribe(const std::string& description, unsigned int stream);
    // The name is not sent.
    bool InvokePlayStartStatus(const std::string& name, long long timecodeOffset, unsigned int stream);
    bool InvokeRTMPStatus(const std::string& details, unsigned int stream, const char* code,
                          const char* description);
    bool InvokePlayResetStatus(const std::string& details, unsigned int stream);
    bool InvokeRTMPPublish(const std::string& name, const std::string& publishType, unsigned int stream);

    // AMF0 data messages (chunk stream 4, type 18) in one write; true once encoded.
    bool NotifySampleAccess(unsigned int stream);
    bool InvokeRTMPDataStart(unsigned int stream);

    // A command message: the 12-byte header, then the payload in chunks.
    bool SendRTMPInvoke(const unsigned char* payload, int length, unsigned stream);
    // The payload in pieces of the outgoing chunk size, the first one alreadyInChunk bytes
    // shorter, each later one after the byte 0xC0 | chunkStream.
    bool SendRTMPPayloadChunks(const unsigned char* data, unsigned length, unsigned char chunkStream,
                               unsigned alreadyInChunk);

    int GetRTMPState() const { return m_iRTMPState; }
    unsigned int GetRTMPOutChunkSize() const { return m_uiRTMPOutChunkSize.load(); }
    // The chunk size the peer set for its messages.
    unsigned int GetRTMPInChunkSize() const;
    // Sent as "clientid" in status messages.
    void SetRTMPClientID(int id) { m_iRTMPClientID = id; }
    int GetRTMPClientID() const { return m_iRTMPClientID.load(); }

    // ---- end of RTMP server side ----

    // ---- Web server extensions ----

    // The extension's private-data slot on this connection; without one null, or a new null
    // slot when create is set. Every slot goes back to its extension (ReleasePrivateData)
    // when the context is destroyed. Defined in MessagingConnnectionContextWeb.cpp.
    void** GetWebExtensionDataPtr(class IWebServerExtension* extension, bool create);
    // The storage upload agent that answers the current request (not owned; null detaches).
    void SetFileUploadAgent(class CFileUploadAgent* agent);
    class CFileUploadAgent* GetFileUploadAgent();
    // A web extension's answer that is written in pieces after the request's call has
    // returned: while it continues, a connection that ends after its answer is not ended.
    void SetHTTPReplyContinues(bool continues) { m_bHTTPReplyContinues = continues; }
    // The open file the body of the POST being accepted is written to as it arrives (-1: kept
    // in memory); set by the extension that accepts it, on the reading thread, and dropped
    // when the request has been handled. The file is the extension's.
    void SetHTTPBodyFile(int descriptor) { m_iHTTPBodyFile = descriptor; }
    // Free bytes of the stream output queue; 0 without a connection.
    int GetReliableOutputQueueAvailableLength();
    int GetAvailableReliableWriteQueueLength() { return GetReliableOutputQueueAvailableLength(); }

    // ---- end of web server extensions ----

    // ---- Legacy message packets ----
    //
    // Datagram-only "VUZ Bin" peers (channel kind 1 without a packet stream) take XML
    // messages as zlib-compressed message packets (type 18). Each message waits in a ring of
    // SLegacyMessageRing::SLOTS slots; the head of the queue goes one fragment at a time, each
    // with a new packet number, the next only once the peer acknowledged it; a fragment left
    // unacknowledged goes again every fifth round-trip time. All of it is guarded by the
    // message-ring mutex; every scheduled task holds a reference to the context.

    // Message flags of the sequenced packets.
    // The sender ends the session (the last packet of a legacy datagram peer's session).
    static constexpr unsigned MPF_DISCONNECT = 0x02;
    static constexpr unsigned MPF_NUMBERED = 0x04;
    static constexpr unsigned MPF_ACKNOWLEDGEMENT = 0x08;
    static constexpr unsigned MPF_MORE_FRAGMENTS = 0x20;
    // A legacy datagram peer (a packets sender and no packet stream) is told that the session
    // ends: an empty message packet with the disconnect flag, numbered one above the last one
    // sent and acknowledging the last one received. False when nothing was sent.
    bool SendFinalMessagePacket();
    // Missing-response ticks (each one round-trip time) before a fragment goes again.
    static constexpr int MESSAGE_RESEND_TICKS = 5;
    // Largest fragment: the 16-bit payload length of a message packet, within one datagram.
    static constexpr int MAX_MESSAGE_FRAGMENT_SIZE = 65488;

    // Starts the head of the queue when it is not being sent; false without a ring, a hub or
    // a head.
    bool SendCurrentPacketInQueue();
    // Sends the head fragment; the ring lock is held and is released around the transport
    // (and stays released when the send failed).
    bool SendCurrentPacketProtected(CMutexProtection& ringLock);
    // The standalone acknowledgement of the last received numbered packet.
    bool SendAcknowledgePacket();
    // Tasks "send msg queue packet", "resend packet message counter" and "send ack".
    void TimeToSendCurrentPacket(IScheduler* scheduler, void* context, int id, bool& reschedule);
    void AbortSendingCurrentPacket(IScheduler* scheduler, void* context, int id);
    void TimeToCountMissingResponse(IScheduler* scheduler, void* context, int id, bool& reschedule);
    void TimeToSendAckPacket(IScheduler* scheduler, void* context, int id, bool& reschedule);
    void AbortSendingAckPacket(IScheduler* scheduler, void* context, int id);
    // The reader of the peer's message packets: a numbered packet arrived (an acknowledgement
    // is owed); an acknowledgement number arrived (false: the packet's handling ends here,
    // a graceful disconnect is under way); the owed acknowledgement goes now, on the head
    // fragment or alone.
    void SetMessageAcknowledgementOwed();
    bool HandleMessagePacketAcknowledgement(unsigned int number);
    void SendOwedMessageAcknowledgement();
    // A message whose fragments would pass the reassembly bound is refused whole (a Warning
    // record); its later fragments are dropped up to its last. True: drop this payload.
    bool RefuseOutOfRangeFragment(unsigned flags, bool numbered, int length);
    // Views for the state report and tests.
    bool HasLegacyMessageRing();
    int GetLegacyRingUsedCount();
    int GetLegacyRingHighestUsedCount();
    int GetLegacyRingFullCount();
    int GetMessagePacketsInFlight();
    int GetMissingResponseTicks();
    unsigned int GetMessageNumberCounter();
    int GetQueuedMessageBytes() const { return m_iQueuedMessageBytes.load(); }
    bool IsMessageAcknowledgementOwed();

    // ---- end of legacy message packets ----

    // ---- Connection measures ----

    double GetAverageQueueSaturation();
    long long GetShortestOutputQueueDelayTime();
    bool IsIncludePacketPayloadRequired() const;
    // Bytes read from the stream: counted as received (plus 40) while no packet stream is
    // attached.
    void SumTCPReadSize(int bytes);
    std::string GetXMLMessageText(SConnectionChannelContext* channel) const;

    // ---- end of connection measures ----

protected:
    virtual ~CMessagingConnnectionContext();

private:
    // Tells the connections set that the remote addresses changed, so that datagrams from the
    // peer find the context; nothing while the context has no datagram port. No context lock
    // may be held.
    void RemoteAddressesChanged();
    bool LoggerTakes(IBaseLogger::Severity severity) const;
    // The hub with a reference held by the scope; null after ReleaseResources.
    IConnectionsHub* GetHub(CStickyScope& scope);
    // The bound monitor channel with a reference held by the scope; null when there is none.
    IConnectionMonitorChannel* GetBoundMonitorChannel(CStickyScope& scope);
    void ExchangeHub(IConnectionsHub* hub);
    // Connection mutex held: a new reader over the connection replaces the current one, which
    // is let go.
    void ReplaceReaderLocked(IInternetConnection* connection);
    // Connection mutex held: the reader is deleted once the conversation lock is free.
    void RetireReaderLocked(CBufferedConnectionReader* reader);
    // Connection mutex held: the context's connection becomes this one, under a new serial.
    void SetConnectionLocked(IInternetConnection* connection);
    void DeleteRetiredReaders();
    // One step of format detection; see Conversation.
    enum EDetection
    {
        DET_READ,       // the format is known: run its reader
        DET_AGAIN,      // a secure wrapper was put in place: look at its first byte
        DET_WAIT,       // no byte yet
        DET_CLOSED,     // no byte and the connection is closed
        DET_REFUSED     // the conversation was ended
    };
    EDetection DetectFormat(bool allowInsecure, bool allowSecure);
    bool RunReader();
    void LogWithMinimalConnectionParameters(const wchar_t* text, IBaseLogger::Severity severity);
    // The deepest element nesting of the text (a rough count that needs no valid XML).
    static int MeasureNestingDepth(const std::string& text);

    // Kind and format.
    std::atomic<EConnectionFormat> m_cfConnectionFormat;
    int m_ezelReadState;
    std::atomic<int> m_iChannelKind;
    ETransportLayerProtocol m_etlpTransport;
    std::atomic<bool> m_bAccepted;
    bool m_bInitiating;
    std::atomic<bool> m_bAlive;
    bool m_bGracefulDisconnect;
    std::atomic<bool> m_bConnectedState;
    bool m_bAvoidBusyCPU;
    std::atomic<bool> m_bDeviceInformation;
    std::atomic<bool> m_bDeviceDatagrams;
    std::atomic<int> m_iDisconnectionTime;

    // Addresses (the texts are guarded by the connection mutex).
    std::atomic<INetworkConnectionsProvider*> m_pncpProvider;
    std::wstring m_wsInterfaceName;
    std::atomic<ENetworkInterfaceType> m_enitInterfaceType;
    std::string m_sLocalAddress;
    int m_iLocalTCPPort;
    int m_iLocalUDPPort;
    std::string m_sReliableRemoteName;
    std::string m_sReliableRemoteAddress;
    std::atomic<int> m_iReliableRemotePort;
    std::string m_sPacketRemoteName;
    std::string m_sPacketRemoteAddress;
    std::atomic<int> m_iPacketRemotePort;
    int m_iToken;
    std::atomic<int> m_iIndex;
    std::atomic<int> m_iPriority;

    // Transport objects (connection mutex).
    IInternetConnection* m_piicConnection;       // borrowed: the reader holds its reference
    std::atomic<unsigned long long> m_ullConnectionSerial;
    CBufferedConnectionReader* m_pbcrReader;
    CSecureInternetConnection* m_psicLegacySecure; // counted
    CBufferedConnectionReader* m_pbcrSavedReader;  // the reader the legacy wrapper reads through
    IInternetConnection* m_piicLegacyWrapped;      // borrowed: compared only
    CStdSecureSession* m_psssTLS;                  // counted
    IInternetConnection* m_piicTLSTransport;       // borrowed: compared only
    CSafeStreamBuffer* m_pssbSendingBuffer;        // counted
    IHasPreferredConnectionContext* m_phpccPreferred;
    void* m_pConnectionParameters;

    // Hub links.
    IConnectionsHub* m_pmpmProtocol; // counted (connection mutex)
    IXMLLogger* m_pxlLogger;
    IScheduler* m_pisScheduler;
    IConnectionProbe* m_picpProbe;                // counted (connection mutex)
    CMonitorIdentification* m_pmiOwnIdentification;
    std::string m_sFCMApplication;
    std::string m_sFCMToken;
    std::wstring m_wsFCMUser; // set before the context is shared, then read only
    IBinaryMessageWriter* m_pbmwExternalWriter;
    std::set<int> m_setPendingDevices;
    std::set<int> m_setAnnouncedDevices;
    std::atomic<unsigned int> m_uiGuestChannel;
    std::atomic<bool> m_bGuestStreaming{false};

    // Monitor side (the monitor channel is counted; both under the connection mutex).
    IConnectionMonitorChannel* m_pmcMonitorChannel = nullptr;
    std::wstring m_wsTitle;
    SHttpReadContext* m_phrcHttpRead = nullptr;
    std::string m_sHTTPRequestURL; // connection mutex
    std::atomic<int> m_iRTSPSequenceNumber{0};
    std::atomic<int> m_iRTSPRequests{0};
    std::atomic<int> m_iHTTPRequests{0};

    // Reading.
    SConnectionChannelContext m_vccChannels[2];
    std::atomic<unsigned int> m_uiLastReceivedMessageNumber;

    // Timers and statistics.
    CPreciseTimer m_ptConversationTimer;
    CPreciseTimer m_ptConnectedTimer;
    std::atomic<long long> m_llLastRoundTripTime;
    // Both summaries: counted by the conversation, closed by the connections set's period tick.
    CMutualExclusion m_meSummaries;
    CPeriodicSummary m_psReceived;
    CPeriodicSummary m_psSent;
    // The tick clock has been told of traffic in the current summary period (m_meSummaries).
    bool m_bTrafficNoted = false;
    // Under m_meSummaries, after a count: the clock hears of the period's first one.
    void NoteTrafficLocked();

    // Locks.
    CMutualExclusion m_meConversation;
    int m_iConversationDepth;                      // conversation lock held
    CMutualExclusion m_meConnection;
    std::vector<CBufferedConnectionReader*> m_vRetiredReaders; // connection mutex

    // ---- HTTP and RTSP request reader ----

public:
    // Longest request or header line, its line end not counted; a longer request line is
    // answered 414, a longer header line 431, and the connection ends.
    static constexpr int MAX_HTTP_LINE = 8192;
    // Largest body read without the hub's consent.
    static constexpr int MAX_HTTP_BODY_WITHOUT_CONSENT = 4096;
    // Largest header block of one request (line ends included) and most lines in it; more is
    // answered 431 and ends the connection.
    static constexpr int MAX_HTTP_HEADER_BYTES = 65536;
    static constexpr int MAX_HTTP_HEADER_LINES = 200;
    // Seconds an ending HTTP connection reads and throws away input after its reply.
    static constexpr int HTTP_LINGER_SECONDS = 2;

private:
    enum EHTTPEndState
    {
        HES_NONE = 0,
        HES_AFTER_REPLY = 1, // waiting for the reply to go out
        HES_LINGERING = 2,   // sending side shut down, input thrown away
        HES_STARTING = 3     // the end's terms are being set
    };
    // Appends input to the current line; 1 once it holds a whole line (its end included), 0
    // while the line goes on, -1 when it is longer than MAX_HTTP_LINE.
    int ReadHTTPLine(SHttpReadContext& http, int& received);
    bool SkipRTSPInterleavedFrames(SHttpReadContext& http, int& received);
    void ParseHTTPRequestLine(SHttpReadContext& http, const std::string& line);
    void ParseHTTPHeaderLine(SHttpReadContext& http, const std::string& line);
    // After the header block: the status of a request that cannot be served (its framing is
    // unsafe or its method unknown) with its reason and the text logged, else 0.
    int CheckHTTPRequestFraming(SHttpReadContext& http, const char*& reason, const wchar_t*& text);
    // Answers the request with the code (in its protocol, echoing the CSeq of an RTSP request)
    // and ends the conversation after the answer; on an outgoing conversation nothing is
    // answered and it ends at once (false).
    bool RefuseHTTPRequest(int code, const char* reason, const wchar_t* text);
    // Starts the end of EndHTTPAfterReply; with waitForReply, the reply must still follow the
    // write counted as writeMark, and no file body or stream may still be going out.
    void BeginHTTPEnd(bool waitForReply, unsigned int writeMark);
    // The ending goes on: called after a dispatch, when the output drains and every second.
    void ContinueHTTPEnd();
    // Every write on an accepted HTTP conversation goes through the answer's track: an answer
    // whose head ends the connection ("Connection: close", or a body that lasts until the
    // close) ends the conversation after it, and the answer's last byte lets the next request
    // be read. writeMark: the writes counted before this one.
    void NoteHTTPAnswer(const SSendPiece* pieces, int count, unsigned int writeMark);
    // What a write or a writer's word did to the answer: the end it starts, the reading it
    // lets go on.
    void TakeHTTPAnswerNote(const CHttpAnswerTrack::SNote& note, unsigned int writeMark);
    // While an answer is owed: the input waits (true); the reading goes on once it is whole.
    bool HoldHTTPInput();
    // The owed answer is whole: held input is read again.
    void ReleaseHTTPInput();
    // The owed answer is still to be written (a body until the close is not waited for).
    bool IsHTTPAnswerUnfinished();
    // The socket under the secure sessions.
    IInternetConnection* GetTransport(CStickyScope& scope);
    // The tick's part of an ending: true when the connection was closed.
    bool TickHTTPEnd();
    // Reads and throws away what the peer sends while the conversation ends.
    void DiscardHTTPInput();
    // The body phase and the dispatch; see ReadHTTP.
    bool ReadHTTPBody(SHttpReadContext& http);
    void DispatchHTTPRequest(SHttpReadContext& http);
    void SetHTTPRequestURL(const std::string& url);

    // ---- Binary chunk reader state ----

    // One pass of the format 2 reader over the current state; false ends the reading with
    // the result in result.
    bool ReadBinaryChunkStep(bool& result);
    // The continuation test after each pass; go is false when the reader returns (with result).
    bool TestReliableParsingConinuity(bool& result);
    void DispatchBinaryPayload();
    // Inflates into the channel's additional-data block (position and end 0 first); the zlib
    // code, or INFLATE_TOO_BIG when the text would pass the XML reader's bound.
    int InflateIntoChannel(SConnectionChannelContext* channel, const void* data, int length);
    static const int INFLATE_TOO_BIG = -1000;
    void LogInflateTooBig(int length);
    // Received traffic of the stream reader.
    void CountReceivedBytes(int bytes);
    // Stream progress of the connection maintenance.
    void HandleTCPProgress();
    void LogPendingPacketHandling(const wchar_t* text);

    unsigned char m_vuchFrameHeader[8] = {};
    int m_iFrameHeaderCount = 0;
    unsigned int m_uiFramePayloadLength = 0;
    unsigned int m_uiFramePayloadCount = 0;
    std::string m_sFramePayload;             // the payload block (conversation lock)
    // Frame payload growth: at most this many bytes are added ahead of what arrives.
    static constexpr size_t FRAME_PAYLOAD_GROWTH = 65536;
    // Makes room in the payload block for the next bytes of the frame; false (the frame is
    // dropped) when an unidentified peer would pass its bounds or memory runs out.
    bool GrowFramePayload();
    // The largest frame an unidentified accepted peer may announce; 0 when the peer is not bounded.
    size_t UnidentifiedFrameLimit();
    // Takes bytes from the unidentified peers' budget; true at once for identified peers.
    bool TakeUnidentifiedBytes(size_t bytes);
    // Gives back what the context holds; an unidentified peer also frees its read blocks.
    void GiveUnidentifiedBytes(bool freeBlocks);
    std::mutex m_mtxUnidentifiedBytes;
    std::shared_ptr<CUnidentifiedPeersBudget> m_spPeersBudget; // (unidentified-bytes mutex)
    size_t m_stUnidentifiedBytes = 0;                          // (unidentified-bytes mutex)
    std::atomic<bool> m_bPeerIdentified{false};
    std::string m_sFragments;                // reassembly of datagram message fragments
    CMutualExclusion m_meBinarySend;         // the writer's send block
    std::vector<unsigned char> m_vSendBlock;

    // ---- Datagram packet state ----

    std::atomic<int> m_iTokenKeepAliveState{0};
    std::atomic<unsigned int> m_uiLastPingToken{0xFFFFFFFFU};
    std::atomic<unsigned int> m_uiKeepAliveNumber{0};
    std::atomic<int> m_iReceivedDatagrams{0};
    std::atomic<bool> m_bTokenTestReceived{false};
    std::atomic<int> m_iUDPProgress{0};
    std::atomic<int> m_iTCPProgress{0};
    CBiPacketStream* m_pbpsPacketStream = nullptr;          // counted (connection mutex)
    // The reader the TLS session reads its transport through (owned by the session;
    // connection mutex).
    CBufferedConnectionReader* m_pbcrTLSInnerReader = nullptr;
    // The stream packets' share of the conversation: a new session restarts it, an end,
    // a reset or the coming wrap of the numbers ends it (with reconnect wanted).
    void RestartStreamConversation();
    void EndPacketStream(bool reconnect);
    // The accepted side drops TLS: the transport is the current connection again.
    void RemoveStdSecureConnection();
    // Holds one count of the hub's unidentified datagram sessions until it is let go.
    struct SSessionCount
    {
        std::mutex m_mtx;
        std::shared_ptr<std::atomic<int>> m_spCounter;
        void Take(const std::shared_ptr<std::atomic<int>>& counter);
        void Drop();
        ~SSessionCount() { Drop(); }
    };
    SSessionCount m_scUnidentifiedSession;

    // ---- Datagram sender state ----
    CMutualExclusion m_mePacketsSender;
    IPacketsSender* m_pipsPacketsSender = nullptr;       // counted (packets-sender mutex)
    CMutualExclusion m_meResolution;
    CHostAddressResolution* m_pharResolution = nullptr;  // counted (resolution mutex)
    std::atomic<int> m_iReconnectAttempts{0};

    // ---- Tick clock ----
    // The context's seconds: its own ticks (OneSecondPassed) and, once it is in a set, the
    // seconds of the set's tick clock since then.
    long long TickNow() const;
    // The set ticks the context at its next sweep (a change its tick must look at soon).
    void WakeTick();
    // The device entered the introductions: the set tells the context when it disconnects.
    void NoteKnownDevice(int device);
    // Seconds since it was last set, growing by themselves with the context's seconds.
    class CTickSeconds
    {
    public:
        explicit CTickSeconds(const CMessagingConnnectionContext& owner) : m_rOwner(owner) {}
        CTickSeconds(const CTickSeconds&) = delete;
        CTickSeconds& operator=(const CTickSeconds&) = delete;
        int load() const
        {
            return static_cast<int>(m_rOwner.TickNow() - m_llOrigin.load(std::memory_order_relaxed));
        }
        CTickSeconds& operator=(int seconds)
        {
            m_llOrigin.store(m_rOwner.TickNow() - seconds, std::memory_order_relaxed);
            return *this;
        }

    private:
        const CMessagingConnnectionContext& m_rOwner;
        std::atomic<long long> m_llOrigin{0};
    };
    std::atomic<long long> m_llOwnSeconds{0};
    std::atomic<CConnectionTickClock*> m_pctcTickClock{nullptr};
    std::atomic<long long> m_llTickClockBase{0};   // the clock's second when the context joined it
    std::shared_ptr<CConnectionTickClock> m_spTickClock;   // set once (m_mtxMaintenanceTimes)
    std::atomic<bool> m_bTickWakeAsked{false};

    // ---- Connection maintenance state ----
    // The tick found the conversation over: the hub ends it now or, in a storm of ends, a
    // little later (the hub's EndConversationSoon).
    void EndConversationSoon();
    std::atomic<bool> m_bEndRequested{false};
    // Starts a lookup of the reliable (or packet) remote name when its address is unknown.
    void ResolveRemoteName(bool reliable);
    // Steps of the tick; each returns -1 to go on, else the tick's result.
    int TickClosedConnection();
    int TickDatagramTimeout(const SConnectionMaintenanceTimes& times, bool hasConnection);
    int TickStreamTimeout(const SConnectionMaintenanceTimes& times, IInternetConnection* connection);
    // The silence of the stream peer for that long is confirmed.
    bool IsPeerSilenceConfirmed(IInternetConnection* connection, int seconds);
    void TickKeepAlive(const SConnectionMaintenanceTimes& times, IInternetConnection* connection);
    void LogMaintenance(const wchar_t* text, const wchar_t* name, int value, IBaseLogger::Severity severity);
    // Back to the state of a new conversation (the silent counters are kept).
    void ResetMaintenanceState();
    std::mutex m_mtxMaintenanceTimes;
    SConnectionMaintenanceTimes m_cmtTimes;      // m_mtxMaintenanceTimes
    CTickSeconds m_iTCPSilentSeconds{*this};
    CTickSeconds m_iUDPSilentSeconds{*this};
    std::atomic<int> m_iTCPNearState{NDS_NORMAL};
    std::atomic<int> m_iUDPNearState{NDS_NORMAL};
    std::atomic<int> m_iUnidentifiedSeconds{0};
    std::atomic<bool> m_bPeerRegistered{false};
    std::atomic<bool> m_bPeerAdmitted{false};
    std::atomic<int> m_iIdentificationTime{CConnectionAdmission::DEFAULT_IDENTIFICATION_TIME};
    std::atomic<int> m_iPendingPeerDisconnectionTime{0};
    std::mutex m_mtxAdmissionTicket;
    std::shared_ptr<CAdmissionTicket> m_spAdmissionTicket; // m_mtxAdmissionTicket
    // Takes the announced time now (the rules of SetPeerDisconnectionTime, without the wait).
    bool TakePeerDisconnectionTime(int seconds);
    CScheduledTaskMethod<CMessagingConnnectionContext> m_stmStartClientTask{
        this, &CMessagingConnnectionContext::TimeToStartClientConversation,
        &CMessagingConnnectionContext::SimpleTaskAbort};

    // ---- Session state ----
    void ResetSessionState();
    std::mutex m_mtxSession;                 // the texts, the addresses and the recording status
    std::wstring m_wsRemoteApplicationName;
    std::wstring m_wsRemoteVersion;
    std::atomic<EZELApplicationType> m_ezatRemoteApplication{static_cast<EZELApplicationType>(0)};
    std::atomic<EHWSWPlatformType> m_ehwswptRemotePlatform{static_cast<EHWSWPlatformType>(0)};
    std::atomic<int> m_iRemoteVersionNumber{0};
    std::atomic<bool> m_bRemoteCanUpgrade{false};
    std::atomic<bool> m_bRemoteUsesLocalAddresses{false};
    std::atomic<bool> m_bRemoteSplitsMessagePackets{false};
    std::atomic<int> m_iPeerConnectionToken{0};
    std::atomic<bool> m_bParametersReady{false};
    std::atomic<bool> m_bFeaturesRequested{false};
    std::atomic<bool> m_bReadyReceived{false};
    std::atomic<bool> m_bFileTransferUsed{false};
    std::atomic<bool> m_bRemoteRecordableStorage{false};
    std::atomic<bool> m_bRemoteDownloadsFolder{false};
    std::atomic<int> m_iConnectionIndex{0};
    SMediaRecorderStatus m_mrsRemoteRecorderStatus;
    std::set<SMaintenanceMessage::SNetworkAppAddressParams> m_setRemoteAppAddresses;

    // ---- Send path state ----
    // Removes the scheduled packet sends (each is completed).
    void RemoveSendPathTasks();
    void ResetSendState();
    // Copy-and-wait: copies the bytes into the record's output block and marks the transport
    // source; the context references itself until the transport reports the send.
    enum ECopyStart
    {
        CS_STARTED,
        CS_BUSY,
        CS_NO_BLOCK
    };
    ECopyStart BeginCopyAndWait(int source, const void* data, int length, const void*& copy, unsigned int& serial);
    // The transport refused the copy: the send state is cleared for the next send.
    void EndRefusedCopyAndWait(unsigned int serial);
    int SendPacketDirectly(const void* data, int length, IDataTransportHandler* handler,
                           ITrailingBuffersProvider* trailing, bool resetIdle, int& failure);
    int SendBinaryPacketAsMessage(const void* data, int length, IDataTransportHandler* handler,
                                  ITrailingBuffersProvider* trailing, int& failure);
    // The same on a connection already looked up (null for none).
    int SendBinaryPacketOnConnection(IInternetConnection* connection, bool external, const void* data, int length,
                                     IDataTransportHandler* handler, ITrailingBuffersProvider* trailing,
                                     int& failure);
    // SendPacketWithHandler; a stream send goes to *known when given instead of a new look-up.
    bool SendPacketWithHandlerOn(SBinaryPacketFields* packet, IDataTransportHandler* handler, bool resetIdle,
                                 IInternetConnection* const* known);
    // The free-datagram test; connection is the one it looked at, its reference in scope.
    bool IsAvailableForFreeDatagrams(CStickyScope& scope, IInternetConnection*& connection);
    int FrameAndSendPacket(CMemBlockPtr& block, IInternetConnection* connection, const void* data, int length,
                           IDataTransportHandler* handler, ITrailingBuffersProvider* trailing, int& failure);
    void CountSent(int bytes);
    void LogSendFailure(const wchar_t* text, const wchar_t* name, int value, IBaseLogger::Severity severity);

    std::atomic<int> m_iExternalBufferingRequirements{0};
    // Guards the transport source (and the legacy message queue).
    CMutualExclusion m_meMessageRing;
    int m_iTransportSource = TS_NONE;
    unsigned int m_uiTransportSerial = 0;
    int m_iCopyReferences = 0;                 // self references of copies in flight
    unsigned int m_uiMessageNumberCounter = 0; // numbers of the legacy message packets
    std::atomic<int> m_iQueuedMessageBytes{0}; // legacy message queue
    CMemBlockPtr m_mbpOutputBlocks[2];         // copy-and-wait copies: stream, datagram
    CMutualExclusion m_meMessageBlock;
    CMemBlockPtr m_mbpMessageBlock;            // framing of packets on streams
    std::atomic<bool> m_bOutputDrained{false};
    CTickSeconds m_iStreamIdleSeconds{*this};
    CTickSeconds m_iDatagramIdleSeconds{*this};
    std::atomic<int> m_iDatagramsSent{0};
    std::atomic<int> m_iDevicesAnnounced{0};
    std::atomic<int> m_iGracefulSeconds{0};
    // The end of an HTTP conversation after its reply (EHTTPEndState), the seconds it has
    // lingered, whether it waits for a reply still to be written, and the writes seen.
    std::atomic<int> m_iHTTPEndState{HES_NONE};
    int m_iHTTPLingerSeconds = 0;
    bool m_bHTTPEndWaitsForReply = false;
    unsigned int m_uiHTTPEndWriteMark = 0;
    std::atomic<bool> m_bHTTPReplyContinues{false};
    // The answer being written (CHttpAnswerTrack), whether a request waits behind it and
    // whether the socket's input is held for it; under m_mxHTTPAnswer.
    std::mutex m_mxHTTPAnswer;
    CHttpAnswerTrack m_hatHTTPAnswer;
    bool m_bHTTPReadHeld = false;
    // The transport whose input is held (counted), or null.
    IInternetConnection* m_piicHTTPInputHeld = nullptr;
    // The connection ends after an answer cut short: nothing more is waited for.
    std::atomic<bool> m_bHTTPAnswerAbandoned{false};
    int m_iHTTPBodyFile = -1;
    std::atomic<unsigned int> m_uiStreamWrites{0};
    CMutualExclusion m_meSentTexts;
    struct SSentText
    {
        unsigned int m_uiNumber = 0;
        std::string m_sText;
    };
    SSentText m_vstSentTexts[SENT_TEXT_RING_SIZE];
    int m_iSentTextIndex = 0;
    int m_iSentTextCount = 0;
    CScheduledTaskMethod<CMessagingConnnectionContext> m_stmSendPacketTask{
        this, &CMessagingConnnectionContext::TimeToSendBinaryPacket,
        &CMessagingConnnectionContext::AbortSendingBinaryPacket};
    // WebSocket state: the upgrade, the frame reader and writer.
    friend class CWebSocketServerSide;
    CWebSocketServerSide m_wssWebSocket{*this};
    // End of WebSocket state.

    // RTMP state.

    // Encodes the values into a buffer of that size and sends them as a command; false when
    // they do not fit or the header write failed.
    bool SendRTMPValues(CRTMPValuesVector& values, int bufferSize, unsigned int stream);
    // One complete control message.
    bool SendRTMPControl(unsigned int type, const unsigned char* payload, int length);
    // A data message: header and payload in one write.
    bool SendRTMPData(CRTMPValuesVector& values, int bufferSize, unsigned int stream);
    // Counts handshake bytes as received traffic.
    void CountRTMPReadSize(int bytes);

    int m_iRTMPState = 0;
    // Bytes of C1 or C2 read so far.
    int m_iRTMPFillPosition = 0;
    // The client's C1, later sent back as S2, and this server's S1.
    std::unique_ptr<unsigned char[]> m_pbRTMPPeerBlock;
    std::unique_ptr<unsigned char[]> m_pbRTMPOwnBlock;
    std::unique_ptr<SRTMPPacket> m_prpRTMPMessage;
    std::unique_ptr<SRTMPPacketsReference> m_prprRTMPReferences;
    std::atomic<unsigned int> m_uiRTMPOutChunkSize{RTMP_DEFAULT_CHUNK_SIZE};
    std::atomic<int> m_iRTMPClientID{0};
    // End of RTMP state.

    // Web server extension state.

    // Hands every private-data slot back to its extension.
    void FreeWebExtensionsData();
    // Both under the connection mutex.
    class CWebExtensionsDataMap* m_pwedmWebExtensionsData = nullptr;
    class CFileUploadAgent* m_pfuaFileUploadAgent = nullptr;

    // End of web server extension state.

    // Legacy message packet state (message-ring mutex).

    // The ring lock is held for each.
    bool StartCurrentPacketLocked();
    void HandleFragmentTransportDone(int length, int result);
    // Empties the queue and frees every slot; a ring that keeps is replaced by a new one
    // (the old one lives on with a send in flight), and dropped when keep is false.
    void ResetLegacyMessageRingLocked(bool keep, bool keepCounts);
    bool SendUnsequencedMessagePacket(const void* text, int length);
    // A record with up to two parameters (a null name adds none) and the minimal set.
    void LogMessagePacketFailure(const wchar_t* text, const wchar_t* name, long long value,
                                 const wchar_t* name2, long long value2, IBaseLogger::Severity severity);

    // The transport's completion of a head fragment.
    struct SFragmentTransportHandler : public IDataTransportHandler
    {
        CMessagingConnnectionContext* m_pContext = nullptr;
        bool HandleTransportDone(const void* data, int length, int result) override;
    };
    friend struct SFragmentTransportHandler;

    std::shared_ptr<SLegacyMessageRing> m_splmrRing;
    bool m_bAcknowledgementOwed = false;
    bool m_bDiscardingFragments = false;     // conversation lock
    int m_iMessagePacketsInFlight = 0;
    int m_iMissingResponseTicks = 0;
    CPreciseTimer m_ptRoundTripTimer;
    SFragmentTransportHandler m_sfthFragmentHandler;
    CMutualExclusion m_meUnsequencedBlock;
    CMemBlockPtr m_mbpUnsequencedBlock;
    CScheduledTaskMethod<CMessagingConnnectionContext> m_stmSendQueuePacketTask{
        this, &CMessagingConnnectionContext::TimeToSendCurrentPacket,
        &CMessagingConnnectionContext::AbortSendingCurrentPacket};
    CScheduledTaskMethod<CMessagingConnnectionContext> m_stmResendCounterTask{
        this, &CMessagingConnnectionContext::TimeToCountMissingResponse,
        &CMessagingConnnectionContext::SimpleTaskAbort};
    CScheduledTaskMethod<CMessagingConnnectionContext> m_stmSendAckTask{
        this, &CMessagingConnnectionContext::TimeToSendAckPacket,
        &CMessagingConnnectionContext::AbortSendingAckPacket};

    // End of legacy message packet state.
};
