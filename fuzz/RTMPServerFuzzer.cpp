// Feeds arbitrary bytes to the RTMP server side of a connection context, behind the first
// byte 0x03: the handshake, the chunk reader and the hub's command handling. The first input
// byte chooses the read sizes and, with bit 0x80 clear, puts a complete C1 and C2 before the
// rest so that the rest is read as messages. Whatever the context sent after S0, S1 and S2
// must read as complete RTMP messages whose commands decode whole; a context that ended must
// have closed its connection.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Support/NullLogger.h"
#include "Support/RTMPContextSupport.h"

#include "FuzzHubFixture.h"

namespace
{

using fuzzsupport::Check;

struct SFixture : fuzzsupport::SHubFixture
{
    SFixture() { m_pHub->AllowInsecureConnections(true); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static SFixture fixture;
    if (size < 1 || size > (1 << 20))
        return 0;
    const uint8_t control = data[0];
    std::string stream = "\x03";
    if ((control & 0x80) == 0)
        stream += std::string(2 * rtmpcontexttest::BLOCK, '\0');
    stream.append(reinterpret_cast<const char*>(data + 1), size - 1);

    contexttest::CContextHarness harness(fixture.m_pHub, &fixture.m_logger);
    size_t step = 1 + (control & 0x7F);
    size_t at = 0;
    bool alive = true;
    for (int read = 0; at < stream.size() && alive; ++read)
    {
        size_t length = 1 + (step * static_cast<size_t>(read + 1)) % 997;
        alive = harness.Feed(stream.substr(at, length));
        at += length;
    }
    if (!harness->IsActive())
    {
        Check(harness.Connection()->Disconnects() >= 1);
        return 0;
    }
    std::string sent = harness.Connection()->TakeSent();
    Check(!sent.empty() && sent[0] == '\x03');
    int state = harness->GetRTMPState();
    Check(state >= CMessagingConnnectionContext::RTMP_WAITING_C1 &&
          state <= CMessagingConnnectionContext::RTMP_READING_MESSAGES);
    if (state == CMessagingConnnectionContext::RTMP_READING_MESSAGES)
    {
        const size_t handshake = 1 + 2 * rtmpcontexttest::BLOCK;
        Check(sent.size() >= handshake);
        int result = 0;
        std::vector<rtmptest::SReceivedMessage> messages = rtmpcontexttest::Messages(sent.substr(handshake), &result);
        Check(result == SRTMPPacket::RPR_NEED_MORE);
        for (const rtmptest::SReceivedMessage& message : messages)
        {
            unsigned int type = message.m_rppParams.m_uiMessageType;
            if (type == 20 || type == 18)
                Check(message.m_bDecoded);
        }
    }
    return 0;
}
