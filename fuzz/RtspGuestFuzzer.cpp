// Feeds arbitrary RTSP requests of a player to the server side of a connection context: the
// request reader, the guest handlers (methods, headers, Transport values, tracks, sessions)
// and, between the two halves of the input, a key frame of the camera that the guest may be
// playing. The first input byte chooses the read sizes and whether the media are sent. What
// the player received must read as whole RTSP replies, each naming its request's CSeq, and
// interleaved RTP frames; once its connection ends no guest channel and no RTP port is left.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "RtspGuestFuzzSupport.h"

namespace
{

using fuzzsupport::Check;

struct SFixture : fuzzsupport::SRtspGuestFixture
{
    SFixture()
    {
        // A small range, so that its end is reached.
        m_pHub->GetGuestMonitorChannelsMap()->SetUDPPortRange(CGuestMonitorChannelsMap::FIRST_UDP_PORT,
                                                              CGuestMonitorChannelsMap::FIRST_UDP_PORT + 2);
    }
    unsigned int m_uiSerial = 1;
    unsigned long long m_ullTime = 1000000;

    void SendKeyFrame()
    {
        static const char SPS[] = "\x00\x00\x00\x01\x67\x42\xC0\x0B\x8C\x8D\x41\x41\xF9\x00\xF0\x88\x46\xA0";
        static const char PPS[] = "\x00\x00\x00\x01\x68\xCE\x3C\x80";
        std::string idr("\x00\x00\x00\x01\x65", 5);
        idr.append(3000, '\x5A');
        SendMedia(fuzzsupport::VideoPacket(m_uiSerial++, m_ullTime, 1 | 2 | 8 | 0x10, std::string(SPS, sizeof(SPS) - 1)));
        SendMedia(fuzzsupport::VideoPacket(m_uiSerial++, m_ullTime, 1 | 2 | 8 | 0x10, std::string(PPS, sizeof(PPS) - 1)));
        SendMedia(fuzzsupport::VideoPacket(m_uiSerial++, m_ullTime, 1 | 8, idr.substr(0, 1500)));
        SendMedia(fuzzsupport::VideoPacket(m_uiSerial++, m_ullTime, 2 | 8, idr.substr(1500)));
        m_ullTime += 100000;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static SFixture fixture;
    if (size < 1 || size > (1 << 16))
        return 0;
    const uint8_t control = data[0];
    std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
    // Other protocols (HTTP requests, an RTMP or binary start) are answered in theirs.
    bool rtspOnly = !input.empty() && input[0] >= 'A' && input[0] <= 'Z' && input.find("GET ") == std::string::npos &&
                    input.find("POST ") == std::string::npos && input.find("HEAD ") == std::string::npos;
    size_t half = input.find('\0');
    if (half == std::string::npos)
        half = input.size();

    contexttest::CContextHarness player(fixture.m_pHub, &fixture.m_logger);
    player->SetLocalAddress("127.0.0.1");
    size_t step = 1 + (control & 0x3F);
    size_t at = 0;
    bool alive = true;
    bool mediaSent = false;
    for (int read = 0; at < input.size() && alive; ++read)
    {
        if (!mediaSent && at >= half)
        {
            if (control & 0x40)
                fixture.SendKeyFrame();
            mediaSent = true;
        }
        size_t length = 1 + (step * static_cast<size_t>(read + 1)) % 601;
        if (at < half && at + length > half)
            length = half - at;
        alive = player.Feed(input.substr(at, length));
        at += length;
    }
    if (control & 0x40)
        fixture.SendKeyFrame();
    if (rtspOnly)
    {
        std::vector<std::string> replies;
        Check(fuzzsupport::SplitRtspOutput(player.Connection()->TakeSent(), replies));
        for (const std::string& reply : replies)
            Check(reply.compare(0, 5, "HTTP/") == 0 || reply.find("\r\nCSeq: ") != std::string::npos);
    }
    player->Disconnect();
    fixture.CheckNoGuestLeft();
    return 0;
}
