/*
 * Tests the signing functions from outside, through contexts that take bytes in pieces and end in
 * either a signature text or a verdict. Sign and Verify wrap the order the library needs: create a
 * context, feed the data, then complete or verify. Each test derives the public key from the same
 * pass phrase that signed, so a match shows that both sides agree. The tests go on to altered
 * data, texts and keys, malformed input, generated pass phrases and first use from several
 * threads.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Recording/DigitalSignature.h"

namespace
{

const char PASS_PHRASE[] = "q8w7e6r5t4y3u2i1o0p9a8s7d6f5g4h";

// Signs the bytes in pieces of the given size.
std::string Sign(const std::string& data, const std::string& passPhrase, int piece = 4096)
{
    void* context = digisign::CreateSignatureContext();
    EXPECT_NE(nullptr, context);
    // The last piece is cut to what is left: 100000 bytes in pieces of 4096 give 24 full pieces
    // and one of 1696. Empty data feeds nothing.
    for (size_t at = 0; at < data.size(); at += piece)
        digisign::SignBuffer(context, data.data() + at, static_cast<int>(std::min<size_t>(piece, data.size() - at)));
    std::string signature;
    EXPECT_TRUE(digisign::CompleteSignatureContext(context, passPhrase, signature));
    return signature;
}

bool Verify(const std::string& data, const std::string& publicKey, const std::string& signature)
{
    // Feeds the data in one call, whereas Sign cuts it up, so a successful check also shows that
    // the digest does not depend on the piece size.
    void* context = digisign::CreateSignatureContext();
    digisign::SignBuffer(context, data.data(), static_cast<int>(data.size()));
    return digisign::VerifySignature(context, publicKey, signature);
}

// The i / 7 term shifts the pattern a little every seven bytes, so the data does not simply repeat
// every 256 bytes. It is the same on each call, which the comparisons of repeated signatures need.
std::string Data()
{
    std::string data;
    for (int i = 0; i < 100000; ++i)
        data += static_cast<char>((i * 31 + i / 7) & 0xFF);
    return data;
}

} // namespace

TEST(DigitalSignature, SignedTextVerifiesAndOneChangedByteIsRefused)
{
    const std::string data = Data();
    std::string signature = Sign(data, PASS_PHRASE);
    std::string publicKey;
    ASSERT_TRUE(digisign::GetPublicKeyText(PASS_PHRASE, publicKey));

    // "hex(r):hex(s)", four lowercase characters per 16-bit digit.
    std::string::size_type colon = signature.find(':');
    // The colon's position equals the length of r, so the two remainders below check the length of
    // r and of s; without a colon they would mean nothing.
    ASSERT_NE(std::string::npos, colon) << signature;
    EXPECT_EQ(0u, colon % 4);
    EXPECT_EQ(0u, (signature.size() - colon - 1) % 4);
    for (char c : signature)
        EXPECT_TRUE(c == ':' || std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f')) << signature;

    EXPECT_TRUE(Verify(data, publicKey, signature));
    // The same digest again gives the same text; pieces of any size give the same digest.
    EXPECT_EQ(signature, Sign(data, PASS_PHRASE));
    EXPECT_EQ(signature, Sign(data, PASS_PHRASE, 1000));

    std::string changedData = data;
    // Flips a single bit in the middle of the data, the smallest change that can be made.
    changedData[54321] ^= 0x01;
    EXPECT_FALSE(Verify(changedData, publicKey, signature));

    // One changed hexadecimal digit of r, of s.
    for (std::string::size_type at : {colon - 1, signature.size() - 1, std::string::size_type(0)})
    {
        std::string changed = signature;
        // The replacement has to differ from the digit it replaces: a 0 becomes 1 and any other
        // digit becomes 0. It stays a valid digit, so the refusal comes from the value and not
        // from the format.
        changed[at] = changed[at] == '0' ? '1' : '0';
        EXPECT_FALSE(Verify(data, publicKey, changed)) << changed;
    }

    // Another pass phrase, another key.
    std::string otherKey;
    ASSERT_TRUE(digisign::GetPublicKeyText("another pass phrase", otherKey));
    EXPECT_NE(publicKey, otherKey);
    EXPECT_FALSE(Verify(data, otherKey, signature));
    EXPECT_NE(signature, Sign(data, "another pass phrase"));
}

TEST(DigitalSignature, MalformedTextsAndMissingContexts)
{
    const std::string data = "abc";
    std::string publicKey;
    ASSERT_TRUE(digisign::GetPublicKeyText(PASS_PHRASE, publicKey));
    std::string signature = Sign(data, PASS_PHRASE);
    ASSERT_TRUE(Verify(data, publicKey, signature));

    // Each text breaks a different rule: nothing at all, no digits, no colon, a second colon, a
    // letter that is not hexadecimal, a group of three characters, and 80 characters, which make
    // 20 digits of 16 bits.
    const std::string badSignatures[] = {"", ":", "1234", signature + ":", "12g4:1234", "123:1234",
                                         std::string(80, '1') + ":1234"};
    for (const std::string& bad : badSignatures)
        EXPECT_FALSE(Verify(data, publicKey, bad)) << bad;
    // The last two start from the real key: one keeps the first half and replaces the second with
    // 0000, the other puts one more 16-bit digit in front.
    const std::string badKeys[] = {"", "1234", publicKey.substr(0, publicKey.find(':')) + ":0000",
                                   "ffff" + publicKey};
    for (const std::string& bad : badKeys)
        EXPECT_FALSE(Verify(data, bad, signature)) << bad;

    // A failed completion must leave the output text as it was, so the text starts with a known
    // value that is checked after each failure.
    std::string untouched = "untouched";
    EXPECT_FALSE(digisign::CompleteSignatureContext(nullptr, PASS_PHRASE, untouched));
    EXPECT_EQ("untouched", untouched);
    EXPECT_FALSE(digisign::VerifySignature(nullptr, publicKey, signature));
    // There is no result to check here; the call passes if it returns.
    digisign::SignBuffer(nullptr, "x", 1);

    // A pass phrase whose private value is 0 signs nothing.
    void* context = digisign::CreateSignatureContext();
    EXPECT_FALSE(digisign::CompleteSignatureContext(context, "-abc", untouched));
    EXPECT_EQ("untouched", untouched);
    EXPECT_FALSE(digisign::GetPublicKeyText("", publicKey));
}

TEST(DigitalSignature, BasePointAndPublicKeyTexts)
{
    std::string basePoint = digisign::GetBasePointText();
    std::string publicKey;
    // With a private value of 1 the public key is the base point itself, which ties the key
    // calculation to a value the library publishes separately.
    ASSERT_TRUE(digisign::GetPublicKeyText("1", publicKey));
    EXPECT_EQ(basePoint, publicKey);   // 1 G
    ASSERT_TRUE(digisign::GetPublicKeyText(PASS_PHRASE, publicKey));
    EXPECT_NE(basePoint, publicKey);
}

TEST(DigitalSignature, CreatedPassPhrases)
{
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i)
    {
        std::string passPhrase;
        ASSERT_TRUE(digisign::CreatePassPhrase(passPhrase));
        ASSERT_EQ(31u, passPhrase.size());
        for (char c : passPhrase)
            EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << passPhrase;
        seen.insert(passPhrase);
    }
    // A set drops duplicates, so 20 entries mean that no two phrases were equal.
    EXPECT_EQ(20u, seen.size());
}

// Label "threads": DigitalSignatureThreads.*
// The first signatures of the process run on several threads at once: the field tables are
// filled once, before any of them uses them, and every thread gets the same text.
TEST(DigitalSignatureThreads, FirstSignaturesOnSeveralThreads)
{
    const std::string data = "the same bytes on every thread";
    const int THREADS = 4;
    // Each thread writes only its own element, so the array needs no lock; it is read after all
    // threads have been joined.
    std::string signatures[THREADS];
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i)
        threads.emplace_back([&, i] {
            void* context = digisign::CreateSignatureContext();
            digisign::SignBuffer(context, data.data(), static_cast<int>(data.size()));
            // The result is not checked inside the thread. A failure would show below, where the
            // first text must verify and the others must equal it.
            digisign::CompleteSignatureContext(context, PASS_PHRASE, signatures[i]);
        });
    for (std::thread& thread : threads)
        thread.join();
    std::string publicKey;
    // Asked for only after the join, so that in this test the worker threads are the first to use
    // the library.
    ASSERT_TRUE(digisign::GetPublicKeyText(PASS_PHRASE, publicKey));
    EXPECT_TRUE(Verify(data, publicKey, signatures[0]));
    for (int i = 1; i < THREADS; ++i)
        EXPECT_EQ(signatures[0], signatures[i]);
}
