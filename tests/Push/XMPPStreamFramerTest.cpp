#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Push/XMPPStreamFramer.h"

namespace
{

struct SItem
{
    CXMPPStreamFramer::EItem m_eItem;
    std::string m_sText;
    bool operator==(const SItem& other) const { return m_eItem == other.m_eItem && m_sText == other.m_sText; }
};

std::ostream& operator<<(std::ostream& out, const SItem& item)
{
    return out << "{" << item.m_eItem << ", \"" << item.m_sText << "\"}";
}

// Feeds the text in chunks of the given size and gathers every item until input runs out
// or an error.
std::vector<SItem> Feed(CXMPPStreamFramer& framer, const std::string& text, size_t chunk)
{
    std::vector<SItem> items;
    for (size_t at = 0; at < text.size(); at += chunk)
    {
        framer.Append(text.data() + at, std::min(chunk, text.size() - at));
        for (;;)
        {
            std::string out;
            CXMPPStreamFramer::EItem item = framer.Next(out);
            if (item == CXMPPStreamFramer::XI_NONE)
                break;
            items.push_back({item, out});
            if (item == CXMPPStreamFramer::XI_ERROR)
                return items;
        }
    }
    return items;
}

const std::string HEADER = "<stream:stream from=\"fcm.googleapis.com\" id=\"1\" version=\"1.0\" "
                           "xmlns:stream=\"http://etherx.jabber.org/streams\" xmlns=\"jabber:client\">";

TEST(XMPPStreamFramerTest, CutsAStreamAlikeWhateverTheChunksTheBytesArriveIn)
{
    // Markup characters inside attribute values, text and CDATA do not end an element; a
    // self-closing element and white space between stanzas are taken as they come.
    const std::string features =
        "<stream:features><mechanisms xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\"><mechanism>PLAIN</mechanism>"
        "</mechanisms></stream:features>";
    const std::string message = "<message id='a>b/c' type=\"x\"><gcm xmlns=\"google:mobile:data\">"
                                "{&quot;k&quot;:&quot;a &lt;/message&gt; b&quot;}</gcm>"
                                "<note><![CDATA[</message> <x/> ]]></note></message>";
    const std::string empty = "<message/>";
    const std::string success = "<success xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\" />";
    const std::string stream = "<?xml version='1.0' encoding='UTF-8'?>\n" + HEADER + features + " \r\n\t" +
                               message + " " + empty + success + "\n</stream:stream>";
    const std::vector<SItem> expected = {{CXMPPStreamFramer::XI_STREAM_HEADER, HEADER},
                                         {CXMPPStreamFramer::XI_ELEMENT, features},
                                         {CXMPPStreamFramer::XI_ELEMENT, message},
                                         {CXMPPStreamFramer::XI_ELEMENT, empty},
                                         {CXMPPStreamFramer::XI_ELEMENT, success},
                                         {CXMPPStreamFramer::XI_STREAM_END, ""}};
    for (size_t chunk : {stream.size(), size_t(1), size_t(2), size_t(7), size_t(64)})
    {
        SCOPED_TRACE("chunks of " + std::to_string(chunk));
        CXMPPStreamFramer framer;
        EXPECT_EQ(expected, Feed(framer, stream, chunk));
        EXPECT_EQ(HEADER, framer.GetStreamHeader());
        EXPECT_EQ(0u, framer.GetDepth());
    }
}

TEST(XMPPStreamFramerTest, RefusesWhatIsNotAWellFramedStream)
{
    struct SCase
    {
        const char* m_szName;
        std::string m_sInput;
        const char* m_szError;
    };
    const SCase cases[] = {
        {"end tag that does not close the open element", HEADER + "<message><gcm>x</message>",
         "end tag </message> does not close <gcm>"},
        {"end tag with nothing open", "</stream:stream>", "end tag </stream:stream> with no element open"},
        {"another element first", "<message/>", "the stream starts with an empty <message>"},
        {"another start tag first", "<iq type='set'>", "the stream starts with <iq> instead of <stream:stream>"},
        {"comment", HEADER + "<!-- hidden -->", "comment in the stream"},
        {"comment inside a stanza", HEADER + "<message><!-- hidden --></message>", "comment in the stream"},
        {"document type", "<!DOCTYPE x>" + HEADER, "declaration in the stream"},
        {"processing instruction in the stream", HEADER + "<?pi data?>", "processing instruction in the stream"},
        {"declaration after the header", HEADER + "<?xml version='1.0'?>", "processing instruction in the stream"},
        {"text directly inside the stream", HEADER + "hello<message/>", "text directly inside the stream"},
        {"text before the stream", "hello" + HEADER, "text before the stream header"},
        {"CDATA directly inside the stream", HEADER + "<![CDATA[x]]>", "CDATA section directly inside the stream"},
        {"'<' in an attribute value", HEADER + "<message id='a<b'/>", "malformed tag"},
        {"attribute without a value", HEADER + "<message id/>", "malformed tag"},
        {"attribute without quotes", HEADER + "<message id=1/>", "malformed tag"},
        {"attributes run together", HEADER + "<message a='1'b='2'/>", "malformed tag"},
        {"tag name starting with a digit", HEADER + "<1message/>", "malformed tag"},
        {"end tag with an attribute", HEADER + "<message></message id='1'>", "malformed tag"},
    };
    for (const SCase& test : cases)
    {
        SCOPED_TRACE(test.m_szName);
        for (size_t chunk : {test.m_sInput.size(), size_t(1)})
        {
            CXMPPStreamFramer framer;
            std::vector<SItem> items = Feed(framer, test.m_sInput, chunk);
            ASSERT_FALSE(items.empty());
            EXPECT_EQ(CXMPPStreamFramer::XI_ERROR, items.back().m_eItem);
            EXPECT_EQ(test.m_szError, framer.GetError());
            // The error is final: further input changes nothing.
            framer.Append("<message/>", 10);
            std::string text;
            EXPECT_EQ(CXMPPStreamFramer::XI_ERROR, framer.Next(text));
        }
    }
}

TEST(XMPPStreamFramerTest, AnElementPastTheLimitIsAnErrorWhetherComingOrComplete)
{
    const std::string body(200, 'x');
    struct SCase
    {
        const char* m_szName;
        std::string m_sInput;
        size_t m_uLimit;
        bool m_bError;
    };
    const std::string element = "<message>" + body + "</message>";
    const SCase cases[] = {
        {"element exactly at the limit", HEADER + element, element.size(), false},
        {"element one byte past it", HEADER + element, element.size() - 1, true},
        {"unfinished element past it", HEADER + "<message>" + body, 100, true},
        {"unfinished tag past it", HEADER + "<message id='" + body, 100, true},
    };
    for (const SCase& test : cases)
    {
        SCOPED_TRACE(test.m_szName);
        CXMPPStreamFramer framer(test.m_uLimit < HEADER.size() ? HEADER.size() : test.m_uLimit);
        std::vector<SItem> items = Feed(framer, test.m_sInput, 16);
        ASSERT_FALSE(items.empty());
        EXPECT_EQ(test.m_bError, items.back().m_eItem == CXMPPStreamFramer::XI_ERROR) << framer.GetError();
        if (!test.m_bError)
        {
            EXPECT_EQ(element, items.back().m_sText);
        }
    }
}

TEST(XMPPStreamFramerTest, OnlyTheElementItselfCountsAgainstTheLimitWhateverEndsUpInOneRead)
{
    // Elements each within the limit, many of them in one read (the header too), pass; one
    // past the limit, or a declaration past it, fails however the bytes are cut.
    const std::string element = "<message>" + std::string(HEADER.size() - 19, 'x') + "</message>";
    ASSERT_EQ(HEADER.size(), element.size());
    const std::string fits = HEADER + element + "<iq/>" + element + "\n" + element;
    const std::string tooLong = HEADER + element + "<message>x" + std::string(HEADER.size() - 19, 'x') + "</message>";
    for (size_t chunk : {fits.size() + 10, fits.size() / 2, size_t(64), size_t(7), size_t(1)})
    {
        SCOPED_TRACE("chunk " + std::to_string(chunk));
        CXMPPStreamFramer framer(HEADER.size());
        const std::vector<SItem> items = Feed(framer, fits, chunk);
        const std::vector<SItem> expected = {{CXMPPStreamFramer::XI_STREAM_HEADER, HEADER},
                                             {CXMPPStreamFramer::XI_ELEMENT, element},
                                             {CXMPPStreamFramer::XI_ELEMENT, "<iq/>"},
                                             {CXMPPStreamFramer::XI_ELEMENT, element},
                                             {CXMPPStreamFramer::XI_ELEMENT, element}};
        EXPECT_EQ(expected, items) << framer.GetError();

        CXMPPStreamFramer strict(HEADER.size());
        const std::vector<SItem> refused = Feed(strict, tooLong, chunk);
        ASSERT_EQ(3u, refused.size());
        EXPECT_EQ(CXMPPStreamFramer::XI_ERROR, refused.back().m_eItem);
        EXPECT_EQ("element longer than " + std::to_string(HEADER.size()) + " bytes", strict.GetError());

        // So is an XML declaration past the limit, however it arrives.
        CXMPPStreamFramer declared(HEADER.size());
        const std::string declaration = "<?xml version='1.0' encoding='" + std::string(HEADER.size(), 'u') + "'?>";
        const std::vector<SItem> none = Feed(declared, declaration + HEADER + element, chunk);
        ASSERT_EQ(1u, none.size());
        EXPECT_EQ(CXMPPStreamFramer::XI_ERROR, none[0].m_eItem);
    }
}

TEST(XMPPStreamFramerTest, RestartKeepsTheBytesOfTheNewStream)
{
    // After authentication a new stream starts on the same connection; bytes of it that came
    // in the same read as the old stream's last element are not lost.
    const std::string second = "<stream:stream xmlns:stream='http://etherx.jabber.org/streams' id='2'>";
    const std::string all = HEADER + "<success/>" + second + "<stream:features/>";
    CXMPPStreamFramer framer;
    framer.Append(all.data(), all.size());
    std::string text;
    ASSERT_EQ(CXMPPStreamFramer::XI_STREAM_HEADER, framer.Next(text));
    ASSERT_EQ(CXMPPStreamFramer::XI_ELEMENT, framer.Next(text));
    EXPECT_EQ("<success/>", text);
    framer.RestartStream();
    ASSERT_EQ(CXMPPStreamFramer::XI_STREAM_HEADER, framer.Next(text));
    EXPECT_EQ(second, text);
    EXPECT_EQ(second, framer.GetStreamHeader());
    ASSERT_EQ(CXMPPStreamFramer::XI_ELEMENT, framer.Next(text));
    EXPECT_EQ("<stream:features/>", text);
    EXPECT_EQ(CXMPPStreamFramer::XI_NONE, framer.Next(text));
}

} // namespace
