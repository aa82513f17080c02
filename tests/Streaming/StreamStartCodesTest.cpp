// The H.264 parameter sets of a stream whose NAL units are separated by 3-byte start codes
// (as encoders write them inside an access unit) as well as by 4-byte ones.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Runtime/MemBlockPtr.h"
#include "Streaming/StreamTestSupport.h"
#include "Support/KeepingLogger.h"

namespace
{

typedef std::vector<unsigned char> TBytes;

const TBytes SPS = {0x67, 0x42, 0xC0, 0x1E, 0xD9, 0x01, 0x40};
const TBytes PPS = {0x68, 0xCE, 0x3C, 0x80};
const TBytes SEI = {0x06, 0x05, 0x01, 0x80};
const TBytes IDR = {0x65, 0x88, 0x84, 0x00, 0x33};

std::string Unit(const std::string& startCode, const TBytes& unit)
{
    return startCode + std::string(unit.begin(), unit.end());
}

} // namespace

TEST(StreamStartCodes, ParameterSetsEndAtEitherStartCode)
{
    // The explicit lengths keep the zero bytes: built from the bare literal, a std::string would
    // stop at the first zero and come out empty.
    const std::string four("\0\0\0\1", 4);
    const std::string three("\0\0\1", 3);
    // All four streams must give the same header. In the second, a parser that knew only 4-byte
    // start codes would run PPS on through SEI and IDR.
    const std::string cases[] = {
        Unit(four, SPS) + Unit(four, PPS) + Unit(four, IDR),
        Unit(four, SPS) + Unit(four, PPS) + Unit(three, SEI) + Unit(three, IDR),
        Unit(three, SPS) + Unit(three, PPS) + Unit(three, IDR),
        Unit(four, SPS) + Unit(three, PPS) + Unit(four, SEI) + Unit(three, IDR),
    };
    // SPS bytes 1 to 3 are repeated near the front, then each set follows whole behind its size: 8
    // + 7 + 3 + 4 = 22 bytes. Each size is cast to one byte, so the sets must stay under 256
    // bytes.
    TBytes expected = {1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0, static_cast<unsigned char>(SPS.size())};
    expected.insert(expected.end(), SPS.begin(), SPS.end());
    expected.insert(expected.end(), {1, 0, static_cast<unsigned char>(PPS.size())});
    expected.insert(expected.end(), PPS.begin(), PPS.end());
    int n = 0;
    for (const std::string& payload : cases)
    {
        SCOPED_TRACE(n++);
        CStreamHubDouble hub;
        testsupport::CKeepingLogger logger;
        CMediaStream* stream = NewTestStream(hub, &logger);
        stream->SetCodec(EMC_H264_VIDEO);
        stream->AddTarget({SStreamTarget::KIND_MONITOR, 1});
        CMessagingConnnectionContext* context = NewTestContext(ETLP_TCP);
        CStreamFeeder feeder(stream);
        feeder.Feed(1, 0, context, 1 | 2 | 8, payload);
        CMemBlockPtr header;
        int length = stream->GetMP4StreamHeader(EMSD_BROADCAST, header);
        ASSERT_GT(length, 0);
        EXPECT_EQ(expected, TBytes(header.GetData(), header.GetData() + length));
        // Gives back the references taken by NewTestStream and NewTestContext. The hub and the
        // feeder's packets are locals of this pass, so they outlive the stream's last use here.
        stream->ReleaseResources();
        stream->Release();
        context->Release();
    }
}
