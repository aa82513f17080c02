#pragma once

// The hash of keys that peers choose: device numbers, stream keys, packet numbers, addresses.
// The standard library's hash of an integer is the integer itself, so numbers that are
// multiples of a table's bucket count all share one bucket. This one is SipHash-1-3 under a
// 128-bit key drawn once per process from the secure generator: nobody outside the process
// can tell which keys share a bucket.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

class CSeededHash
{
public:
    struct SKey
    {
        std::uint64_t m_ullK0;
        std::uint64_t m_ullK1;
    };

    // The process's key, read from the secure generator (mu::GetSecretBytes) at first use.
    // "-norand" does not touch it: it makes the random source serial for repeatable runs,
    // and a serial key would let peers aim at buckets again.
    static const SKey& ProcessKey()
    {
        static const SKey s_kKey = DrawKey();
        return s_kKey;
    }

    // SipHash with c compression and d finalisation rounds of the bytes under the key.
    template <int C, int D>
    static std::uint64_t SipHash(const SKey& key, const void* data, size_t length)
    {
        SState state(key);
        const unsigned char* bytes = static_cast<const unsigned char*>(data);
        size_t whole = length & ~static_cast<size_t>(7);
        for (size_t at = 0; at < whole; at += 8)
            state.Compress<C>(ReadWord(bytes + at));
        std::uint64_t last = static_cast<std::uint64_t>(length & 0xFF) << 56;
        for (size_t at = whole; at < length; ++at)
            last |= static_cast<std::uint64_t>(bytes[at]) << (8 * (at - whole));
        state.Compress<C>(last);
        return state.Finish<D>();
    }

    // Under the process key: the bytes; one word and two words (as their 8 little-endian
    // bytes each).
    static std::uint64_t Bytes(const void* data, size_t length) { return SipHash<1, 3>(ProcessKey(), data, length); }
    static std::uint64_t Word(std::uint64_t value)
    {
        SState state(ProcessKey());
        state.Compress<1>(value);
        state.Compress<1>(static_cast<std::uint64_t>(8) << 56);
        return state.Finish<3>();
    }
    static std::uint64_t Words(std::uint64_t first, std::uint64_t second)
    {
        SState state(ProcessKey());
        state.Compress<1>(first);
        state.Compress<1>(second);
        state.Compress<1>(static_cast<std::uint64_t>(16) << 56);
        return state.Finish<3>();
    }

    template <typename K, typename std::enable_if<std::is_integral<K>::value || std::is_enum<K>::value, int>::type = 0>
    size_t operator()(K key) const
    {
        return static_cast<size_t>(Word(static_cast<std::uint64_t>(key)));
    }
    size_t operator()(const std::string& text) const { return static_cast<size_t>(Bytes(text.data(), text.size())); }

private:
    static SKey DrawKey();

    static std::uint64_t ReadWord(const unsigned char* bytes)
    {
        std::uint64_t word;
        std::memcpy(&word, bytes, sizeof(word));
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        word = __builtin_bswap64(word);
#endif
        return word;
    }

    static std::uint64_t Rotate(std::uint64_t value, int bits) { return (value << bits) | (value >> (64 - bits)); }

    struct SState
    {
        std::uint64_t v0, v1, v2, v3;

        explicit SState(const SKey& key)
            : v0(key.m_ullK0 ^ 0x736f6d6570736575ULL), v1(key.m_ullK1 ^ 0x646f72616e646f6dULL),
              v2(key.m_ullK0 ^ 0x6c7967656e657261ULL), v3(key.m_ullK1 ^ 0x7465646279746573ULL)
        {
        }
        void Round()
        {
            v0 += v1;
            v1 = Rotate(v1, 13);
            v1 ^= v0;
            v0 = Rotate(v0, 32);
            v2 += v3;
            v3 = Rotate(v3, 16);
            v3 ^= v2;
            v0 += v3;
            v3 = Rotate(v3, 21);
            v3 ^= v0;
            v2 += v1;
            v1 = Rotate(v1, 17);
            v1 ^= v2;
            v2 = Rotate(v2, 32);
        }
        template <int C>
        void Compress(std::uint64_t word)
        {
            v3 ^= word;
            for (int round = 0; round < C; ++round)
                Round();
            v0 ^= word;
        }
        template <int D>
        std::uint64_t Finish()
        {
            v2 ^= 0xFF;
            for (int round = 0; round < D; ++round)
                Round();
            return v0 ^ v1 ^ v2 ^ v3;
        }
    };
};
