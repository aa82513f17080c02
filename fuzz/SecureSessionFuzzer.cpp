// Feeds arbitrary bytes to the own secure session as a peer would. The first byte picks the
// case: 0 the byte stream reaching an accepting side, 1 the byte stream reaching a side that
// started the handshake, 2 a key confirmation whose plain text is the rest (encrypted under the
// process key, so that the text checks are reached). Nothing may end the process or touch
// memory it does not own. The process key is a 416-bit pair with the public exponent 3,
// installed before first use: each confirmation chunk costs the session a private-key power
// (one of 1024 bits costs several times more) and the harness a public-key one.
#include <cstdint>
#include <cstring>
#include <string>

#include "Network/BufferedConnectionReader.h"
#include "Runtime/Sticky.h"
#include "Security/BNUtil.h"
#include "Security/RSA.h"
#include "Security/RSA_Singletone.h"
#include "Security/SecureInternetConnection.h"
#include "Security/SecureSession.h"

namespace
{

// The peer's bytes in, everything written swallowed.
class CFeedConnection : public IInternetConnection
{
public:
    CFeedConnection(const std::string& input) : m_sInput(input), m_uiRead(0) {}
    void Disconnect() override {}
    int GetCurrentWriteQueueLength() override { return 0; }
    int Send(const void* data, int length, IDataTransportHandler* handler) override
    {
        if (handler != nullptr)
            handler->HandleTransportDone(data, length, 0);
        return length;
    }
    int Receive(void* buffer, int size) override
    {
        size_t count = m_sInput.size() - m_uiRead;
        if (count > static_cast<size_t>(size))
            count = static_cast<size_t>(size);
        std::memcpy(buffer, m_sInput.data() + m_uiRead, count);
        m_uiRead += count;
        return static_cast<int>(count);
    }
    EConnectionStatus GetConnectionStatus() override { return CS_CONNECTION_OPEN; }
    EReconnectResult Reconnect() override { return RR_NOT_POSSIBLE; }
    EReadQueueStatus GetReadQueueStatus() override { return m_uiRead < m_sInput.size() ? ERQS_NOT_EMPTY : ERQS_EMPTY; }
    int GetAvailableReadQueueLength() override { return static_cast<int>(m_sInput.size() - m_uiRead); }
    int GetAvailableWriteQueueLength() override { return 1 << 20; }
    int GetMaxWriteQueueLength() override { return 1 << 20; }
    long long GetOutputQueueDelayTime() override { return 0; }
    const char* GetLocalAddress() const override { return "127.0.0.1"; }
    int GetLocalPort() const override { return 1; }
    void SetLocalAddress(const char*) override {}
    void SetInterfaceName(const wchar_t*) override {}
    bool Connect(const char*, bool, int, IConnectionProtocolManagement*) override { return false; }
    bool HasTimePassedSincePeerNotification(long long) override { return false; }

private:
    std::string m_sInput;
    size_t m_uiRead;
};

std::string Packet(int type, const std::string& payload)
{
    std::string packet(16, '\0');
    uint32_t length = static_cast<uint32_t>(payload.size() + 17);
    packet[0] = static_cast<char>(0xCE);
    packet[1] = static_cast<char>(0xED);
    packet[2] = 1;
    packet[3] = static_cast<char>(length >> 24);
    packet[4] = static_cast<char>(length >> 16);
    packet[5] = static_cast<char>(length >> 8);
    packet[6] = static_cast<char>(length);
    packet[15] = static_cast<char>(type);
    return packet + payload + std::string(1, '\0');
}

// FNV-1a of the input.
uint32_t InputHash(const uint8_t* data, size_t size)
{
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < size; ++i)
        hash = (hash ^ data[i]) * 16777619u;
    return hash;
}

// The pair every session of the process answers with. Its modulus has at least 125 digits,
// so chunks of 41 bytes: MAX_KEY_CONFIRM_CHUNKS of them hold a confirmation with a number one
// digit over MAX_KEY_STREAM_DIGITS, which keeps that check in reach.
const unsigned int kProcessKeyBits = 416;

// A pair with e = 3, which costs two products per chunk where 65537 costs seventeen.
RSAKeyPair MakeProcessKeyPair()
{
    const BigInt e(3UL);
    const BigInt two(2UL);
    for (;;)
    {
        BigInt p = bnutil::GeneratePrime(kProcessKeyBits / 2);
        BigInt q = bnutil::GeneratePrime(kProcessKeyBits / 2);
        // 3 must not divide p - 1 or q - 1.
        if (p == q || p % e != two || q % e != two)
            continue;
        BigInt phi = (p - BigIntOne) * (q - BigIntOne);
        BigInt g;
        BigInt d;
        BigInt y;
        RSA::extendedEuclideanAlgorithm(e, phi, g, d, y);
        if (d.IsNegative())
            d += phi;
        return RSAKeyPair(RSAKey(p * q, d), RSAKey(p * q, e));
    }
}

// The encrypted text of one chunk under the process key, as RSA::Encrypt writes it, for
// chunks seen before: a mutation changes few of an input's chunks. The slots are made once,
// so that an input that fills one allocates nothing it keeps.
class CChunkCache
{
public:
    const std::string& Encrypt(const std::string& chunk, const RSAKey& key)
    {
        SSlot& slot = m_vSlots[InputHash(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()) % kSlots];
        if (slot.m_uPlain != chunk.size() || std::memcmp(slot.m_cPlain, chunk.data(), chunk.size()) != 0)
        {
            m_sEncrypted = RSA::Encrypt(chunk, key);
            if (chunk.size() > sizeof(slot.m_cPlain) || m_sEncrypted.size() > sizeof(slot.m_cCipher))
                return m_sEncrypted;
            std::memcpy(slot.m_cPlain, chunk.data(), chunk.size());
            slot.m_uPlain = chunk.size();
            std::memcpy(slot.m_cCipher, m_sEncrypted.data(), m_sEncrypted.size());
            slot.m_uCipher = m_sEncrypted.size();
        }
        m_sEncrypted.assign(slot.m_cCipher, slot.m_uCipher);
        return m_sEncrypted;
    }

private:
    static const size_t kSlots = 1024;
    struct SSlot
    {
        size_t m_uPlain = static_cast<size_t>(-1);
        char m_cPlain[64];
        size_t m_uCipher = 0;
        char m_cCipher[256];
    };
    SSlot m_vSlots[kSlots];
    std::string m_sEncrypted;
};

} // namespace

// The secure connection and the reader over the plain one are made once: their buffers are
// large, and a new handshake (Reset) empties them as a new connection would find them. A
// first byte from 253 on makes them for that input alone when the input's hash also has its
// top six bits clear, so that those paths stay in reach: rarely, since a new connection costs
// more than all else the input does, and mutations of such an input mostly keep its first byte.
struct SProcessObjects
{
    SProcessObjects()
        : m_pSecure(new AutoDeleteThreadObjectImpl<CSecureInternetConnection>()), m_bcrReader(nullptr, 1 << 14)
    {
        m_pSecure->AddRef();
    }
    ~SProcessObjects() { m_pSecure->Release(); }
    SProcessObjects(const SProcessObjects&) = delete;
    SProcessObjects& operator=(const SProcessObjects&) = delete;
    CSecureInternetConnection* m_pSecure;
    CBufferedConnectionReader m_bcrReader;
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    static const bool s_bKeyInstalled = RSA_Singletone::InstallKeyPair(MakeProcessKeyPair());
    (void)s_bKeyInstalled;
    static SProcessObjects* s_pObjects = nullptr;
    const bool fresh = data[0] >= 253 && InputHash(data, size) >> 26 == 0;
    if (fresh)
    {
        delete s_pObjects;
        s_pObjects = nullptr;
    }
    if (s_pObjects == nullptr)
        s_pObjects = new SProcessObjects();
    int mode = data[0] % 3;
    std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string input = rest;
    if (mode == 2)
    {
        const RSAKey& key = RSA_Singletone::GetInstance().GetKeyPair().m_rkPublicKey;
        // A confirmation of more chunks than the session takes is refused unread: one chunk
        // over the limit reaches that check as well as any longer text, and costs less.
        const size_t chunkSize = (key.m_biModulus.GetLength() - 2) / 3;
        const size_t longest = chunkSize * (SecureSession::MAX_KEY_CONFIRM_CHUNKS + 1);
        if (rest.size() > longest)
            rest.resize(longest);
        static CChunkCache* s_pChunks = new CChunkCache();
        std::string encrypted;
        for (size_t start = 0; start < rest.size(); start += chunkSize)
            encrypted += s_pChunks->Encrypt(rest.substr(start, chunkSize), key);
        input = Packet(1, "") + Packet(4, encrypted + std::string(1, '\0'));
    }

    IInternetConnection* plain = new AutoDeleteSimpleObjectImpl<CFeedConnection>(input);
    plain->AddRef();
    CSecureInternetConnection* secure = s_pObjects->m_pSecure;
    CBufferedConnectionReader& reader = s_pObjects->m_bcrReader;
    secure->Reset();
    reader.SetConnection(plain);
    reader.Reset();
    {
        secure->SetWrappedConnection(plain, &reader);
        if (mode == 1)
            secure->Send("x", 1, nullptr);
        char buffer[4096];
        for (int round = 0; round < 100000; ++round)
        {
            IConnection::EReadQueueStatus status = secure->GetReadQueueStatus();
            if (status != IConnection::ERQS_NOT_EMPTY)
                break;
            if (secure->Receive(buffer, sizeof(buffer)) <= 0)
                __builtin_trap();
        }
        secure->Send("reply", 5, nullptr);
        // The blocks the session stored go now, not in the next input's reset: an input that
        // ends holding more blocks than it found is run again to look for leaks.
        secure->Reset();
        secure->SetWrappedConnection(nullptr, nullptr);
    }
    reader.SetConnection(nullptr);
    plain->Release();
    if (fresh)
    {
        delete s_pObjects;
        s_pObjects = nullptr;
    }
    return 0;
}
