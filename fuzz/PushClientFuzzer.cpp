// Plays the push connection server (or whoever sits in its place) to the push client: a
// connection as after its TLS handshake, then what the server sends. The first byte: in its
// low 2 bits how many data messages wait before the connection, in the others how the bytes
// are cut into reads (0: at once, else pieces of 1 to 63 bytes). The rest is the server's
// stream; in it "@SEND@" is no byte of the stream but one more data message given to the
// client, and "@ID0@" to "@ID9@" stand for the identifier of the client's first to tenth data
// message once it has been sent (the identifiers begin with a number of the process run).
// Every input meets a client of its own. Checks: every stanza the client sends is one whole
// element of its stream (what the server sent cannot break out of it); the application's key
// goes only into the authentication stanza, once per connection (whatever number of stream
// headers it sends on it), and into no other stanza in any form (as it is, XML-escaped, in a
// JSON string, base64-encoded, or the run of it that no escaping changes) unless the server
// sent it, nor into a log record; at most 20 messages wait and 100 are unanswered.
#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Data/EasyXML.h"
#include "FuzzCheck.h"
#include "FuzzEcho.h"
#include "FuzzInput.h"
#include "Push/FCMXMPPClient.h"
#include "Push/XMPPStreamFramer.h"
#include "Security/DEREncoding.h"
#include "Runtime/LoggerInterfaces.h"

using fuzzsupport::Check;

namespace
{

const long long SENDER = 123456789012LL;
// The application's key, with characters that need escaping in XML and JSON, around a run
// that no escaping changes.
const std::string KEY = "AAAAfuzzKey-0123456789+/=&<>\"'";
const std::string KEY_RUN = "fuzzKey-0123456789";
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

    bool SendStanza(SConnection& connection, const std::string& text) override
    {
        if (text.empty())
            return false;
        m_vSent.push_back(text);
        // An input has no provider, so no connection but the plain one it starts (a
        // connection's address tells it from another while both live).
        m_vConnections.push_back(&connection);
        return true;
    }
    std::vector<std::string> m_vSent;
    std::vector<const void*> m_vConnections;
};

// The runs of the key's base64 text that do not depend on the bytes around it, for each of
// its three offsets in a group of three bytes.
std::vector<std::string> KeyBase64Runs()
{
    std::vector<std::string> runs;
    for (size_t offset = 0; offset < 3; ++offset)
    {
        const std::string bytes = std::string(offset, 'x') + KEY;
        const std::string text = mu::Base64Encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        const size_t begin = offset ? 4 : 0;
        const size_t end = bytes.size() / 3 * 4;
        runs.push_back(text.substr(begin, end - begin));
    }
    return runs;
}

// A form of the key in the text: as it is, or read as XML text and then as a JSON string
// (the escapes of a data message), or its untouched run, or one of its base64 runs (also with
// JSON's escaped slash); empty when none.
std::string KeyForm(const std::string& text)
{
    static const std::vector<std::string> runs = KeyBase64Runs();
    const std::string xml = fuzzsupport::EntitiesDecoded(text);
    const std::string json = fuzzsupport::ScriptUnescaped(xml);
    for (const std::string* reading : {&text, &xml, &json})
    {
        if (Contains(*reading, KEY))
            return KEY;
        if (Contains(*reading, KEY_RUN))
            return KEY_RUN;
        for (const std::string& run : runs)
            if (Contains(*reading, run))
                return run;
    }
    return std::string();
}

// The text without CDATA marks and comments, which split a text without being part of it.
std::string WithoutMarkup(const std::string& text)
{
    std::string out;
    for (size_t at = 0; at < text.size();)
    {
        if (text.compare(at, 9, "<![CDATA[") == 0)
            at += 9;
        else if (text.compare(at, 3, "]]>") == 0)
            at += 3;
        else if (text.compare(at, 4, "<!--") == 0)
        {
            size_t end = text.find("-->", at + 4);
            at = end == std::string::npos ? text.size() : end + 3;
        }
        else
            out += text[at++];
    }
    return out;
}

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

    // The server's stream as XML text reads: without CDATA marks and comments.
    const std::string text = WithoutMarkup(all);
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
        // the authentication stanza, once per connection at most, and in no other form
        // anywhere unless the server sent it (the client answers with identifiers and tokens
        // the server gave it).
        std::map<const void*, int> authentications;
        for (size_t n = 0; n < client.m_vSent.size(); ++n)
        {
            std::string stanza = client.m_vSent[n];
            if (Contains(stanza, credential))
            {
                Check(stanza.compare(0, 6, "<auth ") == 0);
                Check(++authentications[client.m_vConnections[n]] == 1);
                stanza.replace(stanza.find(credential), credential.size(), "");
            }
            const std::string form = KeyForm(stanza);
            Check(form.empty() || fuzzsupport::Brought(form, {&all, &text}));
            if (stanza.compare(0, 15, "<stream:stream ") == 0)
                continue;
            if (stanza == "</stream:stream>")
                continue;
            if (stanza.compare(0, 14, "<stream:error>") == 0)
                continue;
            CheckOneElement(client.m_vSent[n]);
        }
    }
    // The key is never logged, nor the credential it is sent in, unless the server sent it.
    const std::string& log = logger.m_sText;
    const std::string form = KeyForm(log);
    Check(form.empty() || fuzzsupport::Brought(form, {&all, &text}));
    Check(!Contains(log, credential) || Contains(all, credential));
    return 0;
}
