// Feeds arbitrary bytes to a connection context that reads "VUZ Bin" frames: the first input
// byte chooses the read sizes and the lowest severity the logger wants; the rest follows the
// format's first byte and is cut into reads. Frames carry binary packets, plain or compressed
// XML. A context that ended must have closed its connection; a living one never holds more
// than the reader's bounds; every packet the reader took goes back to the pool.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Support/ConnectionContextSupport.h"
#include "Support/NullLogger.h"

#include "FuzzHubFixture.h"

namespace
{

using fuzzsupport::Check;

using SFixture = fuzzsupport::SLeveledHubFixture;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static SFixture fixture;
    if (size < 1)
        return 0;
    const uint8_t control = data[0];
    const std::string stream = std::string(1, '\x01') + std::string(reinterpret_cast<const char*>(data + 1), size - 1);
    const int usedBefore = fixture.m_pHub->GetBinaryPacketsUsedPoolSize();
    {
        contexttest::CContextHarness harness(fixture.m_pHub, fixture.m_vLoggers[control >> 6]);
        size_t step = 1 + (control & 0x3F);
        size_t at = 0;
        bool alive = true;
        for (int read = 0; at < stream.size() && alive; ++read)
        {
            size_t length = 1 + (step * static_cast<size_t>(read + 1)) % 131;
            alive = harness.Feed(stream.substr(at, length));
            at += length;
        }
        if (harness->IsActive())
        {
            Check(harness->GetConnectionFormatValue() == ECF_VUZ_BINARY_ZLIB);
            for (int channel = 0; channel < 2; ++channel)
                Check(harness->GetChannelContext(channel)->m_sAdditionalData.size() <=
                      CMessagingConnnectionContext::MAX_BINARY_PAYLOAD_SIZE);
            harness.Connection()->Disconnect();
            harness->Conversation();
        }
        else
        {
            Check(harness.Connection()->Disconnects() >= 1);
        }
    }
    Check(fixture.m_pHub->GetBinaryPacketsUsedPoolSize() == usedBefore);
    return 0;
}
