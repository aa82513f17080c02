// Feeds arbitrary bytes to a connection context on the accepted side, from the connection's
// first byte: format detection, the secure wrappers' starts and the XML reader with its
// dispatch. The first input byte chooses the read sizes and the two connection settings; the
// rest is what the peer sends, cut into reads. A context that ended must have closed its
// connection; one that lives never holds more than one message's bound of text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Support/ConnectionContextSupport.h"
#include "Support/NullLogger.h"

#include "FuzzHubFixture.h"

namespace
{

using fuzzsupport::Check;

using SFixture = fuzzsupport::SHubFixture;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static SFixture fixture;
    if (size < 1)
        return 0;
    const uint8_t control = data[0];
    fixture.m_pHub->AllowInsecureConnections((control & 0x40) == 0);
    fixture.m_pHub->AllowSecureConnections((control & 0x80) == 0);
    const std::string stream(reinterpret_cast<const char*>(data + 1), size - 1);
    contexttest::CContextHarness harness(fixture.m_pHub, &fixture.m_logger);
    size_t step = 1 + (control & 0x3F);
    size_t at = 0;
    bool alive = true;
    for (int read = 0; at < stream.size() && alive; ++read)
    {
        size_t length = 1 + (step * static_cast<size_t>(read + 1)) % 97;
        alive = harness.Feed(stream.substr(at, length));
        at += length;
    }
    if (alive)
    {
        harness.Connection()->Disconnect();
        harness->Conversation();
    }
    if (harness->IsActive())
        Check(harness->GetChannelContext(0)->m_sMessageText.size() <=
              static_cast<size_t>(CMessagingConnnectionContext::MAX_XML_MESSAGE_SIZE));
    else
        Check(harness.Connection()->Disconnects() >= 1);
    return 0;
}
