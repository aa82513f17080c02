// Stream identifiers and the SDP built from a camera's parameter sets. The input's first line
// is a stream identifier: it is parsed as it is, and a player describes "/stream/<line>.sdp".
// The rest holds H.264 NAL units (4-byte start codes) that the camera sends, each in one
// packet, parameter sets flagged as such. A parse must give channel indexes of -1 or more
// and the same result twice; what the player received must read as whole RTSP replies, and
// an SDP answer must be lines ending in CR LF whose parameter sets are Base64 text.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "RtspGuestFuzzSupport.h"

namespace
{

using fuzzsupport::Check;
typedef CMessagingProtocolManagement::SStreamStringParameters SParams;

bool IsBase64(const std::string& text)
{
    if (text.empty() || text.size() % 4 != 0)
        return false;
    for (size_t i = 0; i < text.size(); ++i)
    {
        char c = text[i];
        bool padding = c == '=' && i + 2 >= text.size();
        if (!padding && !std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/')
            return false;
    }
    return true;
}

void CheckSdp(const std::string& reply)
{
    size_t body = reply.find("\r\n\r\n");
    if (reply.find("Content-Type: application/sdp\r\n") == std::string::npos || body == std::string::npos)
        return;
    std::string sdp = reply.substr(body + 4);
    Check(sdp.compare(0, 5, "v=0\r\n") == 0);
    Check(sdp.size() >= 2 && sdp.compare(sdp.size() - 2, 2, "\r\n") == 0);
    for (size_t at = 0; at < sdp.size();)
    {
        size_t end = sdp.find("\r\n", at);
        Check(end != std::string::npos);
        std::string line = sdp.substr(at, end - at);
        Check(line.find('\n') == std::string::npos && line.find('\r') == std::string::npos);
        size_t sets = line.find("sprop-parameter-sets=");
        if (sets != std::string::npos)
        {
            std::string value = line.substr(sets + 21);
            size_t comma = value.find(',');
            Check(comma != std::string::npos);
            Check(IsBase64(value.substr(0, comma)) && IsBase64(value.substr(comma + 1)));
        }
        at = end + 2;
    }
}

struct SFixture : fuzzsupport::SRtspGuestFixture
{
    unsigned int m_uiSerial = 1;
    unsigned long long m_ullTime = 1000000;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static SFixture fixture;
    if (size > (1 << 16))
        return 0;
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t newline = input.find('\n');
    std::string identifier = input.substr(0, newline);
    std::string units = newline == std::string::npos ? std::string() : input.substr(newline + 1);

    SParams first;
    SParams second;
    bool parsed = CMessagingProtocolManagement::ParseStringStreamIdentifier(identifier.data(),
                                                                            static_cast<int>(identifier.size()), first);
    Check(parsed == CMessagingProtocolManagement::ParseStringStreamIdentifier(
                        identifier.data(), static_cast<int>(identifier.size()), second));
    Check(first.m_iDeviceID == second.m_iDeviceID && first.m_iVideoChannelIndex == second.m_iVideoChannelIndex &&
          first.m_iAudioChannelIndex == second.m_iAudioChannelIndex &&
          first.m_bMulticastAllowed == second.m_bMulticastAllowed && first.m_eTransport == second.m_eTransport);
    Check(first.m_iVideoChannelIndex >= -1 && first.m_iAudioChannelIndex >= -1);

    contexttest::CContextHarness player(fixture.m_pHub, &fixture.m_logger);
    player->SetLocalAddress("127.0.0.1");
    // A request line ends at its line end: the identifier is cut there.
    std::string path = identifier.substr(0, identifier.find_first_of("\r\n"));
    player.Feed("DESCRIBE rtsp://127.0.0.1:12654/stream/" + path + ".sdp RTSP/1.0\r\nCSeq: 7\r\n\r\n");

    // The camera's units, each whole in one packet.
    static const std::string START("\x00\x00\x00\x01", 4);
    size_t at = units.find(START);
    while (at != std::string::npos)
    {
        size_t next = units.find(START, at + 4);
        std::string unit = units.substr(at, next == std::string::npos ? std::string::npos : next - at);
        int type = unit.size() > 4 ? unit[4] & 0x1F : 0;
        unsigned int flags = 1 | 2 | (type == 5 || type == 7 || type == 8 ? 8u : 0u) | (type == 7 || type == 8 ? 0x10u : 0u);
        fixture.SendMedia(fuzzsupport::VideoPacket(fixture.m_uiSerial++, fixture.m_ullTime, flags, unit));
        if (type == 1 || type == 5)
            fixture.m_ullTime += 100000;
        at = next;
    }

    std::vector<std::string> replies;
    Check(fuzzsupport::SplitRtspOutput(player.Connection()->TakeSent(), replies));
    for (const std::string& reply : replies)
    {
        Check(reply.find("\r\nCSeq: 7\r\n") != std::string::npos);
        CheckSdp(reply);
    }
    player->Disconnect();
    fixture.CheckNoGuestLeft();
    return 0;
}
