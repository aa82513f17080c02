/*
 * Computes HMACs with nettle in raw memory sized at run time from the hash description. The three
 * states lie side by side in one block, so a keyed context is copied or wiped as a whole. The
 * order is Init, SetKey, any number of Update calls, then Digest; without storage the last three
 * return at once.
 */
#include "Security/HashContext.h"

#include <cstring>

#include <nettle/hmac.h>

SHashContext::SHashContext()
    : m_pOuterContext(nullptr), m_pInnerContext(nullptr), m_pStateContext(nullptr), m_pnhHash(nullptr)
{
}

SHashContext::SHashContext(const SHashContext& other) : SHashContext()
{
    *this = other;
}

SHashContext& SHashContext::operator=(const SHashContext& other)
{
    if (this == &other)
        return *this;
    if (!other.m_pnhHash)
    {
        Wipe();
        m_mbpStorage.Clear();
        m_pOuterContext = m_pInnerContext = m_pStateContext = nullptr;
        m_pnhHash = nullptr;
        return *this;
    }
    // Storage is laid out anew when the hash differs or there is none yet. Just the bytes are
    // copied, since the three pointers must stay within this object's own block.
    if (m_pnhHash != other.m_pnhHash || !m_pStateContext)
        Init(other.m_pnhHash);
    if (m_pStateContext)
        std::memcpy(m_mbpStorage.GetData(), other.m_mbpStorage.GetData(), 3u * m_pnhHash->context_size);
    return *this;
}

SHashContext::~SHashContext()
{
    Wipe();
}

void SHashContext::Wipe()
{
    // The contexts hold the keyed pads.
    volatile unsigned char* p = m_mbpStorage.GetData();
    for (unsigned int i = 0; p && i < m_mbpStorage.GetSize(); ++i)
        p[i] = 0;
}

void SHashContext::Init(const nettle_hash* hash)
{
    // Clears the old keyed states before Resize changes the block that holds them.
    Wipe();
    m_pnhHash = hash;
    unsigned int size = hash ? hash->context_size : 0;
    unsigned char* base = m_mbpStorage.Resize(3 * size);
    // Null pointers are the sign by which the other methods know that there is no usable state.
    if (!base || !hash)
    {
        m_pOuterContext = m_pInnerContext = m_pStateContext = nullptr;
        return;
    }
    std::memset(base, 0, 3 * size);
    m_pOuterContext = base;
    m_pInnerContext = base + size;
    m_pStateContext = base + 2 * size;
}

void SHashContext::SetKey(int length, const void* key)
{
    if (!m_pStateContext)
        return;
    hmac_set_key(m_pOuterContext, m_pInnerContext, m_pStateContext, m_pnhHash,
                 length > 0 ? static_cast<size_t>(length) : 0, static_cast<const std::uint8_t*>(key));
}

void SHashContext::Update(int length, const std::uint8_t* data)
{
    if (!m_pStateContext || length <= 0)
        return;
    hmac_update(m_pStateContext, m_pnhHash, static_cast<size_t>(length), data);
}

void SHashContext::Digest(int length, std::uint8_t* out)
{
    if (!m_pStateContext || length < 0)
        return;
    if (static_cast<unsigned int>(length) > m_pnhHash->digest_size)
        length = static_cast<int>(m_pnhHash->digest_size);
    // nettle ends by copying the inner state back over the running one, so the next message needs
    // no new SetKey.
    hmac_digest(m_pOuterContext, m_pInnerContext, m_pStateContext, m_pnhHash, static_cast<size_t>(length), out);
}
