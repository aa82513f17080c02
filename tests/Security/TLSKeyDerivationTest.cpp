/*
 * Checks the TLS 1.0 and SSL 3.0 key derivation, the key block layout and the record MACs against
 * fixed hex answers. The fixture rebuilds the same inputs before each of its tests: 64 bytes of
 * randoms, a 48-byte pre-master secret and two running handshake hashes. In the two full
 * derivation tests the master secret computed first is the secret for the key block and the
 * Finished values, so an error in it makes the later comparisons fail as well. The remaining tests
 * use small inputs of their own to reach odd lengths, empty output and single changed fields.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <nettle/md5.h>
#include <nettle/sha1.h>

#include "HexBytes.h"
#include "Security/TLSKeyDerivation.h"
#include "Security/TLSRecordMAC.h"

// Expected values computed independently with python3's hashlib and hmac by tls_vectors.py
// (in this folder) from the same inputs as the Inputs fixture below.

namespace
{

class TLSKeyDerivationTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (int i = 0; i < 32; ++i)
        {
            m_ucRandoms[i] = static_cast<std::uint8_t>(i);            // client random 00..1f
            m_ucRandoms[32 + i] = static_cast<std::uint8_t>(0x80 + i);  // server random 80..9f
        }
        // Two version bytes and 46 counted ones make the 48 bytes. The values wrap at 256: i = 36
        // gives 253, i = 37 gives 4.
        m_vPreMaster = {0x03, 0x01};
        for (int i = 0; i < 46; ++i)
            m_vPreMaster.push_back(static_cast<std::uint8_t>((7 * i + 1) & 0xFF));
        // The hashes are fed but not digested. Nettle's digest call resets a context, so digesting
        // here would hand the tests hashes that have forgotten the handshake.
        md5_init(&m_mcHandshake);
        sha1_init(&m_scHandshake);
        const std::string handshake = "client hello, server hello, certificate, done, key exchange";
        md5_update(&m_mcHandshake, handshake.size(), reinterpret_cast<const std::uint8_t*>(handshake.data()));
        sha1_update(&m_scHandshake, handshake.size(), reinterpret_cast<const std::uint8_t*>(handshake.data()));
    }

    std::uint8_t m_ucRandoms[64];
    std::vector<std::uint8_t> m_vPreMaster;
    md5_ctx m_mcHandshake;
    sha1_ctx m_scHandshake;
};

const char* const g_szTLSMaster =
    "1e04a2251c1de5e048988d7fb2329a522e19133c46cbf23b9cea1863196cfd14b27ec58eae12e2098dd98acca8f5146e";
const char* const g_szSSLMaster =
    "bb8e9b2b7d3574d45bac52a748509d53725bf301977b5db6316d6c2500d958cd7e2f07d65578252faf82f46954d07550";

TEST_F(TLSKeyDerivationTest, TLSMasterSecretKeyBlockAndFinished)
{
    std::uint8_t master[48];
    mu::CalculateMasterSecretTLS(m_vPreMaster.data(), 48, m_ucRandoms, master);
    EXPECT_EQ(g_szTLSMaster, ToHex(master, 48));

    // 104 bytes (AES-128 or 3DES): ends in a shortened block of both hashes.
    std::vector<std::uint8_t> block(104);
    // For MD5's 16-byte blocks 104 is six blocks and 8 bytes; for SHA-1's 20-byte blocks it is
    // five blocks and 4 bytes.
    mu::CalculateKeyBlockTLS(master, m_ucRandoms, block.data(), 104);
    EXPECT_EQ("989fb3f8696221946353a9a86d92a231eeb3980f4dbc8a7aa493eb7c6af0f50e0fc5d19758fed89d274a0f5ede2bbbedcc8056"
              "00bbf178dfc59ca6a90900f3ddbcf04f2717a689d7332564e77bcbc6b3b6cb27e1e1ecd4839f78e1ebe6386fe5a6480cfa5928"
              "be91",
              ToHex(block));

    std::uint8_t client[12], server[12];
    // One call fills both sides' values from the same hashes. They differ because each side has
    // its own label.
    mu::CalculateVerifyHandshakeDataTLS(master, m_mcHandshake, m_scHandshake, client, server);
    EXPECT_EQ("8ce07000a3d6206b8bf73c6f", ToHex(client, 12));
    EXPECT_EQ("9a435ad29ba76a5ee17d99be", ToHex(server, 12));
    // The running hashes go on unchanged: a second call agrees.
    std::uint8_t client2[12], server2[12];
    mu::CalculateVerifyHandshakeDataTLS(master, m_mcHandshake, m_scHandshake, client2, server2);
    EXPECT_EQ(ToHex(client, 12), ToHex(client2, 12));
    EXPECT_EQ(ToHex(server, 12), ToHex(server2, 12));
}

TEST_F(TLSKeyDerivationTest, SSLMasterSecretKeyBlockAndFinished)
{
    std::uint8_t master[48];
    // Unlike the TLS function this one reports failure, and the rest of the test needs a valid
    // master secret, hence the assertion.
    ASSERT_TRUE(mu::CalculateMasterSecretSSL(m_vPreMaster.data(), 48, m_ucRandoms, master));
    EXPECT_EQ(g_szSSLMaster, ToHex(master, 48));

    // 136 bytes (AES-256): nine blocks, the last cut to 8 bytes.
    std::vector<std::uint8_t> block(136);
    mu::CalculateKeyBlockSSL(master, m_ucRandoms, block.data(), 136);
    EXPECT_EQ("eb24abf98276118eae1c15bb63a5ac3f7000b0691faa8ce01605d9d2258662d14900569c11250e7dfdd5502d9103db142a34ab"
              "83e46300d010f62c355a8908795b15dca27996f49ca242fe34f3753a5e88941ea091c15776f062dad77dbdadacf5ca93cd6ca3"
              "f1f91d724f8c20a704bf6d70ea5e3691e0ff819aed1b846239ab711cad087a710104",
              ToHex(block));

    // An SSL 3.0 Finished value is an MD5 result of 16 bytes followed by a SHA-1 result of 20, so
    // 36 in all.
    std::uint8_t client[36], server[36];
    mu::CalculateVerifyHandshakeDataSSL(master, m_mcHandshake, m_scHandshake, client, server);
    EXPECT_EQ("d2026701324d878ee8626b491ceef3f08a090306bb4d079894f98f095090779646a3212b", ToHex(client, 36));
    EXPECT_EQ("521b11bf5f5cb1e1919e23e076c9c3128a50470693796f145ed12b0905cc5376ecc2901e", ToHex(server, 36));
}

TEST_F(TLSKeyDerivationTest, SSLMasterSecretNeedsFortyEightBytes)
{
    std::uint8_t master[48];
    // Cleared before the calls, so the last check can compare all 48 bytes, 96 hex digits, with
    // zero after both refusals.
    std::memset(master, 0, sizeof(master));
    EXPECT_FALSE(mu::CalculateMasterSecretSSL(m_vPreMaster.data(), 47, m_ucRandoms, master));
    EXPECT_FALSE(mu::CalculateMasterSecretSSL(m_vPreMaster.data(), 0, m_ucRandoms, master));
    EXPECT_EQ(std::string(96, '0'), ToHex(master, 48));  // stays zero: the Finished check fails later
}

TEST(TLSPRFTest, OddSecretAndShortBlocks)
{
    // 5-byte secret: halves are bytes 0-2 and 2-4; 37 bytes end in short MD5 and SHA-1 blocks.
    const std::uint8_t secret[5] = {1, 2, 3, 4, 5};
    const std::uint8_t seed[2] = {0xaa, 0xbb};
    std::uint8_t out[37];
    // The 37 bytes are two MD5 blocks and 5 bytes on one side, one SHA-1 block and 17 bytes on the
    // other, joined by XOR.
    mu::PRF11(secret, 5, "odd", seed, 2, out, 37);
    EXPECT_EQ("b26c34e213c8c749d951e2efc7c7d8e8ec45c55195a480e986dcf729ddcb25810a0b35821a", ToHex(out, 37));

    // One byte longer than the 45 requested. The last block is cut (45 = 2 * 20 + 5), and p[45]
    // must keep its 0xEE to show that the full block was not written out.
    std::uint8_t p[46];
    std::memset(p, 0xEE, sizeof(p));
    mu::PHash11("key", 3, reinterpret_cast<const std::uint8_t*>("seed"), 4, p, 45, &nettle_sha1);
    EXPECT_EQ("580f5f798f26f7214228a11a6f3bc2481822bccbab4dec41bdbeaf4f25ac22d5462fc40cb45ea3b6e1f7308636", ToHex(p, 45));
    EXPECT_EQ(0xEE, p[45]);
}

TEST(TLSPRFTest, SSLFunctionWithNothingToWrite)
{
    std::uint8_t randoms[64] = {};
    std::uint8_t out[4] = {9, 9, 9, 9};
    // Neither a zero nor a negative length may touch the output, so the four nines must survive
    // both calls.
    mu::PRFSSL("secret", 6, randoms, true, out, 0);
    mu::PRFSSL("secret", 6, randoms, true, out, -1);
    EXPECT_EQ("09090909", ToHex(out, 4));
}

TEST(TLSKeyBlockTest, LayoutOfTheThreeSuites)
{
    struct
    {
        // The order is two MAC secrets of 20 bytes, two keys, two IVs, client before server. For
        // 32 and 16: server key at 40 + 32 = 72, client IV at 104, server IV at 120, end at 136.
        // The last two rows share the length 104 but not the offsets, so the length alone does not
        // identify a layout.
        int key, iv, length, serverKey, clientIV, serverIV;
    } rows[] = {{32, 16, 136, 72, 104, 120}, {16, 16, 104, 56, 72, 88}, {24, 8, 104, 64, 88, 96}};
    for (const auto& r : rows)
    {
        EXPECT_EQ(r.length, mu::GetKeyBlockLength(r.key, r.iv));
        mu::SKeyBlockOffsets o = mu::GetKeyBlockOffsets(r.key, r.iv);
        EXPECT_EQ(0, o.m_iClientMACSecret);
        EXPECT_EQ(20, o.m_iServerMACSecret);
        EXPECT_EQ(40, o.m_iClientKey);
        EXPECT_EQ(r.serverKey, o.m_iServerKey);
        EXPECT_EQ(r.clientIV, o.m_iClientIV);
        EXPECT_EQ(r.serverIV, o.m_iServerIV);
        // The server IV is the last part and must end exactly where the block ends.
        EXPECT_EQ(r.length, o.m_iServerIV + r.iv);
    }
}

TEST(TLSRecordMACTest, KnownAnswersAndCompare)
{
    std::uint8_t secret[20];
    for (int i = 0; i < 20; ++i)
        secret[i] = static_cast<std::uint8_t>(0x40 + i);
    const std::string record = "GET / HTTP/1.0\r\n\r\n";

    std::uint8_t ssl[20];
    mu::CalculateRecordMACSSL(secret, 5, 23, record.data(), static_cast<int>(record.size()), ssl);
    EXPECT_EQ("cb05290a07b456d4c9cb5c6a6cdf85792ecfac72", ToHex(ssl, 20));

    // `keyed` holds the state after the secret and is kept from record to record; `work` is the
    // scratch context for one calculation.
    SHashContext keyed, work;
    keyed.Init(&nettle_sha1);
    work.Init(&nettle_sha1);
    keyed.SetKey(20, secret);
    std::uint8_t tls[20];
    // All eight bytes of the sequence number differ, so a wrong byte order would change the MAC.
    mu::CalculateRecordMACTLS(keyed, work, 0x0102030405060708ULL, 23, 1, record.data(),
                              static_cast<int>(record.size()), tls);
    EXPECT_EQ("974ee484d22e13eb979d94d70842febea116a066", ToHex(tls, 20));
    // The keyed state is reused for the next record; a record left half-fed in `work`
    // does not leak into it.
    work.Update(3, reinterpret_cast<const std::uint8_t*>("xyz"));
    std::uint8_t again[20];
    mu::CalculateRecordMACTLS(keyed, work, 0x0102030405060708ULL, 23, 1, record.data(),
                              static_cast<int>(record.size()), again);
    EXPECT_TRUE(mu::RecordMACsEqual(tls, again));

    // Sequence number, type and version are all covered.
    std::uint8_t other[20];
    // Each of the next three calls changes one input only: the sequence number's last byte, then
    // type 22 for 23, then minor version 0 for 1.
    mu::CalculateRecordMACTLS(keyed, work, 0x0102030405060709ULL, 23, 1, record.data(),
                              static_cast<int>(record.size()), other);
    EXPECT_FALSE(mu::RecordMACsEqual(tls, other));
    mu::CalculateRecordMACTLS(keyed, work, 0x0102030405060708ULL, 22, 1, record.data(),
                              static_cast<int>(record.size()), other);
    EXPECT_FALSE(mu::RecordMACsEqual(tls, other));
    mu::CalculateRecordMACTLS(keyed, work, 0x0102030405060708ULL, 23, 0, record.data(),
                              static_cast<int>(record.size()), other);
    EXPECT_FALSE(mu::RecordMACsEqual(tls, other));
    std::memcpy(other, tls, 20);
    // A single bit in the last byte differs, so a comparison that stopped before byte 19 would
    // wrongly call the two equal.
    other[19] ^= 0x80;
    EXPECT_FALSE(mu::RecordMACsEqual(tls, other));
}

} // namespace
