/*
 * Drives a messaging context over an in-memory connection and checks how it picks a format, splits
 * a byte stream into XML messages, dispatches their elements and ends a conversation. Most tests
 * make a harness on the fixture's hub and logger, feed it bytes, then read the outcome from three
 * places: the returned alive flag, the context's getters and the log entries. The log is the only
 * sign of a dispatch, so a test that loops over cases clears it before each one. The last two
 * tests leave the harness aside and check datagram lookup in the connections set and the tokens of
 * bare contexts.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "Network/ConnectionsSet.h"
#include "Support/ConnectionContextSupport.h"

using contexttest::CContextHarness;
using contexttest::CHubHolder;
using contexttest::EventMessage;
using contexttest::Message;

namespace
{

// Counting this log text tells how many event messages reached their handler.
const wchar_t EVENT_HANDLER[] = L"HandleCaptureDeviceEvent";

// The logger is declared before the hub because the hub's constructor takes it. Members are built
// in declaration order and destroyed in reverse, so the logger exists for the hub's whole life.
class MessagingConnnectionContext : public ::testing::Test
{
protected:
    MessagingConnnectionContext() : m_logger(IBaseLogger::SEV_UNDEFINED), m_hub(m_logger) {}

    testsupport::CKeepingLogger m_logger;
    CHubHolder m_hub;
};

} // namespace

TEST_F(MessagingConnnectionContext, TheFirstByteDecidesTheFormatOrEndsTheConversation)
{
    struct SCase
    {
        std::string m_sBytes;
        bool m_bAllowInsecure;
        bool m_bAllowSecure;
        EConnectionFormat m_eFormat;  // after the call
        const wchar_t* m_wszText;     // logged
        bool m_bAlive;                // the context still converses
        int m_iChannelKind;
    };
    // Rows come mostly in pairs, the same first byte once permitted and once refused by the
    // matching flag. A refused row ends with ECF_UNKNOWN and a dead context. The permitted 0x16
    // and 0xCE rows also stay at ECF_UNKNOWN but live on, since they only add a secure layer and
    // the format is still to be found inside it. Only the HTTP rows move the channel kind from 2
    // to 3. The last row builds its string with a count because a plain literal holding just a NUL
    // would give an empty string.
    const SCase cases[] = {
        {"<", true, true, ECF_VUZ_XML, L"New VUZ XML Connection", true, 2},
        {"<", false, true, ECF_UNKNOWN, L"Insecure XML connection ignored", false, 2},
        {"\x01", true, true, ECF_VUZ_BINARY_ZLIB, L"New VUZ Binary TCP Connection", true, 2},
        {"\x01", false, true, ECF_UNKNOWN, L"Insecure VUZ connection ignored", false, 2},
        {"\x03", true, true, ECF_RTMP, L"New RTMP Connection", true, 2},
        {"\x03", false, true, ECF_UNKNOWN, L"Insecure RTMP connection ignored", false, 2},
        {"GET", true, true, ECF_HTTP, L"New Default HTTP Connection", true, 3},
        {"GET", false, true, ECF_UNKNOWN, L"Insecure default HTTP connection ignored", false, 2},
        {"\x16", true, true, ECF_UNKNOWN, L"New SSL Connection", true, 2},
        {"\x16", true, false, ECF_UNKNOWN, L"SSL connection ignored", false, 2},
        {"\xCE", true, true, ECF_UNKNOWN, L"New VUZ Binary Secure TCP Connection", true, 2},
        {"\xCE", true, false, ECF_UNKNOWN, L"Legacy secure reliable connection ignored", false, 2},
        {std::string(1, '\0'), true, true, ECF_HTTP, L"New Default HTTP Connection", true, 3},
    };
    for (const SCase& c : cases)
    {
        // The cast through unsigned char keeps high bytes readable: where char is signed, 0xCE
        // would otherwise widen to a negative int and print as ffffffce.
        SCOPED_TRACE(testing::Message() << "first byte 0x" << std::hex
                                        << static_cast<int>(static_cast<unsigned char>(c.m_sBytes[0]))
                                        << " insecure " << c.m_bAllowInsecure << " secure " << c.m_bAllowSecure);
        m_logger.Clear();
        // Both flags are set before the context exists and on every pass, because the hub is
        // shared by the rows and would otherwise keep the previous row's settings.
        m_hub->AllowInsecureConnections(c.m_bAllowInsecure);
        m_hub->AllowSecureConnections(c.m_bAllowSecure);
        CContextHarness harness(m_hub.Get(), &m_logger);
        EXPECT_EQ(c.m_bAlive, harness.Feed(c.m_sBytes));
        EXPECT_EQ(c.m_eFormat, harness->GetConnectionFormatValue());
        EXPECT_EQ(c.m_bAlive, harness->IsActive());
        EXPECT_EQ(c.m_iChannelKind, harness->GetChannelKind());
        // A missing text gives a negative index, so the assertion has to come before the index is
        // cast to size_t.
        int at = m_logger.Find(c.m_wszText);
        ASSERT_GE(at, 0) << std::string(m_logger.AllXML().begin(), m_logger.AllXML().end());
        EXPECT_EQ(L"127.0.0.1", m_logger.Parameter(static_cast<size_t>(at), L"Remote Address"));
        // An ended conversation has closed its connection and answered nothing.
        EXPECT_EQ(c.m_bAlive ? 0 : 1, harness.Connection()->Disconnects());
        if (c.m_sBytes == "\x16" || c.m_sBytes == "\xCE")
        {
            // Holds for the permitted and the refused rows alike: a single opening byte draws no
            // reply.
            EXPECT_EQ(std::string(), harness.Connection()->Sent());
        }
    }
}

TEST_F(MessagingConnnectionContext, SecureWrappersAreOnlyAddedAndDetectionGoesOnInsideThem)
{
    CContextHarness tls(m_hub.Get(), &m_logger);
    // Neither permission flag is set in this test, so it relies on a newly made hub accepting
    // secure connections.
    EXPECT_TRUE(tls.Feed("\x16"));
    EXPECT_TRUE(tls->HasStdSecureConnection());
    EXPECT_FALSE(tls->HasLegacySecureConnection());
    std::wstring security;
    tls->GetConnectionSecurity(security);
    EXPECT_EQ(L"SSL Handshake", security);
    // The plain connection under the session still names the context.
    EXPECT_TRUE(tls->IsOwnConnection(tls.Connection()));

    CContextHarness legacy(m_hub.Get(), &m_logger);
    EXPECT_TRUE(legacy.Feed("\xCE"));
    EXPECT_TRUE(legacy->HasLegacySecureConnection());
    legacy->GetConnectionSecurity(security);
    EXPECT_EQ(L"Random XOR", security);
    EXPECT_TRUE(legacy->IsOwnConnection(legacy.Connection()));
    // A null connection matches no context, even one that is live and wrapped.
    EXPECT_FALSE(legacy->IsOwnConnection(nullptr));
}

TEST_F(MessagingConnnectionContext, NothingSentYetKeepsTheConversationUntilThePeerCloses)
{
    CContextHarness harness(m_hub.Get(), &m_logger);
    EXPECT_TRUE(harness->Conversation());
    EXPECT_EQ(ECF_UNKNOWN, harness->GetConnectionFormatValue());
    // Closes the connection itself, not the context, to play the peer hanging up. The context
    // notices at its next Conversation call.
    harness.Connection()->Disconnect();
    EXPECT_FALSE(harness->Conversation());
}

TEST_F(MessagingConnnectionContext, AMessageSplitAtAnyByteIsDispatchedOnceWhenComplete)
{
    // A stray line feed between two messages is skipped.
    const std::string text = EventMessage(1) + "\n" + EventMessage(2);
    // The cuts run from 1 to one byte short of the whole text, so the second message is incomplete
    // at each first step.
    for (size_t cut = 1; cut < text.size(); ++cut)
    {
        SCOPED_TRACE(testing::Message() << "cut at " << cut);
        m_logger.Clear();
        CContextHarness harness(m_hub.Get(), &m_logger);
        // The whole text is queued at once and SetVisible limits how much of it can be read, so
        // moving the limit acts as the arrival of the rest.
        harness.Connection()->Deliver(text);
        harness.Connection()->SetVisible(cut);
        EXPECT_TRUE(harness->Conversation());
        int early = m_logger.Count(EVENT_HANDLER);
        // If the first message has L bytes, cuts below L dispatch nothing and cuts from L on
        // dispatch exactly one. That includes L + 1, where the stray line feed has arrived but
        // nothing of the second message.
        EXPECT_EQ(cut >= EventMessage(1).size() ? 1 : 0, early);
        harness.Connection()->SetVisible(text.size());
        EXPECT_TRUE(harness->Conversation());
        // The count covers both steps, so a first message dispatched again after the second read
        // would show up as 3.
        ASSERT_EQ(2, m_logger.Count(EVENT_HANDLER));
        EXPECT_EQ(ECF_VUZ_XML, harness->GetConnectionFormatValue());
        EXPECT_TRUE(harness->IsActive());
    }
}

TEST_F(MessagingConnnectionContext, TwoMessagesInOneReadAreBothDispatched)
{
    CContextHarness harness(m_hub.Get(), &m_logger);
    EXPECT_TRUE(harness.Feed(EventMessage(1) + EventMessage(2)));
    EXPECT_EQ(2, m_logger.Count(EVENT_HANDLER));
    EXPECT_EQ(2, m_logger.Count(std::wstring(L"Received: vuz:CaptureDeviceEvent")));
}

TEST_F(MessagingConnnectionContext, EveryKnownElementReachesItsHandlerAndUnknownOnesAreSkipped)
{
    struct SCase
    {
        const char* m_szElement;
        const wchar_t* m_wszHandler;
    };
    // The status and status update elements share one handler. The Element parameter checked below
    // is what tells them apart in the log.
    const SCase cases[] = {
        {"vuz:CaptureDeviceConfig", L"HandleCaptureDeviceConfigMessage"},
        {"vuz:CaptureDeviceStatus", L"HandleCaptureDeviceStatusMessage"},
        {"vuz:CaptureDeviceStatusUpdate", L"HandleCaptureDeviceStatusMessage"},
        {"vuz:CaptureDeviceRules", L"HandleCaptureDeviceRulesMessage"},
        {"vuz:CaptureDeviceEvent", L"HandleCaptureDeviceEvent"},
        {"vuz:CaptureDeviceCommand", L"HandleCaptureDeviceCommandMessage"},
        {"vuz:MonitorCommand", L"HandleMonitorMessage"},
        {"vuz:MaintenanceMessage", L"HandleMaintenanceMessage"},
        {"vuz:CaptureDeviceStatusExtension", L"HandleCaptureDeviceStatusExtensionMessage"},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_szElement);
        m_logger.Clear();
        CContextHarness harness(m_hub.Get(), &m_logger);
        std::string element = std::string("<") + c.m_szElement + " vuz:Type=\"7\"/>";
        // The known element sits between two unknown ones, so skipping must work both before and
        // after a dispatch. The trailing one lacks the prefix and starts in lower case, which
        // shows that names have to match exactly.
        EXPECT_TRUE(harness.Feed(Message("<vuz:Unknown/>" + element + "<captureDeviceEvent/>")));
        int at = m_logger.Find(c.m_wszHandler);
        ASSERT_GE(at, 0);
        std::wstring name(c.m_szElement, c.m_szElement + std::char_traits<char>::length(c.m_szElement));
        EXPECT_EQ(name, m_logger.Parameter(static_cast<size_t>(at), L"Element"));
        EXPECT_EQ(2, m_logger.Count(std::wstring(L"Unknown message element skipped")));
        int received = m_logger.Find(L"Received: " + name);
        ASSERT_GE(received, 0);
        // The attribute was written as vuz:Type but is logged under its name without the prefix.
        EXPECT_EQ(L"7", m_logger.Parameter(static_cast<size_t>(received), L"Type"));
        EXPECT_TRUE(harness->IsActive());
    }
}

TEST_F(MessagingConnnectionContext, HandleXMLTellsWhetherAChildWasDispatched)
{
    CContextHarness harness(m_hub.Get(), &m_logger);
    SConnectionChannelContext* channel = harness->GetChannelContext(0);
    // Filling m_sMessageText by hand bypasses reading and framing, so HandleXML is tested alone.
    // One dispatched child is enough for true, even with an unknown one beside it.
    channel->m_sMessageText = Message("<vuz:CaptureDeviceEvent/><vuz:Other/>");
    EXPECT_TRUE(harness->HandleXML(channel));
    channel->m_sMessageText = Message("<vuz:Other/>");
    EXPECT_FALSE(harness->HandleXML(channel));
    // The child is a known one, but the root is a bare Message element, so the whole message is
    // rejected before any child is dispatched.
    channel->m_sMessageText = "<Message><vuz:CaptureDeviceEvent/></Message>";
    EXPECT_FALSE(harness->HandleXML(channel));
    EXPECT_TRUE(m_logger.Has(std::wstring(L"Invalid message (2)")));
    // No child stays current once the message is done.
    EXPECT_FALSE(harness->GetMessageChildNode(channel).IsValid());
}

TEST_F(MessagingConnnectionContext, BadXMLIsLoggedAndTheConversationGoesOn)
{
    CContextHarness harness(m_hub.Get(), &m_logger);
    // The event element is never closed, so the message does not parse. Its end marker is still
    // present, which lets the reader find where the next message starts. The single dispatch
    // counted below comes from that second message.
    EXPECT_TRUE(harness.Feed(contexttest::MESSAGE_START + std::string("<vuz:CaptureDeviceEvent>") +
                             contexttest::MESSAGE_END + EventMessage()));
    EXPECT_TRUE(m_logger.Has(std::wstring(L"Invalid message (1)")));
    EXPECT_EQ(1, m_logger.Count(EVENT_HANDLER));
    EXPECT_TRUE(harness->IsActive());
}

TEST_F(MessagingConnnectionContext, AnOversizedMessageEndsTheConversationWithAnError)
{
    CContextHarness harness(m_hub.Get(), &m_logger);
    // Arrives over several reads; no read reaches the terminator.
    EXPECT_TRUE(harness.Feed(contexttest::MESSAGE_START));
    const std::string block(100000, 'a');
    bool alive = true;
    // Eleven blocks make 1,100,000 bytes after the start tag, which must exceed
    // MAX_XML_MESSAGE_SIZE. Raising the limit beyond that means feeding more blocks here. The loop
    // stops at the first refusal, so nothing is fed to an ended context.
    for (int i = 0; i < 11 && alive; ++i)
        alive = harness.Feed(block);
    EXPECT_FALSE(alive);
    EXPECT_FALSE(harness->IsActive());
    EXPECT_EQ(1, m_logger.CountAt(L"XML message too long", IBaseLogger::SEV_ERROR));
    EXPECT_EQ(1, harness.Connection()->Disconnects());
    EXPECT_EQ(0, m_logger.Count(EVENT_HANDLER));
}

TEST_F(MessagingConnnectionContext, AMessageJustUnderTheLimitIsRead)
{
    CContextHarness harness(m_hub.Get(), &m_logger);
    // The 200 bytes held back pay for the markup: 23 for the vuz:Other tags and 25 for the event
    // element, which leaves 152 for whatever Message wraps around them. The assertion below
    // catches a wrapper that outgrows this.
    std::string filler = "<vuz:Other>" +
                         std::string(CMessagingConnnectionContext::MAX_XML_MESSAGE_SIZE - 200, 'a') + "</vuz:Other>";
    std::string text = Message(filler + "<vuz:CaptureDeviceEvent/>");
    ASSERT_LE(text.size(), static_cast<size_t>(CMessagingConnnectionContext::MAX_XML_MESSAGE_SIZE));
    for (size_t at = 0; at < text.size(); at += 65536)
        EXPECT_TRUE(harness.Feed(text.substr(at, 65536)));
    // The event element comes after the long filler, so its dispatch shows that the text was read
    // to the end.
    EXPECT_EQ(1, m_logger.Count(EVENT_HANDLER));
    EXPECT_TRUE(harness->IsActive());
}

TEST_F(MessagingConnnectionContext, NestingBeyondTheParsersLimitEndsTheConversationWithAnError)
{
    struct SCase
    {
        int m_iDepth;  // elements nested, the root included
        bool m_bAlive;
    };
    // The first two rows pin the exact boundary: a depth equal to the limit is accepted and one
    // more is refused.
    const SCase cases[] = {{MAX_XML_NESTING_DEPTH, true}, {MAX_XML_NESTING_DEPTH + 1, false}, {5000, false}};
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_iDepth);
        m_logger.Clear();
        CContextHarness harness(m_hub.Get(), &m_logger);
        std::string inner;
        // The root and the innermost b element account for two levels, so the loop adds m_iDepth -
        // 2. For a depth of 5 that is the root, three a elements and b. The quoted > is legal in
        // an attribute value and does not end the tag.
        for (int i = 1; i < c.m_iDepth - 1; ++i)
            inner += "<a x='>'>";
        inner += "<b/>";
        for (int i = 1; i < c.m_iDepth - 1; ++i)
            inner += "</a>";
        EXPECT_EQ(c.m_bAlive, harness.Feed(Message(inner) + EventMessage()));
        EXPECT_EQ(c.m_bAlive, harness->IsActive());
        EXPECT_EQ(c.m_bAlive ? 0 : 1, m_logger.CountAt(L"XML message nested too deeply", IBaseLogger::SEV_ERROR));
        // What follows in the same read is not read once the conversation ended.
        EXPECT_EQ(c.m_bAlive ? 1 : 0, m_logger.Count(EVENT_HANDLER));
    }
}

TEST_F(MessagingConnnectionContext, TheRingKeepsTheLastTenTexts)
{
    CContextHarness harness(m_hub.Get(), &m_logger);
    for (int i = 1; i <= 11; ++i)
        EXPECT_TRUE(harness.Feed(EventMessage(i)));
    SConnectionChannelContext* channel = harness->GetChannelContext(0);
    // The count goes on past the ten slots, while the index wraps. Message i lands in slot (i - 1)
    // % 10, so the eleventh overwrites slot 0, slot 1 still holds message 2 as the oldest text,
    // and the next write goes to slot 1.
    EXPECT_EQ(11, channel->m_iRingCount);
    EXPECT_EQ(1, channel->m_iRingIndex);
    EXPECT_EQ(EventMessage(11), channel->m_vrtReceived[0].m_sText);
    EXPECT_EQ(EventMessage(2), channel->m_vrtReceived[1].m_sText);
    harness->ResetConversation();
    EXPECT_EQ(0, channel->m_iRingCount);
    EXPECT_EQ(std::string(), channel->m_vrtReceived[0].m_sText);
}

TEST_F(MessagingConnnectionContext, ExternalMessageDataFollowsItsNulByte)
{
    CContextHarness harness(m_hub.Get(), &m_logger);
    harness->SetExternalMessagingContextParameters(m_hub.Get(), &m_logger, nullptr);
    std::string message = EventMessage();
    // The NUL is pushed separately because appending a literal that starts with one would add
    // nothing.
    message.push_back('\0');
    message += "WXYZ";
    EXPECT_TRUE(harness->HandleExternalXML(message.data(), static_cast<int>(message.size())));
    SConnectionChannelContext* channel = harness->GetChannelContext(0);
    // The five bytes are the NUL and WXYZ. The NUL is stored with the data but ReadAdditionalData
    // leaves it out, so the first read returns 4 bytes and the next returns 0.
    EXPECT_EQ(5, channel->m_iAdditionalDataEnd);
    EXPECT_EQ('\0', channel->m_sAdditionalData[0]);
    char data[8] = {};
    EXPECT_EQ(4, harness->ReadAdditionalData(channel, data, 4));
    EXPECT_EQ(std::string("WXYZ"), std::string(data, 4));
    EXPECT_EQ(0, harness->ReadAdditionalData(channel, data, 4));
}

TEST_F(MessagingConnnectionContext, StreamDataFollowsTheMessagesNulByte)
{
    CContextHarness harness(m_hub.Get(), &m_logger);
    EXPECT_TRUE(harness.Feed(EventMessage()));
    // The explicit length of 5 is needed because the literal begins with a NUL. The bytes are only
    // delivered, so they wait on the connection for ReadAdditionalData to fetch them.
    harness.Connection()->Deliver(std::string("\0DATA", 5));
    char data[8] = {};
    // Eight bytes are asked for and four come back: the separator is not counted, and a short read
    // returns what is there.
    EXPECT_EQ(4, harness->ReadAdditionalData(harness->GetChannelContext(0), data, 8));
    EXPECT_EQ(std::string("DATA"), std::string(data, 4));
}

TEST_F(MessagingConnnectionContext, DisconnectEndsOnceAndLeavesAnInertContext)
{
    CContextHarness harness(m_hub.Get(), &m_logger);
    EXPECT_TRUE(harness.Feed("<"));
    harness->Disconnect();
    // The second call must do nothing; the connection still counts one disconnect.
    harness->Disconnect();
    EXPECT_FALSE(harness->IsActive());
    EXPECT_FALSE(harness->IsValid());
    EXPECT_EQ(1, harness.Connection()->Disconnects());
    EXPECT_FALSE(harness->Conversation());
    EXPECT_FALSE(harness->IsOwnConnection(harness.Connection()));
}

TEST_F(MessagingConnnectionContext, TheTransportMergesAndTheFormatKeepsTheAcceptedSidesRule)
{
    CContextHarness harness(m_hub.Get(), &m_logger);
    harness->SetTransportProtocol(ETLP_TCP);
    harness->SetTransportProtocol(ETLP_UDP);
    // A second transport does not replace the first: TCP followed by UDP gives ETLP_ANY, and the
    // channel kind becomes 3 with it.
    EXPECT_EQ(ETLP_ANY, harness->GetTransportProtocol());
    EXPECT_EQ(3, harness->GetChannelKind());

    contexttest::CCountedMemoryConnection* connection = new contexttest::CCountedMemoryConnection();
    // The scopes hold the connection and the context for the rest of the test, as no harness owns
    // them here.
    CStickyScope hold(connection);
    CMessagingConnnectionContext* outgoing = new contexttest::CCountedContext();
    CStickyScope holdContext(outgoing);
    outgoing->SetTCPContextParameters(m_hub.Get(), connection, false, "peer", "127.0.0.2", 1, false, &m_logger,
                                      nullptr, ECF_VUZ_XML, false);
    EXPECT_EQ(ECF_VUZ_XML, outgoing->GetConnectionFormatValue());
    std::wstring format;
    outgoing->GetConnectionFormat(format);
    // The format value stays the ECF_VUZ_XML that was passed in, while its text form is the
    // broader VUZ Any.
    EXPECT_EQ(L"VUZ Any", format);
    outgoing->ReleaseResources();
}

// Datagram peers are found in the connections set by their address and port, also after the
// context's remote address changes: the context tells the set its addresses.
TEST_F(MessagingConnnectionContext, DatagramPeersAreFoundByAddressAndPortAfterAddressChanges)
{
    CConnectionsSet* set = m_hub->GetConnectionsSet();
    ASSERT_NE(nullptr, set);
    std::vector<contexttest::CCountedContext*> contexts;
    for (int i = 0; i < 50; ++i)
    {
        contexttest::CCountedContext* context = new contexttest::CCountedContext();
        // This reference belongs to the vector and is given back by Release in the closing loop.
        context->AddRef();
        const std::string address = "10.0.0." + std::to_string(i + 1);
        context->SetUDPContextParameters(m_hub.Get(), true, address.c_str(), address.c_str(), 12655, &m_logger,
                                         nullptr, ECF_VUZ_BINARY_ZLIB);
        set->AddConnectionContext(context);
        contexts.push_back(context);
    }
    CStickyScope scope;
    EXPECT_EQ(contexts[7], set->HandlePacketArrival(nullptr, nullptr, nullptr, "10.0.0.8", 12655, 10, scope));
    EXPECT_EQ(nullptr, set->HandlePacketArrival(nullptr, nullptr, nullptr, "10.0.0.8", 12656, 10, scope));
    EXPECT_EQ(nullptr, set->HandlePacketArrival(nullptr, nullptr, nullptr, "10.0.1.8", 12655, 10, scope));

    // Changing the remote address moves the entry: the new address finds the context and the old
    // one no longer does.
    contexts[7]->SetRemoteAddress("10.0.1.8");
    EXPECT_EQ(contexts[7], set->HandlePacketArrival(nullptr, nullptr, nullptr, "10.0.1.8", 12655, 10, scope));
    EXPECT_EQ(nullptr, set->HandlePacketArrival(nullptr, nullptr, nullptr, "10.0.0.8", 12655, 10, scope));

    contexts[9]->SetReliableRemoteNumericAddress("10.0.2.10");
    EXPECT_EQ(contexts[9], set->HandlePacketArrival(nullptr, nullptr, nullptr, "10.0.2.10", 12655, 10, scope));
    EXPECT_EQ(contexts[9], set->HandlePacketArrival(nullptr, nullptr, nullptr, "10.0.0.10", 12655, 10, scope));
    // Drops what the lookups left in the scope, so that it does not keep a context beyond the loop
    // below.
    scope.Assign(nullptr);
    for (contexttest::CCountedContext* context : contexts)
    {
        // The set gives up the context before the test drops its own reference, so the set is
        // never left with an entry for a destroyed object.
        set->ReleaseConnectionContext(context);
        context->Release();
    }
}

TEST(MessagingConnnectionContextToken, TokensAreSecretAndDistinct)
{
    // A datagram that shows a context's token takes over its datagram path: the token must
    // not follow from anything a peer can learn, such as the context's address.
    CStickyScope scopes[64];
    std::set<int> tokens;
    for (CStickyScope& scope : scopes)
    {
        CMessagingConnnectionContext* context = new AutoDeleteThreadObjectImpl<CMessagingConnnectionContext>();
        // The scopes keep all 64 contexts alive until the end, so no two can share an address and
        // each token is compared among live contexts.
        scope.Assign(context);
        int token = context->GetToken();
        EXPECT_NE(0, token);
        EXPECT_NE(static_cast<int>(reinterpret_cast<uintptr_t>(context) >> 4), token);
        tokens.insert(token);
    }
    // A set drops duplicates, so a size of 64 means that no two tokens were equal.
    EXPECT_EQ(64u, tokens.size());
}
