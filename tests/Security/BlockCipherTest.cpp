#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "HexBytes.h"
#include "Security/AESCipher.h"
#include "Security/C3DESCipher.h"

namespace
{

struct SCBCVector
{
    const char* name;
    int aesKeyBytes;  // 0: triple DES
    const char* key;
    const char* iv;
    const char* plain;
    const char* cipher;
};

// AES: NIST SP 800-38A F.2.1 / F.2.5 (CBC-AES128 / CBC-AES256).
// 3DES "nist": the SP 800-67 example (keys 0123456789ABCDEF, 23456789ABCDEF01,
// 456789ABCDEF0123; ECB ciphertext A826FD8CE53B855F CCE21C8112256FE6 68D5C05DD9B6B900) turned
// into CBC with IV 0: each plaintext block is the SP 800-67 block XOR the previous ciphertext
// block, so the CBC output is the published ciphertext.
// 3DES "openssl": the same key, plaintext "The qufck brown fox jump" and IV F69F2445DF4F9B17,
// computed with `openssl enc -des-ede3-cbc -nopad`.
const SCBCVector g_vVectors[] = {
    {"aes128", 16, "2b7e151628aed2a6abf7158809cf4f3c", "000102030405060708090a0b0c0d0e0f",
     "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710",
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b273bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
    {"aes256", 32, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "000102030405060708090a0b0c0d0e0f",
     "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710",
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
    {"3des-nist", 0, "0123456789abcdef23456789abcdef01456789abcdef0123", "0000000000000000",
     "5468652071756663c3069ffe8a4ceb7faa8d64a178500296",
     "a826fd8ce53b855fcce21c8112256fe668d5c05dd9b6b900"},
    {"3des-openssl", 0, "0123456789abcdef23456789abcdef01456789abcdef0123", "f69f2445df4f9b17",
     "54686520717566636b2062726f776e20666f78206a756d70", "a5c282bad0de3774becd2e04386b589fb5057d8552fc4336"},
};

std::unique_ptr<IBlockCipher> MakeCipher(int aesKeyBytes)
{
    if (aesKeyBytes)
        return std::unique_ptr<IBlockCipher>(new CAESCipher(aesKeyBytes));
    return std::unique_ptr<IBlockCipher>(new C3DESCipher());
}

class CBCVectorTest : public ::testing::TestWithParam<SCBCVector>
{
};

TEST_P(CBCVectorTest, EncryptsAndDecryptsKnownAnswer)
{
    const SCBCVector& v = GetParam();
    std::unique_ptr<IBlockCipher> cipher = MakeCipher(v.aesKeyBytes);
    auto key = FromHex(v.key);
    auto iv = FromHex(v.iv);
    auto plain = FromHex(v.plain);
    auto expected = FromHex(v.cipher);
    ASSERT_EQ(static_cast<int>(key.size()), cipher->GetKeySize());
    ASSERT_EQ(static_cast<int>(iv.size()), cipher->GetIVSize());

    std::unique_ptr<IBlockEncoder> enc(cipher->CreateEncoder());
    enc->Init(key.data(), iv.data());
    std::vector<std::uint8_t> out(plain.size());
    enc->Encode(plain.data(), out.data(), static_cast<int>(plain.size()));
    EXPECT_EQ(ToHex(expected), ToHex(out));
    // The held IV is the last ciphertext block.
    EXPECT_EQ(ToHex(expected.data() + expected.size() - iv.size(), iv.size()), ToHex(enc->GetIV(), iv.size()));

    std::unique_ptr<IBlockEncoder> dec(cipher->CreateDecoder());
    dec->Init(key.data(), iv.data());
    std::vector<std::uint8_t> back(expected.size());
    dec->Encode(expected.data(), back.data(), static_cast<int>(expected.size()));
    EXPECT_EQ(ToHex(plain), ToHex(back));
}

INSTANTIATE_TEST_SUITE_P(Published, CBCVectorTest, ::testing::ValuesIn(g_vVectors),
                         [](const ::testing::TestParamInfo<SCBCVector>& info) {
                             std::string n = info.param.name;
                             for (char& c : n)
                                 if (c == '-')
                                     c = '_';
                             return n;
                         });

TEST(BlockCipherTest, SizesOfTheThreeSuites)
{
    CAESCipher aes128(16), aes256(32);
    C3DESCipher des3;
    EXPECT_EQ(16, aes128.GetBlockSize());
    EXPECT_EQ(16, aes128.GetKeySize());
    EXPECT_EQ(16, aes128.GetIVSize());
    EXPECT_EQ(16, aes256.GetBlockSize());
    EXPECT_EQ(32, aes256.GetKeySize());
    EXPECT_EQ(16, aes256.GetIVSize());
    EXPECT_EQ(8, des3.GetBlockSize());
    EXPECT_EQ(24, des3.GetKeySize());
    EXPECT_EQ(8, des3.GetIVSize());
}

// One CBC stream across calls, and a saved IV written back repeats the output (how the
// session undoes a record it could not send).
TEST(BlockCipherTest, IVChainsAcrossCallsAndCanBeRestored)
{
    for (int kind : {16, 32, 0})
    {
        SCOPED_TRACE(kind);
        std::unique_ptr<IBlockCipher> cipher = MakeCipher(kind);
        const int b = cipher->GetBlockSize();
        std::vector<std::uint8_t> key(cipher->GetKeySize()), iv(cipher->GetIVSize()), plain(4 * b);
        for (size_t i = 0; i < key.size(); ++i)
            key[i] = static_cast<std::uint8_t>(i * 3 + 1);
        for (size_t i = 0; i < iv.size(); ++i)
            iv[i] = static_cast<std::uint8_t>(0xF0 - i);
        for (size_t i = 0; i < plain.size(); ++i)
            plain[i] = static_cast<std::uint8_t>(i);

        std::unique_ptr<IBlockEncoder> whole(cipher->CreateEncoder());
        whole->Init(key.data(), iv.data());
        std::vector<std::uint8_t> one(plain.size());
        whole->Encode(plain.data(), one.data(), static_cast<int>(plain.size()));

        std::unique_ptr<IBlockEncoder> split(cipher->CreateEncoder());
        split->Init(key.data(), iv.data());
        std::vector<std::uint8_t> two(plain.size());
        split->Encode(plain.data(), two.data(), 2 * b);
        std::vector<std::uint8_t> saved(static_cast<std::uint8_t*>(split->GetIV()),
                                        static_cast<std::uint8_t*>(split->GetIV()) + iv.size());
        split->Encode(plain.data() + 2 * b, two.data() + 2 * b, 2 * b);
        EXPECT_EQ(ToHex(one), ToHex(two));

        std::memcpy(split->GetIV(), saved.data(), saved.size());
        std::vector<std::uint8_t> again(2 * b);
        split->Encode(plain.data() + 2 * b, again.data(), 2 * b);
        EXPECT_EQ(ToHex(two.data() + 2 * b, 2 * b), ToHex(again));

        // Decoding in pieces continues one stream too.
        std::unique_ptr<IBlockEncoder> dec(cipher->CreateDecoder());
        dec->Init(key.data(), iv.data());
        std::vector<std::uint8_t> back(plain.size());
        dec->Encode(one.data(), back.data(), b);
        dec->Encode(one.data() + b, back.data() + b, 3 * b);
        EXPECT_EQ(ToHex(plain), ToHex(back));
    }
}

// Parity bits are not checked: a key with even-parity bytes (and the same key with the
// parity fixed) is taken, and since DES ignores those bits both encrypt alike.
TEST(BlockCipherTest, TripleDESIgnoresParity)
{
    auto oddParity = FromHex("0123456789abcdef23456789abcdef01456789abcdef0123");
    std::vector<std::uint8_t> evenParity(oddParity);
    for (auto& byte : evenParity)
        byte ^= 1;  // flips only the parity bit of each byte
    std::vector<std::uint8_t> iv(8, 0), plain = FromHex("5468652071756663");
    C3DESCipher cipher;
    std::vector<std::uint8_t> a(8), b(8);
    std::unique_ptr<IBlockEncoder> e1(cipher.CreateEncoder()), e2(cipher.CreateEncoder());
    e1->Init(oddParity.data(), iv.data());
    e2->Init(evenParity.data(), iv.data());
    e1->Encode(plain.data(), a.data(), 8);
    e2->Encode(plain.data(), b.data(), 8);
    EXPECT_EQ("a826fd8ce53b855f", ToHex(a));
    EXPECT_EQ(ToHex(a), ToHex(b));
}

} // namespace
