#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "Connections/MessagingConnnectionContext.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Network/BinaryMessageWriter.h"
#include "Runtime/MemBlockPtr.h"
#include "Support/ConnectionContextSupport.h"
#include "Support/KeepingLogger.h"
#include "Support/PythonZlib.h"
#include "Wire/BinaryPacketFields.h"
#include "Wire/MaintenanceMessage.h"
#include "Wire/MonitorMessage.h"

using contexttest::CCountedContext;
using contexttest::CCountedMemoryConnection;
using contexttest::EventMessage;
using testsupport::PythonDeflate;
using testsupport::PythonInflate;
using testsupport::PythonInflateEach;

namespace
{

const std::string FRAME_MAGIC("\x01\x2A\x53\xE8", 4);

// Binary data that the text reader would take for the start of a message if it were left
// unread: a "<", NUL bytes and a part of a terminator.
const std::string BINARY_DATA("<\x00\xFF</vuz:\x01\x02\x03<\x00\x7F>", 16);

// Keeps every record, and plays a message handler that reads its binary data: whenever the
// hub tells one of the handlers below, the context's binary data is read from the channel
// being dispatched (at most 16 bytes, what the message declares).
class CDataReadingLogger : public testsupport::CKeepingLogger
{
public:
    CDataReadingLogger() : CKeepingLogger(IBaseLogger::SEV_UNDEFINED) {}

    void Watch(CMessagingConnnectionContext* context) { m_pContext = context; }
    void StopReading() { m_bRead = false; }
    // No records, no reads, reading again.
    void Restart()
    {
        Clear();
        m_vReads.clear();
        m_bRead = true;
    }
    std::vector<std::string> Reads() const { return m_vReads; }

protected:
    void Take(const testsupport::SLogRecord& record) override
    {
        Keep(record);
        if (!m_bRead || !m_pContext || !record.m_bXML)
            return;
        static const wchar_t* const HANDLERS[] = {L"HandleMaintenanceMessage", L"HandleCaptureDeviceEvent"};
        for (const wchar_t* handler : HANDLERS)
        {
            if (record.m_wsXML.find(handler) == std::wstring::npos)
                continue;
            SConnectionChannelContext* channel = nullptr;
            for (int index = 0; index < 2 && !channel; ++index)
                if (m_pContext->GetChannelContext(index)->m_exnCurrentChild.IsValid())
                    channel = m_pContext->GetChannelContext(index);
            char data[16] = {};
            int read = channel ? m_pContext->ReadAdditionalData(channel, data, sizeof(data)) : -1;
            m_vReads.push_back(read > 0 ? std::string(data, static_cast<size_t>(read)) : std::string());
        }
    }

private:
    CMessagingConnnectionContext* m_pContext = nullptr;
    bool m_bRead = true;
    std::vector<std::string> m_vReads;
};

class CTestWriter : public IBinaryMessageWriter
{
public:
    bool WriteBinaryMessage(const void* data, int length) override
    {
        m_vMessages.emplace_back(static_cast<const char*>(data), static_cast<size_t>(length));
        return m_bAccept;
    }
    bool m_bAccept = true;
    std::vector<std::string> m_vMessages;
};

struct SDone
{
    const void* m_pData;
    int m_iLength;
    int m_iResult;
};

class CRecordingHandler : public IDataTransportHandler
{
public:
    bool HandleTransportDone(const void* data, int length, int result) override
    {
        m_vDone.push_back({data, length, result});
        return true;
    }
    std::vector<SDone> m_vDone;
};

std::string Frame(const std::string& payload)
{
    std::string frame = FRAME_MAGIC;
    for (int i = 0; i < 4; ++i)
        frame += static_cast<char>((payload.size() >> (8 * i)) & 0xFF);
    return frame + payload;
}

// The payload of a frame written to a stream; fails the test when the bytes are no single
// frame.
std::string PayloadOfFrame(const std::string& frame)
{
    EXPECT_GT(frame.size(), 8u);
    if (frame.size() <= 8)
        return std::string();
    EXPECT_EQ(FRAME_MAGIC, frame.substr(0, 4));
    size_t length = 0;
    for (int i = 0; i < 4; ++i)
        length |= static_cast<size_t>(static_cast<unsigned char>(frame[4 + i])) << (8 * i);
    EXPECT_EQ(frame.size() - 8, length);
    return frame.substr(8);
}

// A hub whose push entry keeps what it is handed and takes it when told to.
class CPushRecordingHub : public contexttest::CIntroducingHub
{
public:
    struct SPushed
    {
        std::string m_sApplication;
        std::string m_sToken;
        std::string m_sPayload;
    };
    bool EnqueueFCMDataMessage(const std::string& application, const std::string& token, const void* data,
                               int length) override
    {
        m_vPushed.push_back({application, token, std::string(static_cast<const char*>(data), static_cast<size_t>(length))});
        return m_bAcceptPush;
    }
    std::vector<SPushed> m_vPushed;
    bool m_bAcceptPush = true;
};

class MessagingConnnectionContextFramedMessages : public ::testing::Test
{
protected:
    MessagingConnnectionContextFramedMessages() : m_pHub(new AutoDeleteThreadObjectImpl<CPushRecordingHub>())
    {
        m_pHub->AddRef();
        m_pHub->InitializeResources();
        m_pHub->SetLogger(&m_logger);
    }
    ~MessagingConnnectionContextFramedMessages() override
    {
        for (CMessagingConnnectionContext* context : m_vContexts)
        {
            context->Disconnect();
            context->Release();
        }
        for (tlstest::CMemoryConnection* connection : m_vConnections)
            connection->Release();
        m_pHub->DisconnectEverything();
        m_pHub->ReleaseAllResources();
        m_pHub->Release();
    }

    CMessagingConnnectionContext* NewContext()
    {
        CMessagingConnnectionContext* context = new CCountedContext();
        context->AddRef();
        m_vContexts.push_back(context);
        return context;
    }

    // A context over a memory connection: outgoing with the format, or accepted (the format
    // then comes from the first byte the peer sends).
    CMessagingConnnectionContext* StreamContext(tlstest::CMemoryConnection*& connection, bool accepted,
                                                ETransportLayerProtocol transport = ETLP_ANY)
    {
        connection = new CCountedMemoryConnection();
        connection->AddRef();
        m_vConnections.push_back(connection);
        CMessagingConnnectionContext* context = NewContext();
        if (transport != ETLP_ANY)
            context->SetTransportProtocol(transport);
        context->SetTCPContextParameters(m_pHub, connection, accepted, "127.0.0.1", "127.0.0.1", 40000, false,
                                         &m_logger, nullptr, ECF_VUZ_BINARY_ZLIB, false);
        return context;
    }

    // A writer that lives as long as the contexts.
    CTestWriter& NewWriter()
    {
        m_lWriters.emplace_back();
        return m_lWriters.back();
    }

    // The text of a maintenance message of type 20 "Binary Packet", its NUL byte and its
    // 16 bytes of binary data.
    std::string MaintenanceMessageWithData()
    {
        SMaintenanceMessage record;
        record.m_emtType = SMaintenanceMessage::MMT_BINARY_PACKET;
        std::string data = BINARY_DATA;
        record.m_pExtraData = &data[0];
        record.m_iExtraDataSize = static_cast<int>(data.size());
        std::string text;
        CMemBlockPtr block;
        const char* bytes = nullptr;
        int length = 0;
        EXPECT_TRUE(m_pHub->PrepareMessage(&record, text, block, &bytes, &length));
        return bytes ? std::string(bytes, static_cast<size_t>(length)) : std::string();
    }

    // A record whose handler leaves its data unread.
    std::string MonitorMessageWithData()
    {
        SMonitorMessage record;
        record.m_emtType = SMonitorMessage::MT_PACKET;
        std::string data = BINARY_DATA;
        record.m_pExtraData = &data[0];
        record.m_iExtraDataSize = static_cast<int>(data.size());
        std::string text;
        CMemBlockPtr block;
        const char* bytes = nullptr;
        int length = 0;
        EXPECT_TRUE(m_pHub->PrepareMessage(&record, text, block, &bytes, &length));
        return bytes ? std::string(bytes, static_cast<size_t>(length)) : std::string();
    }

    CDataReadingLogger m_logger;
    std::list<CTestWriter> m_lWriters;
    CPushRecordingHub* m_pHub;
    std::vector<CMessagingConnnectionContext*> m_vContexts;
    std::vector<tlstest::CMemoryConnection*> m_vConnections;
};

} // namespace

// Texts and records leave a "VUZ Bin" stream as one frame each whose payload is the zlib
// stream of the message (with a record's binary data after its NUL byte), on both kinds of
// stream context; another context reads the record back with its data.
TEST_F(MessagingConnnectionContextFramedMessages, XMLMessagesOnABinStreamAreZlibFramesOfTheirBytes)
{
    const ETransportLayerProtocol transports[] = {ETLP_TCP, ETLP_ANY};
    for (ETransportLayerProtocol transport : transports)
    {
        SCOPED_TRACE(static_cast<int>(transport));
        m_logger.Restart();
        tlstest::CMemoryConnection* connection = nullptr;
        CMessagingConnnectionContext* context = StreamContext(connection, false, transport);
        ASSERT_EQ(ECF_VUZ_BINARY_ZLIB, context->GetConnectionFormatValue());
        ASSERT_NE(CMessagingConnnectionContext::CK_UDP, context->GetChannelKind());

        const std::string text = EventMessage(21);
        CRecordingHandler handler;
        EXPECT_TRUE(context->SendXMLTextMessage(text.data(), static_cast<int>(text.size()), &handler, 0));
        std::string payload = PayloadOfFrame(connection->TakeSent());
        EXPECT_NE(0u, payload.compare(0, 5, "<vuz:")); // compressed, not plain
        EXPECT_EQ(text, PythonInflate(payload));
        // The handler went down with the frame: the transport reported it once.
        EXPECT_EQ(1u, handler.m_vDone.size());

        SMaintenanceMessage record;
        record.m_emtType = SMaintenanceMessage::MMT_BINARY_PACKET;
        std::string data = BINARY_DATA;
        record.m_pExtraData = &data[0];
        record.m_iExtraDataSize = static_cast<int>(data.size());
        EXPECT_TRUE(context->SendMessage(record, 4));
        std::string frame = connection->TakeSent();
        std::string inflated = PythonInflate(PayloadOfFrame(frame));
        unsigned int number = 0;
        std::string sentText;
        ASSERT_TRUE(context->GetSentText(0, number, sentText));
        EXPECT_NE(std::string::npos, sentText.find("vuz:MaintenanceMessage"));
        EXPECT_EQ(sentText + std::string(1, '\0') + BINARY_DATA, inflated);

        // The frame read on an accepted context: its handler gets the data.
        tlstest::CMemoryConnection* peer = nullptr;
        CMessagingConnnectionContext* reader = StreamContext(peer, true);
        m_logger.Watch(reader);
        peer->Deliver(std::string("\x01", 1) + frame);
        EXPECT_TRUE(reader->Conversation());
        EXPECT_EQ(std::vector<std::string>{BINARY_DATA}, m_logger.Reads());
        m_logger.Watch(nullptr);
    }
}

// Push and external contexts get the zlib stream alone, with the handler told the text's
// outcome: 0 when the writer took it, -800 when not.
TEST_F(MessagingConnnectionContextFramedMessages, PushAndExternalContextsGetTheZlibPayloadWithoutTheFrame)
{
    enum ETarget
    {
        EXTERNAL,
        EXTERNAL_REFUSING,
        PUSH,
        PUSH_REFUSING
    };
    struct SCase
    {
        ETarget m_eTarget;
        bool m_bSent;
        int m_iResult;
    };
    const SCase cases[] = {
        {EXTERNAL, true, 0},
        {EXTERNAL_REFUSING, false, -800},
        // The hub's push entry takes the message for the token's application, or refuses it (no
        // client, or a full queue).
        {PUSH, true, 0},
        {PUSH_REFUSING, false, -800},
    };
    const std::string text = EventMessage(22) + std::string(3000, ' ');
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_eTarget);
        m_logger.Clear();
        CTestWriter& writer = NewWriter();
        writer.m_bAccept = c.m_eTarget != EXTERNAL_REFUSING;
        m_pHub->m_bAcceptPush = c.m_eTarget != PUSH_REFUSING;
        m_pHub->m_vPushed.clear();
        bool push = c.m_eTarget == PUSH || c.m_eTarget == PUSH_REFUSING;
        CMessagingConnnectionContext* context = NewContext();
        if (push)
            context->SetFCMContextParameters(m_pHub, &m_logger, "app", "device-token");
        else
            context->SetExternalMessagingContextParameters(m_pHub, &m_logger, &writer);
        CRecordingHandler handler;
        EXPECT_EQ(c.m_bSent, context->SendXMLTextMessage(text.data(), static_cast<int>(text.size()), &handler, 4));
        ASSERT_EQ(1u, handler.m_vDone.size());
        EXPECT_EQ(static_cast<const void*>(text.data()), handler.m_vDone[0].m_pData);
        EXPECT_EQ(c.m_iResult, handler.m_vDone[0].m_iResult);
        if (push)
        {
            // The hub's push entry got the token's application and the zlib stream of the text.
            ASSERT_EQ(1u, m_pHub->m_vPushed.size());
            EXPECT_EQ("app", m_pHub->m_vPushed[0].m_sApplication);
            EXPECT_EQ("device-token", m_pHub->m_vPushed[0].m_sToken);
            EXPECT_LT(m_pHub->m_vPushed[0].m_sPayload.size(), text.size());
            EXPECT_EQ(text, PythonInflate(m_pHub->m_vPushed[0].m_sPayload));
            EXPECT_TRUE(writer.m_vMessages.empty());
            continue;
        }
        ASSERT_EQ(1u, writer.m_vMessages.size());
        EXPECT_NE(FRAME_MAGIC, writer.m_vMessages[0].substr(0, 4));
        EXPECT_EQ(text, PythonInflate(writer.m_vMessages[0]));
    }
}

// Without an output queue, every pending device is introduced in one call, the smallest
// first; a device the registry cannot introduce is logged and skipped.
TEST_F(MessagingConnnectionContextFramedMessages, AnExternalContextGetsEveryPendingDeviceInOneCall)
{
    CTestWriter& writer = NewWriter();
    CMessagingConnnectionContext* context = NewContext();
    context->SetExternalMessagingContextParameters(m_pHub, &m_logger, &writer);
    for (int device : {6, 13, 5})
        EXPECT_EQ(2, context->QueueDeviceToSend(device));
    EXPECT_TRUE(writer.m_vMessages.empty());

    EXPECT_EQ(3, context->SendPendingDevicesInformation());
    std::vector<std::string> texts = PythonInflateEach(writer.m_vMessages);
    const std::vector<std::string> expected = {"<first device=\"5\"/>", "<second/>", "<first device=\"6\"/>",
                                               "<second/>"};
    EXPECT_EQ(expected, texts);
    EXPECT_EQ(2, context->GetDevicesAnnounced());
    for (int device : {5, 6})
    {
        EXPECT_TRUE(context->IsDeviceAnnounced(device));
        EXPECT_FALSE(context->IsDevicePending(device));
    }
    EXPECT_FALSE(context->IsDevicePending(13));
    EXPECT_EQ(1, m_logger.Count(std::wstring(L"Build Device Connection Messages Failure")));
    EXPECT_EQ(4, context->GetSentTextCount());
    // Nothing left: a second call sends nothing.
    EXPECT_EQ(3, context->SendPendingDevicesInformation());
    EXPECT_EQ(4u, writer.m_vMessages.size());
    // A device already introduced is not queued again.
    EXPECT_EQ(0, context->QueueDeviceToSend(5));
}

// A push context has no output queue to wait for: a device queued for it is introduced at
// once, through the hub's push entry, and only once; later device messages are broadcast to it.
TEST_F(MessagingConnnectionContextFramedMessages, APushContextIntroducesADeviceAtOnce)
{
    CMessagingConnnectionContext* context = NewContext();
    context->SetFCMContextParameters(m_pHub, &m_logger, "app", "device-token");
    EXPECT_EQ(1, context->QueueDeviceToSend(6));
    EXPECT_TRUE(context->IsDeviceAnnounced(6));
    EXPECT_FALSE(context->IsDevicePending(6));
    std::vector<std::string> texts;
    for (const CPushRecordingHub::SPushed& pushed : m_pHub->m_vPushed)
    {
        EXPECT_EQ("device-token", pushed.m_sToken);
        texts.push_back(PythonInflate(pushed.m_sPayload));
    }
    const std::vector<std::string> expected = {"<first device=\"6\"/>", "<second/>"};
    EXPECT_EQ(expected, texts);
    EXPECT_EQ(0, context->QueueDeviceToSend(6));
    EXPECT_EQ(2u, m_pHub->m_vPushed.size());
    // Devices' messages reach it as they reach a monitor on an accepted connection.
    EXPECT_TRUE(context->IsRemoteDeviceBroadcastAllowed());
}

// A payload of two messages, the first followed by a NUL byte and 16 bytes of binary data
// that its handler reads: both messages are dispatched, whichever road the payload took.
// Unread, the data would be taken for the start of the next message.
TEST_F(MessagingConnnectionContextFramedMessages, TwoMessagesWithTheFirstOnesDataBetweenAreBothDispatched)
{
    enum ERoad
    {
        PLAIN_FRAME,
        COMPRESSED_FRAME,
        EXTERNAL_COMPRESSED,
        HUB_EXTERNAL_ENTRY,
        DATAGRAM_MESSAGE_PACKET,
        PLAIN_FRAME_DATA_UNREAD
    };
    struct SCase
    {
        ERoad m_eRoad;
        int m_iEvents;    // the second message's dispatches
        int m_iUnhandled; // "Message not handled." records
    };
    const SCase cases[] = {
        {PLAIN_FRAME, 1, 0},         {COMPRESSED_FRAME, 1, 0},        {EXTERNAL_COMPRESSED, 1, 0},
        {HUB_EXTERNAL_ENTRY, 1, 0},  {DATAGRAM_MESSAGE_PACKET, 1, 0}, {PLAIN_FRAME_DATA_UNREAD, 0, 1},
    };
    const std::string payload = MaintenanceMessageWithData() + EventMessage(23);
    ASSERT_EQ(0u, payload.compare(0, 5, "<vuz:"));
    const std::string compressed = PythonDeflate(payload);
    ASSERT_FALSE(compressed.empty());
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_eRoad);
        CDataReadingLogger& logger = m_logger;
        logger.Restart();
        CTestWriter& writer = NewWriter();
        tlstest::CMemoryConnection* connection = nullptr;
        CMessagingConnnectionContext* context = nullptr;
        switch (c.m_eRoad)
        {
        case PLAIN_FRAME:
        case PLAIN_FRAME_DATA_UNREAD:
        case COMPRESSED_FRAME:
        {
            context = StreamContext(connection, true);
            logger.Watch(context);
            // The maintenance handler reads its own data: the unread data comes behind a
            // monitor message on a connection that takes no device information, whose handler
            // then reads nothing.
            if (c.m_eRoad == PLAIN_FRAME_DATA_UNREAD)
            {
                logger.StopReading();
                context->SetDeviceInformationEnabled(false);
            }
            connection->Deliver(std::string("\x01", 1) +
                                Frame(c.m_eRoad == COMPRESSED_FRAME         ? compressed
                                      : c.m_eRoad == PLAIN_FRAME_DATA_UNREAD ? MonitorMessageWithData() + EventMessage(23)
                                                                             : payload));
            EXPECT_TRUE(context->Conversation());
            EXPECT_EQ(CMessagingConnnectionContext::RS_READY, context->GetReadState());
            break;
        }
        case EXTERNAL_COMPRESSED:
            context = NewContext();
            context->SetExternalMessagingContextParameters(m_pHub, &m_logger, &writer);
            logger.Watch(context);
            EXPECT_TRUE(context->HandleExternalCompressedMessage(compressed.data(), static_cast<int>(compressed.size())));
            break;
        case HUB_EXTERNAL_ENTRY:
            context = NewContext();
            context->SetExternalMessagingContextParameters(m_pHub, &m_logger, &writer);
            logger.Watch(context);
            ASSERT_EQ('x', compressed[0]);
            EXPECT_TRUE(m_pHub->ProcessExternalBinaryMessage(context, compressed.data(),
                                                             static_cast<int>(compressed.size())));
            break;
        case DATAGRAM_MESSAGE_PACKET:
        {
            context = NewContext();
            context->SetUDPContextParameters(m_pHub, true, "127.0.0.1", "127.0.0.1", 40001, &m_logger, nullptr,
                                             ECF_VUZ_BINARY_ZLIB);
            logger.Watch(context);
            SBinaryPacketFields packet;
            std::string bytes = compressed;
            ASSERT_TRUE(packet.AllocateCompressedMessagePacket(&bytes[0], static_cast<int>(bytes.size())));
            EXPECT_TRUE(context->HandleCompressedMessagePacket(packet));
            break;
        }
        }
        EXPECT_EQ(1, logger.Count(std::wstring(c.m_eRoad == PLAIN_FRAME_DATA_UNREAD ? L"HandleMonitorMessage"
                                                                                    : L"HandleMaintenanceMessage")));
        EXPECT_EQ(c.m_iEvents, logger.Count(std::wstring(L"HandleCaptureDeviceEvent")));
        EXPECT_EQ(c.m_iUnhandled, logger.Count(std::wstring(L"Message not handled.")));
        if (c.m_eRoad != PLAIN_FRAME_DATA_UNREAD)
        {
            // The first handler read the 16 bytes; nothing followed the second message.
            EXPECT_EQ((std::vector<std::string>{BINARY_DATA, std::string()}), logger.Reads());
            EXPECT_FALSE(logger.Has(std::wstring(L"Missing start of message")));
            EXPECT_FALSE(logger.Has(std::wstring(L"Missing end of message")));
            EXPECT_EQ(0, logger.CountAt(IBaseLogger::SEV_ERROR));
        }
        EXPECT_TRUE(context->IsActive());
        logger.Watch(nullptr);
    }
}

// A message that cannot be handled is logged without the secrets it holds, whichever road
// brought it.
TEST_F(MessagingConnnectionContextFramedMessages, AnUnhandledMessageIsLoggedWithoutItsSecrets)
{
    // The identification's element is not closed: the message does not parse.
    const std::string text = contexttest::Message(
        "<vuz:MonitorIdentification vuz:UserName=\"alice\"><vuz:Password>hunter2</vuz:Password>"
        "<vuz:PIN>4711</vuz:PIN>");
    const std::string compressed = PythonDeflate(text);
    ASSERT_FALSE(compressed.empty());
    for (bool frame : {true, false})
    {
        SCOPED_TRACE(frame);
        m_logger.Restart();
        if (frame)
        {
            tlstest::CMemoryConnection* connection = nullptr;
            CMessagingConnnectionContext* context = StreamContext(connection, true);
            connection->Deliver(std::string("\x01", 1) + Frame(text));
            EXPECT_TRUE(context->Conversation());
        }
        else
        {
            CMessagingConnnectionContext* context = NewContext();
            context->SetExternalMessagingContextParameters(m_pHub, &m_logger, &NewWriter());
            EXPECT_TRUE(context->HandleExternalCompressedMessage(compressed.data(), static_cast<int>(compressed.size())));
        }
        int at = m_logger.Find(L"Message not handled.");
        ASSERT_GE(at, 0);
        std::wstring logged = m_logger.Parameter(static_cast<size_t>(at), L"Message");
        EXPECT_NE(std::wstring::npos, logged.find(L"vuz:MonitorIdentification"));
        EXPECT_NE(std::wstring::npos, logged.find(L"alice"));
        std::wstring all = m_logger.AllXML();
        EXPECT_EQ(std::wstring::npos, all.find(L"hunter2")) << std::string(logged.begin(), logged.end());
        EXPECT_EQ(std::wstring::npos, all.find(L"4711"));
    }
}
