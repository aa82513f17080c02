// Feeds arbitrary bytes to a connection context whose browser has upgraded to WebSocket: the
// first input byte chooses the read sizes and the lowest severity the logger wants; the rest
// is cut into reads. Whatever the frames hold, the server writes only whole, unmasked frames,
// a context that ended has closed its connection after a close frame, and a living one is
// still a WebSocket between frames or inside one.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Support/ConnectionContextSupport.h"
#include "Support/NullLogger.h"

#include "FuzzHubFixture.h"

namespace
{

const char UPGRADE[] = "GET /websocket HTTP/1.1\r\nHost: 127.0.0.1:12654\r\nConnection: Upgrade\r\n"
                       "Upgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                       "Sec-WebSocket-Protocol: vuz\r\n\r\n";

using fuzzsupport::Check;

// The opcode of the last of the server's frames (-1 for none); aborts on a masked or cut one.
int CheckServerFrames(const std::string& bytes)
{
    int last = -1;
    size_t at = 0;
    while (at < bytes.size())
    {
        Check(at + 2 <= bytes.size());
        unsigned char first = static_cast<unsigned char>(bytes[at]);
        unsigned char second = static_cast<unsigned char>(bytes[at + 1]);
        Check((first & 0xF0) == 0x80 && (second & 0x80) == 0);
        unsigned long long length = second & 0x7F;
        size_t header = length == 126 ? 4 : length == 127 ? 10 : 2;
        Check(at + header <= bytes.size());
        if (header > 2)
        {
            length = 0;
            for (size_t i = 2; i < header; ++i)
                length = (length << 8) | static_cast<unsigned char>(bytes[at + i]);
        }
        Check(length <= bytes.size() - at - header);
        last = first & 0x0F;
        at += header + length;
    }
    return last;
}

using SFixture = fuzzsupport::SLeveledHubFixture;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static SFixture fixture;
    if (size < 1)
        return 0;
    const uint8_t control = data[0];
    const std::string stream(reinterpret_cast<const char*>(data + 1), size - 1);
    contexttest::CContextHarness harness(fixture.m_pHub, fixture.m_vLoggers[control >> 6]);
    Check(harness.Feed(UPGRADE));
    Check(harness->GetConnectionFormatValue() == ECF_WEB_SOCKET);
    harness.Connection()->TakeSent();
    size_t step = 1 + (control & 0x3F);
    size_t at = 0;
    bool alive = true;
    for (int read = 0; at < stream.size() && alive; ++read)
    {
        size_t length = 1 + (step * static_cast<size_t>(read + 1)) % 4099;
        alive = harness.Feed(stream.substr(at, length));
        at += length;
    }
    int last = CheckServerFrames(harness.Connection()->TakeSent());
    if (harness->IsActive())
    {
        Check(harness->GetConnectionFormatValue() == ECF_WEB_SOCKET);
        int state = harness->GetWebSocketFrameState();
        Check(state == CMessagingConnnectionContext::WSFS_HEADER || state == CMessagingConnnectionContext::WSFS_PAYLOAD);
        harness.Connection()->Disconnect();
        harness->Conversation();
    }
    else
    {
        Check(harness.Connection()->Disconnects() >= 1);
        Check(last == 8);
    }
    return 0;
}
