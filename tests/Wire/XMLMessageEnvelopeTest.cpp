/*
 * Checks messages made of XML text, optionally followed by one 0x00 and raw bytes.
 * PrepareXMLMessage builds such a frame; reading one takes a fixed order: ParseXMLMessage on the
 * text, FromXML for the size the text announces, FindXMLMessageExtraData for the bytes really
 * there, and ReadXMLMessageExtraData, which holds one against the other. Other tests cover which
 * roots are accepted, how children are told apart by name, and how secrets are blanked before a
 * message is logged. A logger that keeps its records lets the tests check wording and severity.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "Data/SyncXML.h"
#include "Runtime/Sticky.h"
#include "Wire/CaptureDeviceCommand.h"
#include "Wire/XMLMessageEnvelope.h"
#include "Support/KeepingLogger.h"

namespace
{
// Narrows the wide constant one character at a time, which is right as long as the URI is plain
// ASCII.
const std::string URI(g_wszProductNamespaceURI, g_wszProductNamespaceURI + std::wcslen(g_wszProductNamespaceURI));

// Setting the type makes this a command that is written as an element; one left at its defaults
// gives an empty Message, as the next test shows.
SCaptureDeviceCommand StartStreaming(int device)
{
    SCaptureDeviceCommand command;
    command.m_ectType = SCaptureDeviceCommand::CT_START_STREAMING;
    command.m_sctMediaType = SCT_VIDEO_STREAM;
    command.m_iDeviceID = device;
    return command;
}

TEST(XMLMessageEnvelope, MessageTextDeclaresTheNamespaceOnlyOnItsRoot)
{
    SCaptureDeviceCommand command = StartStreaming(17);
    std::string text;
    mu::CreateXMLMessageString(command, text);
    // Compared as a whole, so the order of attributes and children counts too. The child uses the
    // prefix vuz without declaring it again.
    EXPECT_EQ(text, "<vuz:Message xmlns:vuz=\"" + URI +
                        "\"><vuz:CaptureDeviceCommand vuz:DeviceID=\"17\" vuz:MonitorsChain=\"\" "
                        "vuz:Type=\"Start Streaming\"><vuz:MediaType>Video</vuz:MediaType><vuz:Index>0</vuz:Index>"
                        "</vuz:CaptureDeviceCommand></vuz:Message>");

    SCaptureDeviceCommand empty;
    // Reuses text, which still holds the first message: the call replaces it and does not append.
    mu::CreateXMLMessageString(empty, text);
    EXPECT_EQ(text, "<vuz:Message xmlns:vuz=\"" + URI + "\"/>");
}

TEST(XMLMessageEnvelope, TextAloneWithoutExtraData)
{
    unsigned char bytes[5] = {1, 2, 3, 4, 5};
    struct SCase
    {
        void* m_pData;
        int m_iSize;
    };
    // Extra data needs both a pointer and a size above 0. Each row lacks one or both and is sent
    // as text alone, not refused.
    const SCase cases[] = {{nullptr, 0}, {bytes, 0}, {nullptr, 5}};
    for (const SCase& c : cases)
    {
        SCaptureDeviceCommand command = StartStreaming(3);
        command.m_pExtraData = c.m_pData;
        command.m_iExtraDataSize = c.m_iSize;
        std::string text;
        CMemBlockPtr block;
        const char* data = nullptr;
        int length = 0;
        ASSERT_TRUE(mu::PrepareXMLMessage(command, text, block, &data, &length, nullptr));
        // The result points into text itself here, so text must stay alive and unchanged while
        // data is in use.
        EXPECT_EQ(data, text.data());
        EXPECT_EQ(length, static_cast<int>(text.size()));
        EXPECT_EQ(text.back(), '>');
        EXPECT_EQ(text.find('\0'), std::string::npos);
    }
}

TEST(XMLMessageEnvelope, ExtraDataTravelsAfterOneZeroByteAndIsReadBack)
{
    // The data starts with a zero and has another inside, so a reader that skipped zeros or split
    // at a later one would lose bytes; the '<' must not be taken for XML.
    unsigned char bytes[5] = {0x00, 0xFF, 0x00, '<', 0x7F};
    SCaptureDeviceCommand sent;
    sent.m_ectType = SCaptureDeviceCommand::CT_SEND;
    sent.m_iDeviceID = 4;
    sent.m_iIndex = 1;
    sent.m_iReceiveToken = 99;
    sent.m_pExtraData = bytes;
    sent.m_iExtraDataSize = 5;
    std::string text;
    CMemBlockPtr block;
    const char* data = nullptr;
    int length = 0;
    ASSERT_TRUE(mu::PrepareXMLMessage(sent, text, block, &data, &length, nullptr));
    ASSERT_EQ(length, static_cast<int>(text.size()) + 1 + 5);
    EXPECT_EQ(std::string(data, text.size()), text);
    EXPECT_NE(text.find("<vuz:DataSize>5</vuz:DataSize>"), std::string::npos) << text;
    EXPECT_EQ(data[text.size()], '\0');
    EXPECT_EQ(std::memcmp(data + text.size() + 1, bytes, 5), 0);

    // A frame holding the bytes: the text ends with the terminator, the data follows the 0x00.
    std::string frame(data, static_cast<size_t>(length));
    // The terminator ends the XML, so its position plus its length is the first byte behind the
    // text, the place of the 0x00.
    size_t textEnd = frame.find(g_szXMLMessageTerminator) + std::strlen(g_szXMLMessageTerminator);
    ASSERT_EQ(textEnd, text.size());
    CEasyXML document;
    CEasyXMLNode root;
    // The length given ends with the XML, which keeps the zero and the data away from the parser.
    ASSERT_TRUE(mu::ParseXMLMessage(document, frame.data(), static_cast<int>(textEnd), nullptr, root));
    CEasyXMLNode child = root.GetFirstChild();
    ASSERT_EQ(mu::GetDispatchedXMLMessageType(child), XMT_CAPTURE_DEVICE_COMMAND);
    SCaptureDeviceCommand received;
    // FromXML has to run before ReadXMLMessageExtraData, because it takes the announced size out
    // of the XML.
    received.FromXML(child);
    const char* extra = nullptr;
    int available = mu::FindXMLMessageExtraData(frame.data(), length, static_cast<int>(textEnd), &extra);
    ASSERT_EQ(available, 5);
    CMemBlockPtr receiveBlock;
    ASSERT_TRUE(mu::ReadXMLMessageExtraData(received, extra, available, receiveBlock, nullptr));
    EXPECT_EQ(received.m_iExtraDataSize, 5);
    // The pointer leads into receiveBlock, so the block has to outlive the use of the command's
    // data.
    ASSERT_EQ(received.m_pExtraData, receiveBlock.GetData());
    EXPECT_EQ(std::memcmp(received.m_pExtraData, bytes, 5), 0);
    EXPECT_EQ(received.m_iReceiveToken, 99);
}

TEST(XMLMessageEnvelope, NegativeSizeToSendIsRefused)
{
    testsupport::CKeepingLogger logger(IBaseLogger::SEV_UNDEFINED);
    unsigned char bytes[1] = {7};
    SCaptureDeviceCommand command = StartStreaming(3);
    command.m_pExtraData = bytes;
    // Unlike a size of 0, which sends the text alone, a negative size beside real data stops the
    // message and is logged as an error.
    command.m_iExtraDataSize = -1;
    std::string text;
    CMemBlockPtr block;
    const char* data = nullptr;
    int length = 0;
    EXPECT_FALSE(mu::PrepareXMLMessage(command, text, block, &data, &length, &logger));
    ASSERT_EQ(logger.Records().size(), 1u);
    EXPECT_EQ(logger.MessageText(0), L"Invalid message data size");
    EXPECT_EQ(logger.SeverityOf(0), IBaseLogger::SEV_ERROR);
}

// The announced size is accepted only within the bytes left behind the message.
TEST(XMLMessageEnvelope, DataSizeBounds)
{
    const char frameTail[] = "\0abcdef"; // the 0x00 and 6 bytes
    struct SCase
    {
        const char* m_szDataSize;
        int m_iAvailable; // bytes after the 0x00 given to the reader
        bool m_bAccepted;
    };
    // With 6 bytes there, the sizes 0, 1 and 6 are accepted and 7 is not; with none there, 3 is
    // refused. Announcing less than is there is fine, and the rest is left unused.
    const SCase cases[] = {
        {"-1", 6, false}, {"-2147483648", 6, false}, {"0", 6, true},          {"1", 6, true},
        {"6", 6, true},   {"7", 6, false},           {"2147483647", 6, false}, {"3", 0, false},
        {"99999999999", 6, false}, // out of the int range: read as the largest int
    };
    for (const SCase& c : cases)
    {
        testsupport::CKeepingLogger logger(IBaseLogger::SEV_UNDEFINED);
        std::string message = "<vuz:Message xmlns:vuz=\"" + URI +
                              "\"><vuz:CaptureDeviceCommand vuz:Type=\"Set Geo-fences\" vuz:DeviceID=\"2\">"
                              "<vuz:DataSize>" +
                              c.m_szDataSize + "</vuz:DataSize></vuz:CaptureDeviceCommand></vuz:Message>";
        // The length is given because the tail begins with a zero, at which a plain C string would
        // end. For 0 available bytes the zero alone is added.
        std::string frame = message + std::string(frameTail, 1 + static_cast<size_t>(c.m_iAvailable));
        CEasyXML document;
        CEasyXMLNode root;
        ASSERT_TRUE(mu::ParseXMLMessage(document, frame.data(), static_cast<int>(message.size()), &logger, root));
        SCaptureDeviceCommand command;
        CEasyXMLNode child = root.GetFirstChild();
        command.FromXML(child);
        const char* extra = nullptr;
        int available = mu::FindXMLMessageExtraData(frame.data(), static_cast<int>(frame.size()),
                                                    static_cast<int>(message.size()), &extra);
        ASSERT_EQ(available, c.m_iAvailable);
        CMemBlockPtr block;
        EXPECT_EQ(mu::ReadXMLMessageExtraData(command, extra, available, block, &logger), c.m_bAccepted)
            << c.m_szDataSize << " of " << c.m_iAvailable;
        if (c.m_bAccepted)
        {
            EXPECT_TRUE(logger.Records().empty());
            if (command.m_iExtraDataSize > 0)
                EXPECT_EQ(
                    std::memcmp(command.m_pExtraData, "abcdef", static_cast<size_t>(command.m_iExtraDataSize)), 0);
            else
                EXPECT_EQ(command.m_pExtraData, nullptr);
        }
        else
        {
            // A refused size leaves the pointer null, so no data can be read through the command.
            // The severity is a warning here, while the sending side logs the same text as an
            // error.
            EXPECT_EQ(command.m_pExtraData, nullptr);
            ASSERT_EQ(logger.Records().size(), 1u);
            EXPECT_EQ(logger.MessageText(0), L"Invalid message data size");
            EXPECT_EQ(logger.SeverityOf(0), IBaseLogger::SEV_WARNING);
        }
    }
    EXPECT_TRUE(mu::IsExtraDataSizeAcceptable(0, 0));
    EXPECT_FALSE(mu::IsExtraDataSizeAcceptable(-1, 10));
    EXPECT_FALSE(mu::IsExtraDataSizeAcceptable(11, 10));
}

TEST(XMLMessageEnvelope, ExtraDataIsFoundAfterTheFirstZeroByteBehindTheText)
{
    const char frame[] = "<a/>xyz\0\x01\x02\0\x03";
    // Leaves out the zero that ends the literal, which would count as a fifth data byte. That
    // makes 12 bytes, with the separator at index 7.
    const int length = static_cast<int>(sizeof(frame)) - 1;
    const char* data = nullptr;
    // The text ends at 4, xyz is passed over, and bytes 8 to 11 are the data: 4 in all, the zero
    // at index 10 among them.
    EXPECT_EQ(mu::FindXMLMessageExtraData(frame, length, 4, &data), 4);
    EXPECT_EQ(data, frame + 8);
    EXPECT_EQ(mu::FindXMLMessageExtraData(frame, 7, 4, &data), 0); // no 0x00 in the frame
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(mu::FindXMLMessageExtraData(frame, length, length, &data), 0);
    // A negative text end gives no data, just like one at the end of the frame.
    EXPECT_EQ(mu::FindXMLMessageExtraData(frame, length, -1, &data), 0);
}

TEST(XMLMessageEnvelope, InvalidMessagesAreLoggedAndRejected)
{
    struct SCase
    {
        std::string m_sText;
        const wchar_t* m_szLog;
    };
    // Number 1 stands for text that does not parse, number 2 for a root that is not literally
    // vuz:Message. The prefix is compared as text: the default namespace or the prefix abc is
    // refused, though bound to the same URI.
    const SCase cases[] = {
        {"<vuz:Message xmlns:vuz=\"" + URI + "\"><vuz:CaptureDeviceEvent", L"Invalid message (1)"},
        {"", L"Invalid message (1)"},
        {"<Message xmlns=\"" + URI + "\"/>", L"Invalid message (2)"},
        {"<abc:Message xmlns:abc=\"" + URI + "\"/>", L"Invalid message (2)"},
        {"<vuz:message xmlns:vuz=\"" + URI + "\"/>", L"Invalid message (2)"},
    };
    for (const SCase& c : cases)
    {
        testsupport::CKeepingLogger logger(IBaseLogger::SEV_UNDEFINED);
        CEasyXML document;
        CEasyXMLNode root;
        EXPECT_FALSE(
            mu::ParseXMLMessage(document, c.m_sText.data(), static_cast<int>(c.m_sText.size()), &logger, root));
        EXPECT_FALSE(root.IsValid());
        ASSERT_EQ(logger.Records().size(), 1u) << c.m_sText;
        EXPECT_EQ(logger.MessageText(0), c.m_szLog) << c.m_sText;
        EXPECT_EQ(logger.SeverityOf(0), IBaseLogger::SEV_STATUS);
    }
    // The wrong root is still refused; its status record falls below the logger's threshold and is
    // dropped.
    testsupport::CKeepingLogger quiet(IBaseLogger::SEV_WARNING);
    CEasyXML document;
    CEasyXMLNode root;
    EXPECT_FALSE(mu::ParseXMLMessage(document, "<x/>", 4, &quiet, root));
    EXPECT_TRUE(quiet.Records().empty());
}

TEST(XMLMessageEnvelope, ChildrenAreDispatchedByTheirExactNames)
{
    std::string text = "<vuz:Message xmlns:vuz=\"" + URI +
                       "\"><vuz:CaptureDeviceEvent/><vuz:Unknown/><vuz:CaptureDeviceCommand/>"
                       "<vuz:CaptureDeviceStatusUpdate/><vuz:CaptureDeviceStatus/><vuz:captureDeviceConfig/>"
                       "<xyz:CaptureDeviceRules xmlns:xyz=\"" +
                       URI +
                       "\"/><vuz:MonitorCommand/><vuz:MaintenanceMessage/><vuz:MonitorIdentification/>"
                       "<vuz:CaptureDeviceStatusExtension/><vuz:CaptureDeviceRules/><vuz:CaptureDeviceConfig/>"
                       "<vuz:DevicesSummary/></vuz:Message>";
    CEasyXML document;
    CEasyXMLNode root;
    ASSERT_TRUE(mu::ParseXMLMessage(document, text.data(), static_cast<int>(text.size()), nullptr, root));
    std::vector<int> types;
    for (CEasyXMLNode child = root.GetFirstChild(); child.IsValid(); child = child.GetNextSibling())
        types.push_back(mu::GetDispatchedXMLMessageType(child));
    // 0 means a child that is not dispatched. That goes for a lower-case first letter and for the
    // prefix xyz, though bound to the same URI. CaptureDeviceStatusUpdate and CaptureDeviceStatus
    // share the 4.
    EXPECT_EQ(types, (std::vector<int>{2, 0, 1, 4, 4, 0, 0, 10, 7, 9, 14, 5, 3, 0}));
}

TEST(XMLMessageEnvelope, SecretsAreBlankedInAnyText)
{
    struct SCase
    {
        const char* m_szText;
        const char* m_szBlanked;
    };
    // Values are emptied and names kept, for elements and attributes alike. Neither the prefix nor
    // the case counts, as b:AdminPasswordHash and password show. A quoted attribute value ends at
    // the kind of quote that opened it, so the double quote inside 'x"y' does not end it; without
    // quotes it ends at the blank. A self-closed Password has no value, so the Name after it is
    // kept. UserName is not among the blanked names.
    const SCase cases[] = {
        {"<vuz:CaptureDeviceCommand vuz:Type=\"Set Media Output Stream\"><vuz:UserName>u</vuz:UserName>"
         "<vuz:Password>s3cr&amp;t</vuz:Password><vuz:Name>n</vuz:Name></vuz:CaptureDeviceCommand>",
         "<vuz:CaptureDeviceCommand vuz:Type=\"Set Media Output Stream\"><vuz:UserName>u</vuz:UserName>"
         "<vuz:Password></vuz:Password><vuz:Name>n</vuz:Name></vuz:CaptureDeviceCommand>"},
        {"<vuz:CaptureDeviceConfig vuz:ConfigPassword=\"a b\" vuz:DeviceID=\"3\" vuz:Password='x\"y' "
         "vuz:SMSCommandAuthCode=\"1234\"/>",
         "<vuz:CaptureDeviceConfig vuz:ConfigPassword=\"\" vuz:DeviceID=\"3\" vuz:Password='' "
         "vuz:SMSCommandAuthCode=\"\"/>"},
        {"<a><b:AdminPasswordHash>ff</b:AdminPasswordHash><WiFi><vuz:EncryptionPassPhrase>p</vuz:EncryptionPassPhrase>"
         "</WiFi><password>q</password></a>",
         "<a><b:AdminPasswordHash></b:AdminPasswordHash><WiFi><vuz:EncryptionPassPhrase></vuz:EncryptionPassPhrase>"
         "</WiFi><password></password></a>"},
        {"<vuz:Password/><vuz:Name>kept</vuz:Name>", "<vuz:Password/><vuz:Name>kept</vuz:Name>"},
        // A text cut inside the secret loses the rest; one cut inside a tag keeps what is left.
        {"<m><vuz:Password>abc", "<m><vuz:Password>"},
        {"<m vuz:Password=\"abc", "<m vuz:Password=\""},
        {"<m vuz:Password=abc other=\"1\">", "<m vuz:Password= other=\"1\">"},
        // Markup inside the value, comments and broken tags do not hide a secret.
        {"<vuz:Password><![CDATA[a<b]]></vuz:Password>", "<vuz:Password></vuz:Password>"},
        {"<!-- <vuz:Password>c</vuz:Password> -->", "<!-- <vuz:Password></vuz:Password> -->"},
        {"<x <vuz:Password>d</vuz:Password>", "<x <vuz:Password></vuz:Password>"},
        {"no markup at all", "no markup at all"},
        {"<", "<"},
        {"", ""},
    };
    for (const SCase& c : cases)
    {
        std::string text = c.m_szText;
        mu::BlankXMLSecrets(text);
        EXPECT_EQ(text, c.m_szBlanked) << c.m_szText;
    }
}

TEST(XMLMessageEnvelope, MessageNotHandledIsLoggedWithoutSecrets)
{
    testsupport::CKeepingLogger logger(IBaseLogger::SEV_UNDEFINED);
    std::string text = "<vuz:Message xmlns:vuz=\"" + URI +
                       "\"><vuz:Other><vuz:Password>hunter2</vuz:Password></vuz:Other></vuz:Message>";
    mu::LogXMLMessageNotHandled(&logger, text.data(), static_cast<int>(text.size()));
    ASSERT_EQ(logger.Records().size(), 1u);
    EXPECT_EQ(logger.MessageText(0), L"Message not handled.");
    EXPECT_EQ(logger.SeverityOf(0), IBaseLogger::SEV_WARNING);
    std::wstring logged = logger.Parameter(0, L"Message");
    // The rest of the message stays readable in the log; just the value between the tags is gone.
    EXPECT_NE(logged.find(L"<vuz:Other><vuz:Password></vuz:Password></vuz:Other>"), std::wstring::npos);
    EXPECT_EQ(logged.find(L"hunter2"), std::wstring::npos);

    testsupport::CKeepingLogger quiet(IBaseLogger::SEV_ERROR);
    mu::LogXMLMessageNotHandled(&quiet, text.data(), static_cast<int>(text.size()));
    EXPECT_TRUE(quiet.Records().empty());
    // A logger is optional: the test asks no more than that this call returns.
    mu::LogXMLMessageNotHandled(nullptr, text.data(), static_cast<int>(text.size()));
}
} // namespace
