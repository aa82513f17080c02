// Examines a datagram as the answer to a pending DNS or NetBIOS name query, and reads a
// NetBIOS name from it directly. The first byte picks the query: bit 0 NetBIOS, bits 1-2 the
// name asked, bit 3 an answer from the wrong port; the second byte is the offset of the
// directly read name (and the type of a name made from the datagram's first bytes); the
// rest is the datagram. The query identifier is 0x4B1D.
#include <cstdint>
#include <cstring>
#include <string>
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
    // The name helpers: a name made from the datagram's first bytes, written as a query
    // writes it, reads back as itself.
    char text[16] = {};
    if (!datagram.empty())
        std::memcpy(text, datagram.data(), datagram.size() < 15 ? datagram.size() : 15);
    nmb_name made;
    mu::make_nmb_name(&made, text, data[1]);
    char raw[16];
    mu::put_name(raw, made.name, std::strcmp(made.name, "*") == 0 ? 0 : ' ', made.name_type);
    unsigned char encoded[34];
    encoded[0] = 32;
    for (int i = 0; i < 16; ++i)
    {
        const unsigned char c = static_cast<unsigned char>(raw[i]);
        encoded[1 + 2 * i] = static_cast<unsigned char>('A' + (c >> 4));
        encoded[2 + 2 * i] = static_cast<unsigned char>('A' + (c & 0x0F));
    }
    encoded[33] = 0;
    nmb_name parsed;
    std::string expected(made.name);
    while (!expected.empty() && expected.back() == ' ')
        expected.pop_back();
    if (mu::parse_nmb_name(encoded, 0, sizeof(encoded), &parsed) != 34 || expected != parsed.name ||
        parsed.name_type != made.name_type || parsed.scope[0] != '\0')
        __builtin_trap();
    return 0;
}
