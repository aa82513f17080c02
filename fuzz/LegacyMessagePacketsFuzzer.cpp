// Hands a datagram context of a traditional packet session a run of compressed-message
// packets (types 13 and 18) made from the input: numbered or not, fragments or whole,
// acknowledgements, repeats, and payloads that are deflated messages, plain text or any bytes.
// Each record of the input is a control byte (bit 0: type 18 rather than 13; bits 1-3: flags
// more-fragments, numbered, acknowledgement; bit 4: the number repeats the last one; bit 5: the
// payload is deflated first; bits 6-7: payload length class), a number byte and the payload.
// The context never holds more than its reassembly bound and every packet the test took goes
// back to the pool.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "Connections/MessagingConnnectionContext.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Support/ConnectionContextSupport.h"
#include "Support/NullLogger.h"
#include "Wire/BinaryPacketFields.h"

#include "FuzzCheck.h"

namespace
{
using fuzzsupport::Check;
typedef SBinaryPacketFields SBPF;

std::string Deflate(const std::string& text)
{
    uLongf size = compressBound(static_cast<uLong>(text.size()));
    std::string out(size, '\0');
    if (compress(reinterpret_cast<Bytef*>(&out[0]), &size, reinterpret_cast<const Bytef*>(text.data()),
                 static_cast<uLong>(text.size())) != Z_OK)
        return std::string();
    out.resize(size);
    return out;
}

const char MESSAGE_START[] = "<vuz:Message xmlns:vuz=\"http://www.zededer.com/vuz\">";
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 16384)
        return 0;
    static testsupport::CNullLogger logger(IBaseLogger::SEV_UNDEFINED);
    static contexttest::CHubHolder hub(logger);
    g_ptlTextLogger = &logger;
    const int baseline = hub->GetBinaryPacketsUsedPoolSize();

    CMessagingConnnectionContext* context = new AutoDeleteThreadObjectImpl<CMessagingConnnectionContext>();
    context->AddRef();
    context->SetUDPContextParameters(hub.Get(), true, "10.0.0.7", "10.0.0.7", 5000, &logger, nullptr,
                                      ECF_VUZ_BINARY_ZLIB);
    size_t p = 0;
    unsigned number = 0;
    while (p + 2 <= size)
    {
        const uint8_t control = data[p++];
        const uint8_t step = data[p++];
        static const size_t LENGTHS[4] = {0, 16, 200, 1400};
        size_t length = LENGTHS[control >> 6];
        if (length > size - p)
            length = size - p;
        std::string payload(reinterpret_cast<const char*>(data + p), length);
        p += length;
        if (control & 0x20)
            payload = Deflate(MESSAGE_START + payload + "</vuz:Message>");
        if (!(control & 0x10))
            number += step;

        unsigned flags = 0;
        if (control & 0x02)
            flags |= 0x20;
        if (control & 0x04)
            flags |= 0x04;
        if (control & 0x08)
            flags |= 0x08;
        SBinaryPacketFields built;
        bool made = control & 1 ? built.AllocateCompressedMessagePacket(payload.empty() ? nullptr : &payload[0],
                                                                         static_cast<int>(payload.size()), flags,
                                                                         number, step)
                                : built.AllocateCompressedMessagePacket(payload.empty() ? nullptr : &payload[0],
                                                                         static_cast<int>(payload.size()));
        if (!made)
            continue;
        SBinaryPacketFields packet;
        if (packet.ReadItemsFromPacket(built.m_pPacketPtr, built.m_iPacketLength) != SBPF::BPR_OK)
            continue;
        context->HandleCompressedMessagePacket(packet);
    }
    context->ReleaseResources();
    context->Release();
    hub->Poll();
    Check(hub->GetBinaryPacketsUsedPoolSize() == baseline);
    return 0;
}
