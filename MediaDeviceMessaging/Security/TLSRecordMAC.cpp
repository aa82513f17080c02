/*
 * Computes and compares the MAC that protects each record. Both variants write the sequence
 * number, type and length into a small header and hash it before the data, so a record that is
 * altered, reordered or replayed gives another MAC. The sequence number comes from the caller, who
 * must count records just as the peer does.
 */
#include "Security/TLSRecordMAC.h"

#include <cstring>

#include <nettle/memops.h>
#include <nettle/sha1.h>

namespace mu
{

namespace
{
// Fills eight bytes from the last to the first, lowest byte first: 258 ends in 01 02 after six
// zeros.
void PutSequence(std::uint64_t sequence, std::uint8_t* out)
{
    for (int i = 7; i >= 0; --i)
    {
        out[i] = static_cast<std::uint8_t>(sequence & 0xFF);
        sequence >>= 8;
    }
}
} // namespace

void CalculateRecordMACTLS(const SHashContext& keyed, SHashContext& work, std::uint64_t sequence,
                           std::uint8_t type, std::uint8_t minorVersion, const void* data, int length,
                           std::uint8_t* mac)
{
    std::uint8_t header[13];
    PutSequence(sequence, header);
    header[8] = type;
    header[9] = 3;
    header[10] = minorVersion;
    // The length has 16 bits, so it must lie between 0 and 65535; 300 becomes 01 2C.
    header[11] = static_cast<std::uint8_t>((length >> 8) & 0xFF);
    header[12] = static_cast<std::uint8_t>(length & 0xFF);
    work = keyed;
    work.Update(sizeof(header), header);
    work.Update(length, static_cast<const std::uint8_t*>(data));
    work.Digest(TLS_RECORD_MAC_SIZE, mac);
}

void CalculateRecordMACSSL(const std::uint8_t* secret, std::uint64_t sequence, std::uint8_t type, const void* data,
                           int length, std::uint8_t* mac)
{
    std::uint8_t pad[40];
    // Eleven bytes against the thirteen of TLS, as SSL 3.0 leaves the version out of the MAC.
    std::uint8_t header[11];
    PutSequence(sequence, header);
    header[8] = type;
    header[9] = static_cast<std::uint8_t>((length >> 8) & 0xFF);
    header[10] = static_cast<std::uint8_t>(length & 0xFF);

    std::uint8_t inner[SHA1_DIGEST_SIZE];
    sha1_ctx sc;
    sha1_init(&sc);
    sha1_update(&sc, TLS_RECORD_MAC_SIZE, secret);
    std::memset(pad, 0x36, sizeof(pad));
    sha1_update(&sc, sizeof(pad), pad);
    sha1_update(&sc, sizeof(header), header);
    // An empty record is still authenticated through its header; data is not touched then.
    if (length > 0)
        sha1_update(&sc, static_cast<size_t>(length), static_cast<const std::uint8_t*>(data));
    sha1_digest(&sc, SHA1_DIGEST_SIZE, inner);

    sha1_init(&sc);
    sha1_update(&sc, TLS_RECORD_MAC_SIZE, secret);
    std::memset(pad, 0x5C, sizeof(pad));
    sha1_update(&sc, sizeof(pad), pad);
    sha1_update(&sc, SHA1_DIGEST_SIZE, inner);
    sha1_digest(&sc, SHA1_DIGEST_SIZE, mac);
}

bool RecordMACsEqual(const std::uint8_t* a, const std::uint8_t* b)
{
    // memeql_sec gives nonzero for equal input, and both arrays must hold 20 bytes.
    return memeql_sec(a, b, TLS_RECORD_MAC_SIZE) != 0;
}

} // namespace mu
