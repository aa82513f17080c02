// Feeds a TLS session whose keys are in force with protected records: a second session with
// the same key block in the other role protects the chunks the bytes describe, so that they
// reach the decryption, padding and MAC checks and the handlers of protected records; other
// chunks go to the session as they are. The first byte chooses suite, version, role, whether
// the handshake counts as finished and how the bytes are cut into reads; the second the
// lowest severity the logger takes (0-15 every record, 16-31 status, 32-47 warnings, else
// errors only) and, from 252 on, that both ends are made for this input alone. Then each
// chunk is a byte (bit 7: as they are; else bits 0-6 the content type), a 2-byte big-endian
// length and that many bytes.
#include <cstdint>
#include <string>
#include <vector>

#include "Support/TLSTestSupport.h"

// The session copies each record out of the reader, so the reader's size only sets the cost
// of each input: one smaller than the tests' comes from the allocator's cached blocks.
static const unsigned int kReaderSize = 1 << 14;

// Loggers that write each record's XML and keep none, one for each lowest severity;
// records below it are not made at all.
static tlstest::CWritingNullLogger g_wnlLoggers[4] = {
    tlstest::CWritingNullLogger(IBaseLogger::SEV_UNDEFINED), tlstest::CWritingNullLogger(IBaseLogger::SEV_STATUS),
    tlstest::CWritingNullLogger(IBaseLogger::SEV_WARNING), tlstest::CWritingNullLogger(IBaseLogger::SEV_ERROR)};

static testsupport::CNullLogger* ChooseLogger(std::uint8_t byte)
{
    return &g_wnlLoggers[byte < 48 ? byte >> 4 : 3];
}

// Both ends are made once: each input resets them as new connections would find them.
static tlstest::SEnd& FreshEnd(tlstest::SEnd*& end, bool server, testsupport::CNullLogger* logger)
{
    if (end == nullptr)
        end = new tlstest::SEnd(server, kReaderSize);
    end->C().Clear();
    end->S().Reset();
    end->S().m_bServerRole = server;
    end->S().SetLogger(logger);
    return *end;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const int suite = (data[0] & 3) % 3;
    const int minor = (data[0] >> 2) & 1;
    const bool server = ((data[0] >> 3) & 1) == 0;
    const bool finished = ((data[0] >> 4) & 1) != 0;
    const size_t step = 1 + 97 * (data[0] >> 5);
    std::vector<std::uint8_t> keyBlock(136);
    for (size_t i = 0; i < keyBlock.size(); ++i)
        keyBlock[i] = static_cast<std::uint8_t>(i * 7 + 1);

    static tlstest::SEnd* s_pEnd = nullptr;
    static tlstest::SEnd* s_pPeer = nullptr;
    // Some inputs also make and destroy the ends, so that those paths stay in reach.
    const bool fresh = data[1] >= 252;
    if (fresh)
    {
        delete s_pEnd;
        delete s_pPeer;
        s_pEnd = s_pPeer = nullptr;
    }
    testsupport::CNullLogger* logger = ChooseLogger(data[1]);
    tlstest::SEnd& end = FreshEnd(s_pEnd, server, logger);
    tlstest::SEnd& peer = FreshEnd(s_pPeer, !server, logger);
    end.S().InstallKeys(suite, minor, keyBlock, finished);
    peer.S().InstallKeys(suite, minor, keyBlock, true);

    size_t total = 0;
    auto deliver = [&](const std::string& bytes) {
        total += bytes.size();
        end.C().Deliver(bytes);
    };
    size_t p = 2;
    while (size - p >= 3)
    {
        const std::uint8_t mode = data[p];
        size_t n = (static_cast<size_t>(data[p + 1]) << 8) | data[p + 2];
        p += 3;
        if (n > size - p)
            n = size - p;
        const char* chunk = reinterpret_cast<const char*>(data + p);
        p += n;
        if (mode & 0x80)
            deliver(std::string(chunk, n));
        else
        {
            peer.S().EncodeAndSendContent(mode & 0x7F, static_cast<int>(n), chunk, nullptr);
            deliver(peer.C().TakeSent());
        }
    }
    // A zero-length record of content type 23 when nothing else was asked for.
    if (p == 2)
    {
        peer.S().EncodeAndSendContent(23, 0, "", nullptr);
        deliver(peer.C().TakeSent());
    }
    for (size_t visible = step; visible < total + step; visible += step)
    {
        end.C().SetVisible(visible);
        end.ReadAll();
    }
    end.S().Send("reply", 5, nullptr);
    if (fresh)
    {
        delete s_pEnd;
        delete s_pPeer;
        s_pEnd = s_pPeer = nullptr;
    }
    return 0;
}
