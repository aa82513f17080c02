// Plays the push connection server (or whoever sits in its place) to the push client: a
// connection as after its TLS handshake, then what the server sends. The first byte: in its
// low 2 bits how many data messages wait before the connection, in the others how the bytes
// are cut into reads (0: at once, else pieces of 1 to 63 bytes). The rest is the server's
// stream; in it "@SEND@" is no byte of the stream but one more data message given to the
// client, and "@ID0@" to "@ID9@" stand for the identifier of the client's first to tenth data
// message once it has been sent (the identifiers begin with a number of the process run).
// Every input meets a client of its own. Checks: every stanza the client sends is one whole
// element of its stream (what the server sent cannot break out of it); the application's key
// goes only into the authentication stanza, once per connection, and never into a log record
// unless the server sent it; at most 20 messages wait and 100 are unanswered.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "Data/EasyXML.h"
#include "FuzzCheck.h"
#include "FuzzInput.h"
#include "Push/FCMXMPPClient.h"
#include "Push/XMPPStreamFramer.h"
#include "Security/DEREncoding.h"
#include "Runtime/LoggerInterfaces.h"

using fuzzsupport::Check;

namespace
{

const long long SENDER = 123456789012LL;
// The application's key, with characters that need escaping in XML.
const std::string KEY = "AAAAfuzzKey-0123456789+/=&<>\"'";
const char STREAM_HEADER[] =
    "<stream:stream xmlns=\"jabber:client\" xmlns:stream=\"http://etherx.jabber.org/streams\">";

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Keeps the text of every record, as a log file would hold it.
class CTextKeepingLogger : public IXMLLogger
{
public:
    int AddRef() override { return 2; }
    int Release() override { return 1; }
    IBaseLogger::Severity GetLowestLoggerServerity() override { return IBaseLogger::SEV_STATUS; }
    void LogMessage(IBaseLogger::Severity, CEasyXML& record) override
    {
        std::wstring xml;
        record.GetXML(xml);
        for (wchar_t c : xml)
            m_sText += static_cast<char>(c);
        m_sText += '\n';
    }
    std::string m_sText;
};

class CCountingCallback : public IFCMAppCallback
{
public:
    void FCM_MessageFromDevice(const std::string&, const std::string& token, const void* data, int length) override
    {
        Check(!token.empty() && length >= 0 && (length == 0 || data));
        ++m_iCalls;
    }
    void FCM_DeviceUnreachable(const std::string&, const std::string& token) override
    {
        Check(!token.empty());
        ++m_iCalls;
    }
    int m_iCalls = 0;
};

// The client with what it sends kept instead of written to a session.
class CPlainClient : public CFCMXMPPClient
{
public:
    using CFCMXMPPClient::ReadPlain;
    using CFCMXMPPClient::StartPlainConnection;

    ~CPlainClient() override { Close(); }

    bool SendStanza(SConnection&, const std::string& text) override
    {
        if (text.empty())
            return false;
        m_vSent.push_back(text);
        return true;
    }
    std::vector<std::string> m_vSent;
};

// The stanza is one element of a stream: a framer finds it whole and alone, and it parses.
void CheckOneElement(const std::string& stanza)
{
    CXMPPStreamFramer framer;
    framer.Append(STREAM_HEADER, sizeof(STREAM_HEADER) - 1);
    framer.Append(stanza.data(), stanza.size());
    std::string text;
    Check(framer.Next(text) == CXMPPStreamFramer::XI_STREAM_HEADER);
    Check(framer.Next(text) == CXMPPStreamFramer::XI_ELEMENT);
    size_t end = stanza.find_last_not_of(' ');
    Check(end != std::string::npos && text == stanza.substr(0, end + 1));
    std::string more;
    Check(framer.Next(more) == CXMPPStreamFramer::XI_NONE && framer.GetDepth() == 1);
    const std::string document = std::string(STREAM_HEADER) + text + "</stream:stream>";
    CEasyXML xml;
    Check(xml.LoadFromText(document.data(), static_cast<int>(document.size())).GetFirstChild().IsValid());
}

// The identifier of a data message the client sent.
std::string MessageId(const std::string& stanza)
{
    size_t at = stanza.find("message_id&quot;:&quot;");
    if (at == std::string::npos)
        return std::string();
    at += 23;
    size_t end = stanza.find("&quot;", at);
    return end == std::string::npos ? std::string() : stanza.substr(at, end - at);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzsupport::CInput input(data, size);
    const uint8_t first = input.Byte();
    const size_t piece = first >> 2;
    const std::string all = input.Bytes(size);

    CTextKeepingLogger logger;
    CCountingCallback callback;
    int messages = 0;
    std::string plain;
    plain += '\0';
    plain += std::to_string(SENDER) + "@fcm.googleapis.com";
    plain += '\0';
    plain += KEY;
    const std::string credential = mu::Base64Encode(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size());
    {
        CPlainClient client;
        client.SetApplication("fuzz_app", SENDER, KEY);
        client.SetCallback(&callback);
        client.SetLogger(&logger);
        for (int i = 0; i < (first & 3); ++i)
            Check(client.EnqueueDataMessage("token-" + std::to_string(i), "queued", 6));
        client.StartPlainConnection();

        std::vector<std::string> ids;
        size_t segmentStart = 0;
        while (segmentStart <= all.size())
        {
            size_t marker = all.find("@SEND@", segmentStart);
            std::string rest = all.substr(segmentStart, marker == std::string::npos ? std::string::npos
                                                                                   : marker - segmentStart);
            // The segment goes in pieces; identifiers known by then are put in.
            while (!rest.empty())
            {
                ids.clear();
                for (const std::string& stanza : client.m_vSent)
                {
                    std::string id = MessageId(stanza);
                    if (!id.empty() && !Contains(stanza, "&quot;ack&quot;"))
                        ids.push_back(id);
                }
                for (size_t n = 0; n < ids.size() && n < 10; ++n)
                {
                    const std::string placeholder = "@ID" + std::to_string(n) + "@";
                    for (size_t at = rest.find(placeholder); at != std::string::npos; at = rest.find(placeholder, at))
                        rest.replace(at, placeholder.size(), ids[n]);
                }
                const size_t length = piece ? std::min(piece, rest.size()) : rest.size();
                client.ReadPlain(rest.data(), length);
                rest.erase(0, length);
            }
            if (marker == std::string::npos)
                break;
            client.EnqueueDataMessage("token-" + std::to_string(messages++), "later", 5);
            segmentStart = marker + 6;
        }
        Check(client.GetQueuedCount() <= CFCMXMPPClient::MAX_QUEUED_MESSAGES);
        Check(client.GetUnacknowledgedCount() <= CFCMXMPPClient::MAX_UNACKNOWLEDGED_MESSAGES);

        // What the client sent: its stream header(s), then whole elements; the key only in
        // the authentication stanza, once after each stream header at most.
        int authentications = 0;
        int streams = 0;
        for (const std::string& stanza : client.m_vSent)
        {
            Check(!Contains(stanza, KEY));
            if (stanza.compare(0, 15, "<stream:stream ") == 0)
            {
                ++streams;
                continue;
            }
            if (stanza == "</stream:stream>")
                continue;
            if (stanza.compare(0, 14, "<stream:error>") == 0)
                continue;
            CheckOneElement(stanza);
            if (Contains(stanza, credential))
            {
                Check(stanza.compare(0, 6, "<auth ") == 0);
                ++authentications;
            }
        }
        Check(authentications <= streams);
    }
    // The key is never logged, nor the credential it is sent in, unless the server sent it.
    const std::string& log = logger.m_sText;
    Check(!Contains(log, "fuzzKey-0123456789") || Contains(all, "fuzzKey-0123456789"));
    Check(!Contains(log, credential) || Contains(all, credential));
    return 0;
}
