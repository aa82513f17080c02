// Feeds what a push connection server (or whoever sits in its place) sends to the XMPP stream
// framer. The first byte sets the longest element (16 to 4,096 bytes), the second how the
// bytes are cut into reads (low 7 bits; 0: all at once, else pieces of 1 to 127 bytes) and, in
// its high bit, whether the stream restarts after its first element (as after
// authentication); the rest is the stream. Checks: the parts are the same whether the bytes
// come at once or in pieces (the header, each element, the end, a framing error); an element
// begins with "<", ends with ">" and is no longer than the bound; the header is a
// stream:stream start tag; after the end nothing more comes and after an error only the error;
// a reset framer takes a new stream.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "FuzzInput.h"
#include "Push/XMPPStreamFramer.h"

using fuzzsupport::Check;

namespace
{

struct SPart
{
    CXMPPStreamFramer::EItem m_eItem;
    std::string m_sText;
    bool operator==(const SPart& other) const { return m_eItem == other.m_eItem && m_sText == other.m_sText; }
};

// Takes every part the framer has; after the first element the stream restarts when asked.
// False once the stream has ended or failed.
bool Drain(CXMPPStreamFramer& framer, bool restart, bool& restarted, size_t bound, std::vector<SPart>& parts)
{
    for (;;)
    {
        std::string text;
        CXMPPStreamFramer::EItem item = framer.Next(text);
        switch (item)
        {
        case CXMPPStreamFramer::XI_NONE:
            Check(text.empty());
            return true;
        case CXMPPStreamFramer::XI_STREAM_HEADER:
            Check(text.compare(0, 14, "<stream:stream") == 0 && text.back() == '>');
            Check(framer.GetStreamHeader() == text && framer.GetDepth() == 1);
            break;
        case CXMPPStreamFramer::XI_ELEMENT:
            Check(text.size() >= 3 && text.size() <= bound && text.front() == '<' && text.back() == '>');
            Check(framer.GetDepth() == 1);
            break;
        case CXMPPStreamFramer::XI_STREAM_END:
            Check(text.empty());
            break;
        case CXMPPStreamFramer::XI_ERROR:
            // The reason may differ: a part too long may be seen so before its fault is.
            Check(!framer.GetError().empty());
            break;
        default:
            Check(false);
        }
        parts.push_back({item, text});
        if (item == CXMPPStreamFramer::XI_ERROR || item == CXMPPStreamFramer::XI_STREAM_END)
            return false;
        if (item == CXMPPStreamFramer::XI_ELEMENT && restart && !restarted)
        {
            restarted = true;
            framer.RestartStream();
            Check(framer.GetDepth() == 0 && framer.GetStreamHeader().empty());
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzsupport::CInput input(data, size);
    const size_t bound = 16 + 16 * static_cast<size_t>(input.Byte());
    const uint8_t cut = input.Byte();
    const bool restart = (cut & 0x80) != 0;
    const size_t piece = cut & 0x7F;
    const std::string stream = input.Bytes(size);

    // All at once.
    CXMPPStreamFramer whole(bound);
    whole.Append(stream.data(), stream.size());
    std::vector<SPart> wholeParts;
    bool restarted = false;
    Drain(whole, restart, restarted, bound, wholeParts);

    // In pieces, as reads bring them.
    CXMPPStreamFramer pieces(bound);
    std::vector<SPart> pieceParts;
    restarted = false;
    bool going = true;
    for (size_t at = 0; at < stream.size() && going; at += piece ? piece : stream.size())
    {
        const size_t length = std::min(piece ? piece : stream.size(), stream.size() - at);
        pieces.Append(stream.data() + at, length);
        going = Drain(pieces, restart, restarted, bound, pieceParts);
    }
    Check(wholeParts == pieceParts);

    // What comes after the end or an error changes nothing.
    CXMPPStreamFramer& framer = piece ? pieces : whole;
    if (!pieceParts.empty() && !going)
    {
        const CXMPPStreamFramer::EItem last = pieceParts.back().m_eItem;
        framer.Append("<a/>", 4);
        std::string text;
        Check(framer.Next(text) == (last == CXMPPStreamFramer::XI_ERROR ? CXMPPStreamFramer::XI_ERROR
                                                                         : CXMPPStreamFramer::XI_NONE));
    }
    // A reset framer takes a new stream.
    framer.Reset();
    framer.Append("<stream:stream><a/>", 19);
    std::string text;
    Check(framer.Next(text) == CXMPPStreamFramer::XI_STREAM_HEADER);
    Check(framer.Next(text) == CXMPPStreamFramer::XI_ELEMENT && text == "<a/>");
    return 0;
}
