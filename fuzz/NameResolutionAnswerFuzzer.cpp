// Examines a datagram as the answer to a pending DNS or NetBIOS name query, and reads a
// NetBIOS name from it directly. The first byte picks the query: bit 0 NetBIOS, bits 1-2 the
// name asked, bit 3 an answer from the wrong port; the second byte is the offset of the
// directly read name; the rest is the datagram. The query identifier is 0x4B1D.
#include <cstdint>
#include <cstring>
#include <vector>

#include "Runtime/Sticky.h"
#include "Support/HostAddressResolutionProbe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const char* const dnsNames[] = {"www.example.test", "example.test.", "a.b.c.d.e.example.test",
                                           "WWW.Example.Test"};
    static const char* const netbiosNames[] = {"WORKSTATION", "*", "fileserver", "a-rather-long-netbios-name"};
    static CHostAddressResolution* resolver =
        new AutoDeleteThreadObjectImpl<CHostAddressResolution>(nullptr, nullptr, nullptr);
    if (size < 2)
        return 0;
    CHostAddressResolutionProbe::SQuery query;
    query.m_bNetBIOS = (data[0] & 1) != 0;
    query.m_usID = 0x4B1D;
    query.m_sName = query.m_bNetBIOS ? netbiosNames[(data[0] >> 1) & 3] : dnsNames[(data[0] >> 1) & 3];
    const int port = (data[0] & 8) != 0 ? 5353 : (query.m_bNetBIOS ? CHostAddressResolution::NETBIOS_PORT
                                                                    : CHostAddressResolution::DNS_PORT);
    const int offset = data[1];
    // A copy of exactly the datagram's size, so that any read past it is seen.
    std::vector<unsigned char> datagram(data + 2, data + size);
    const int length = static_cast<int>(datagram.size());
    in_addr address;
    address.s_addr = 0;
    const char* refusal = nullptr;
    const int state = CHostAddressResolutionProbe::Examine(*resolver, query, "127.0.0.53", port,
                                                           datagram.empty() ? nullptr : datagram.data(), length,
                                                           address, refusal);
    // A refusal is only ever given with a state that is not an answer.
    if (state == CHostAddressResolution::HARS_RESOLVED && refusal != nullptr)
        __builtin_trap();
    if (!datagram.empty())
    {
        nmb_name record;
        const int occupied = mu::parse_nmb_name(datagram.data(), offset, length, &record);
        if (occupied < 0 || occupied > length || strnlen(record.name, sizeof(record.name)) == sizeof(record.name) ||
            strnlen(record.scope, sizeof(record.scope)) == sizeof(record.scope))
            __builtin_trap();
    }
    return 0;
}
