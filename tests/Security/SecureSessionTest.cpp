/*
 * Tests the secure session protocol end to end: the packet byte layout, the RSA handshake, content
 * encoding with a repeating key, size limits, error handling, reference counting and tracing. Most
 * tests join a client and a server in a CSessionPair, whose recording handlers keep each written
 * packet, message and error, and whose Pump carries waiting packets to the other side. Tests of a
 * single state instead feed hand-built MakePacket bytes to one session in a CSessionHolder.
 * Content can flow only after the handshake, so those tests call Establish first. The expected key
 * request and the hand-made key confirmations both rely on the key pair in RSA_Singletone, which
 * the sessions share within the process.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Runtime/Randomizer.h"
#include "Security/RSA.h"
#include "Security/RSA_Singletone.h"
#include "Security/SecurePacket.h"
#include "Security/SecureSession.h"
#include "SecureSessionTestSupport.h"
#include "Support/KeepingLogger.h"

using namespace securetest;

namespace
{

// The explicit length 17 is needed because the bytes contain zeros, and a plain C string would end
// after the third byte. By offset: magic CE ED at 0, version 1 at 2, total length 0x11 = 17 at 3
// to 6, checksum at 7, flags at 9, three zero bytes at 11, content type 1 at 14 and 15, then the
// closing zero at 16.
const std::string kConnectionRequest("\xCE\xED\x01\x00\x00\x00\x11\x00\x00\x00\x00\x00\x00\x00\x00\x01\x00", 17);

// Makes repeatable test data. Since 131 is odd, i * 131 runs through all 256 byte values before
// repeating, and i >> 8 shifts each further block of 256, so neighbouring blocks differ and data
// decoded from the wrong place shows up. Seeds that differ by a multiple of 256 give the same
// data.
std::string Bytes(size_t length, unsigned int seed)
{
    std::string data(length, '\0');
    for (size_t i = 0; i < length; ++i)
        data[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
    return data;
}

std::string Repeat(const std::string& part, int times)
{
    std::string text;
    for (int i = 0; i < times; ++i)
        text += part;
    return text;
}

// Turns the session's key text back into bytes. Each number in the text is followed by a blank, so
// "9 81 " gives 9 and 81; digits after the last blank would be ignored, and an empty text gives an
// empty vector.
std::vector<unsigned char> KeyBytes(const SecureSession& session)
{
    std::vector<unsigned char> key;
    std::string text = session.GetXKeyString();
    size_t start = 0;
    for (size_t blank = text.find(' '); blank != std::string::npos; blank = text.find(' ', start))
    {
        // std::stoi throws on a piece that holds no number, so a doubled blank in the key text
        // would end the test with an exception.
        key.push_back(static_cast<unsigned char>(std::stoi(text.substr(start, blank - start))));
        start = blank + 1;
    }
    return key;
}

TEST(SecurePacketTest, FieldsAreBigEndianAndResetWritesTheBareHeader)
{
    unsigned char buffer[64];
    // The 0xAA fill shows which bytes ResetPacket writes: the 17 header bytes must change to their
    // expected values while byte 17 keeps the fill.
    std::memset(buffer, 0xAA, sizeof(buffer));
    SecurePacket packet(buffer);
    packet.ResetPacket();
    packet.SetContentType(SecurePacket::CONNECTION_REQUEST);
    EXPECT_EQ(kConnectionRequest, std::string(reinterpret_cast<char*>(buffer), 17));
    EXPECT_EQ(0xAA, buffer[17]);

    packet.SetValue(3, 4, 0x01020304);
    EXPECT_EQ(0x01, buffer[3]);
    EXPECT_EQ(0x04, buffer[6]);
    EXPECT_EQ(0x01020304u, packet.GetValue(3, 4));
    // Only the low bytes that fit the field are stored, so 0x12345678 in two bytes leaves 0x5678.
    // A field of zero bytes reads as 0.
    packet.SetValue(7, 2, 0x12345678);
    EXPECT_EQ(0x5678u, packet.GetValue(7, 2));
    EXPECT_EQ(0u, packet.GetValue(7, 0));

    packet.SetPayload("xyz", 3);
    // 16 header bytes, 3 payload bytes and the closing zero make 20. SetPayload updates the length
    // field itself and moves the closing zero behind the payload, to byte 19.
    EXPECT_EQ(20u, packet.GetLength());
    EXPECT_EQ(0, std::memcmp(buffer + 16, "xyz", 3));
    EXPECT_EQ(0, buffer[19]);
}

// Follows one complete handshake packet by packet. The first send starts it: the client stores the
// block and writes a connection request, the server answers with a key request, the client returns
// a key confirm, the server reports the connection confirmed, and then the stored block goes out.
TEST(SecureSessionTest, HandshakeThenContentBothWays)
{
    CSessionPair pair;
    std::string first = "first block";
    EXPECT_EQ(SecureSession::SSR_ACCEPTED,
              pair.m_shClient->SendSecurePacket(first.data(), static_cast<unsigned int>(first.size()), nullptr));
    // ASSERT rather than EXPECT, because the next lines index the vector and would read past its
    // end if nothing had been written.
    ASSERT_EQ(1u, pair.m_rhClient.m_vWritten.size());
    EXPECT_EQ(kConnectionRequest, pair.m_rhClient.m_vWritten[0].m_sBytes);
    EXPECT_TRUE(pair.m_rhClient.m_vWritten[0].m_bHandshake);
    // The block was accepted although none of it has been written: it waits in the store, and the
    // client now accepts a key request as its next packet.
    EXPECT_EQ(SecurePacket::KEY_REQUEST, pair.m_shClient->GetExpectedContentType());
    EXPECT_EQ(1, pair.m_shClient->GetStoredPacketsCount());

    pair.Pump();

    // Server: key request with the process public key, then connection confirmed.
    ASSERT_EQ(2u, pair.m_rhServer.m_vWritten.size());
    const std::string& keyRequest = pair.m_rhServer.m_vWritten[0].m_sBytes;
    EXPECT_EQ(0xCEEDu, Field(keyRequest, 0, 2));
    EXPECT_EQ(1u, Field(keyRequest, 2, 1));
    EXPECT_EQ(keyRequest.size(), Field(keyRequest, 3, 4));
    EXPECT_EQ(3u, Field(keyRequest, 14, 2));
    const RSAKey& pub = RSA_Singletone::GetInstance().GetKeyPair().m_rkPublicKey;
    // The payload is the decimal modulus, a blank, the decimal exponent and a zero byte of its
    // own. That zero comes in addition to the packet's closing zero.
    std::string keyText = pub.m_biModulus.ToString() + " " + pub.m_biExponent.ToString() + std::string(1, '\0');
    // Taking 17 off the size removes the 16 header bytes and the closing zero, which leaves the
    // payload including its own zero byte.
    EXPECT_EQ(keyText, keyRequest.substr(16, keyRequest.size() - 17));
    const std::string& confirmed = pair.m_rhServer.m_vWritten[1].m_sBytes;
    EXPECT_EQ(17u, confirmed.size());
    EXPECT_EQ(2u, Field(confirmed, 14, 2));

    // Client: request, key confirm, then the stored block as a handshake content packet.
    ASSERT_EQ(3u, pair.m_rhClient.m_vWritten.size());
    const std::string& keyConfirm = pair.m_rhClient.m_vWritten[1].m_sBytes;
    EXPECT_EQ(4u, Field(keyConfirm, 14, 2));
    // The last byte is the packet's closing zero, so the one before it is the zero that ends the
    // payload text.
    EXPECT_EQ('\0', keyConfirm[keyConfirm.size() - 2]);
    const std::string& stored = pair.m_rhClient.m_vWritten[2].m_sBytes;
    EXPECT_TRUE(pair.m_rhClient.m_vWritten[2].m_bHandshake);
    EXPECT_EQ(129u, Field(stored, 14, 2));

    EXPECT_EQ(SecurePacket::CONTENT, pair.m_shClient->GetExpectedContentType());
    EXPECT_EQ(SecurePacket::CONTENT, pair.m_shServer->GetExpectedContentType());
    EXPECT_EQ(0, pair.m_shClient->GetStoredPacketsCount());
    EXPECT_EQ(1024, pair.m_shServer->GetKeyLength());
    // The client chose the key and the server rebuilt it from the key confirm, so equal key text
    // proves that both arrive at the same bytes.
    EXPECT_EQ(pair.m_shClient->GetXKeyString(), pair.m_shServer->GetXKeyString());
    ASSERT_EQ(1u, pair.m_rhServer.m_vDecrypted.size());
    EXPECT_EQ(first, pair.m_rhServer.m_vDecrypted[0]);

    std::vector<std::wstring> clientMessages = {L"Secure session connection request was sent",
                                                L"Secure session connection confirmed"};
    std::vector<std::wstring> serverMessages = {L"Secure session connection request was recieved",
                                                L"Secure session encryption confirmed"};
    EXPECT_EQ(clientMessages, pair.m_rhClient.m_vMessages);
    EXPECT_EQ(serverMessages, pair.m_rhServer.m_vMessages);
    EXPECT_TRUE(pair.m_rhClient.m_vErrors.empty());
    EXPECT_TRUE(pair.m_rhServer.m_vErrors.empty());

    // Content both ways, sizes across the key length and up to the largest packet.
    for (size_t length : {0u, 1u, 1023u, 1024u, 1025u, 5000u, 131055u})
    {
        SCOPED_TRACE(length);
        std::string up = Bytes(length, 1);
        std::string down = Bytes(length, 2);
        EXPECT_EQ(SecureSession::SSR_ACCEPTED,
                  pair.m_shClient->SendSecurePacket(up.data(), static_cast<unsigned int>(length), nullptr));
        EXPECT_EQ(SecureSession::SSR_ACCEPTED,
                  pair.m_shServer->SendSecurePacket(down.data(), static_cast<unsigned int>(length), nullptr));
        // Packets sent after the handshake must not carry the handshake mark, unlike the stored
        // block that was sent as part of it.
        EXPECT_FALSE(pair.m_rhClient.m_vWritten.back().m_bHandshake);
        EXPECT_EQ(length + 17, pair.m_rhClient.m_vWritten.back().m_sBytes.size());
        pair.Pump();
        EXPECT_EQ(up, pair.m_rhServer.m_vDecrypted.back());
        EXPECT_EQ(down, pair.m_rhClient.m_vDecrypted.back());
    }
    EXPECT_TRUE(pair.m_rhClient.m_vErrors.empty());
    EXPECT_TRUE(pair.m_rhServer.m_vErrors.empty());
}

// Counting content packets from 0: 0 and every 8m + 1 start at key position 0 with flag bit 0.
TEST(SecureSessionTest, ContentPacketLayoutAndKeyPositions)
{
    CSessionPair pair;
    pair.Establish();
    std::vector<unsigned char> key = KeyBytes(*pair.m_shServer.Get());
    ASSERT_EQ(1024u, key.size());

    // With 100 bytes a packet the position cannot return to 0 by wrapping: packets 1 to 8 start at
    // 0, 100 and so on up to 700. A start at 0 therefore comes from the restart rule alone.
    const size_t size = 100;
    size_t position = 0;
    for (int number = 0; number < 20; ++number)
    {
        SCOPED_TRACE(number);
        std::string data = Bytes(size, static_cast<unsigned int>(number));
        pair.m_shServer->SendSecurePacket(data.data(), static_cast<unsigned int>(size), nullptr);
        const std::string& packet = pair.m_rhServer.m_vWritten.back().m_sBytes;
        ASSERT_EQ(size + 17, packet.size());
        EXPECT_EQ(0xCEEDu, Field(packet, 0, 2));
        EXPECT_EQ(1u, Field(packet, 2, 1));
        EXPECT_EQ(size + 17, Field(packet, 3, 4));
        // The checksum is the sum of the plain bytes as unsigned values, cut to 16 bits, and is
        // taken before the key is applied. Summing plain char would subtract bytes of 0x80 and
        // above where char is signed.
        unsigned int sum = 0;
        for (unsigned char c : data)
            sum += c;
        EXPECT_EQ(sum & 0xFFFF, Field(packet, 7, 2));
        EXPECT_EQ(position == 0 ? 1u : 0u, Field(packet, 9, 2));
        EXPECT_EQ(0u, Field(packet, 11, 3));
        EXPECT_EQ(129u, Field(packet, 14, 2));
        // Encoding is an XOR with the key, starting at the current position and wrapping at 1024,
        // so applying the same key bytes again decodes it. The header stays unencoded.
        for (size_t i = 0; i < size; ++i)
            ASSERT_EQ(static_cast<unsigned char>(data[i] ^ key[(position + i) % 1024]),
                      static_cast<unsigned char>(packet[16 + i]));
        // The restart takes effect after the packet. Packet 8 is still encoded from position 700,
        // and only then does the position return to 0, so packet 9 is the one that carries the
        // flag.
        bool restart = number % 8 == 0;
        EXPECT_EQ(number == 0 || number % 8 == 1, position == 0);
        position = restart ? 0 : (position + size) % 1024;
        pair.Pump();
        EXPECT_EQ(data, pair.m_rhClient.m_vDecrypted.back());
    }
}

TEST(SecureSessionTest, KeyPositionWrapsInsidePacketWithoutFlag)
{
    CSessionPair pair;
    pair.Establish();
    // Packet 1 starts at 0 and ends at 1000; packet 2 starts at 1000 and wraps.
    for (size_t length : {1000u, 1000u, 100u})
    {
        std::string data = Bytes(length, 9);
        pair.m_shClient->SendSecurePacket(data.data(), static_cast<unsigned int>(length), nullptr);
        pair.Pump();
        EXPECT_EQ(data, pair.m_rhServer.m_vDecrypted.back());
    }
    // The last packet written is the 100 byte one, so the entry before it is the second 1000 byte
    // packet, the one that runs over the end of the key.
    const std::string& wrapped = pair.m_rhClient.m_vWritten[pair.m_rhClient.m_vWritten.size() - 2].m_sBytes;
    EXPECT_EQ(0u, Field(wrapped, 9, 2));
    // The receiver is not told of a wrap, so both sides must advance by the same count modulo the
    // key length. If they drifted apart, later packets would decode wrongly until the next
    // restart.
    EXPECT_EQ(pair.m_shClient->GetSendPosition(), pair.m_shServer->GetReceivePosition());
    // 0 + 1000 = 1000; 1000 + 1000 wraps to 976; 976 + 100 wraps to 52.
    EXPECT_EQ(52, pair.m_shClient->GetSendPosition());
}

TEST(SecureSessionTest, ChecksumZeroIsNotCheckedAndMismatchHandsOverNothing)
{
    CSessionPair pair;
    pair.Establish();
    // All zero bytes: checksum 0, so a changed byte is not noticed.
    std::string zeros(64, '\0');
    pair.m_shClient->SendSecurePacket(zeros.data(), 64, nullptr);
    // Takes the packet out of the queue so that the test can alter and deliver it itself. Without
    // the clear, a later Pump would deliver the unaltered copy as well.
    std::string packet = pair.m_rhClient.m_dqUnsent.back();
    pair.m_rhClient.m_dqUnsent.clear();
    EXPECT_EQ(0u, Field(packet, 7, 2));
    // Byte 20 is payload byte 4, after the 16 header bytes. XOR encoding carries a flipped bit
    // straight through to the plain data, so exactly that byte decodes to 1 instead of 0.
    packet[20] ^= 0x01;
    pair.m_shServer->ReceiveSecurePacket(packet.data(), static_cast<unsigned int>(packet.size()));
    std::string expected = zeros;
    expected[4] = 1;
    EXPECT_EQ(expected, pair.m_rhServer.m_vDecrypted.back());

    std::string data = Bytes(64, 3);
    pair.m_shClient->SendSecurePacket(data.data(), 64, nullptr);
    packet = pair.m_rhClient.m_dqUnsent.back();
    pair.m_rhClient.m_dqUnsent.clear();
    packet[30] ^= 0x40;
    pair.m_shServer->ReceiveSecurePacket(packet.data(), static_cast<unsigned int>(packet.size()));
    // A mismatch still adds an entry, but an empty one; otherwise back() would return the 64 bytes
    // of the packet before. It is reported as a message and not as an error.
    EXPECT_EQ("", pair.m_rhServer.m_vDecrypted.back());
    EXPECT_EQ(L"Checksum failed - droping packet", pair.m_rhServer.m_vMessages.back());
    EXPECT_TRUE(pair.m_rhServer.m_vErrors.empty());
    // Positions advanced on both sides as usual: the next packet decodes.
    data = Bytes(80, 4);
    pair.m_shClient->SendSecurePacket(data.data(), 80, nullptr);
    pair.Pump();
    EXPECT_EQ(data, pair.m_rhServer.m_vDecrypted.back());
}

TEST(SecureSessionTest, SizeLimits)
{
    CSessionPair pair;
    pair.Establish();
    std::string largest(131072 - 17, 'a');
    EXPECT_EQ(SecureSession::SSR_ACCEPTED,
              pair.m_shClient->SendSecurePacket(largest.data(), static_cast<unsigned int>(largest.size()), nullptr));
    EXPECT_EQ(131072u, pair.m_rhClient.m_vWritten.back().m_sBytes.size());
    size_t written = pair.m_rhClient.m_vWritten.size();
    // One byte more than the largest block: 131056 + 17 = 131073, which is over 131072. The send
    // must be refused before anything is written, with a single error.
    std::string tooLarge(131072 - 16, 'a');
    EXPECT_EQ(SecureSession::SSR_REFUSED,
              pair.m_shClient->SendSecurePacket(tooLarge.data(), static_cast<unsigned int>(tooLarge.size()), nullptr));
    EXPECT_EQ(written, pair.m_rhClient.m_vWritten.size());
    ASSERT_EQ(1u, pair.m_rhClient.m_vErrors.size());
    EXPECT_EQ(L"SendSecurePacket - buffer overflow", pair.m_rhClient.m_vErrors[0]);
    pair.Pump();
    EXPECT_EQ(largest, pair.m_rhServer.m_vDecrypted.back());

    // Received lengths above 131089 and below 17 are refused before decoding.
    std::string big = MakePacket(129, std::string(131073, 'b'));
    pair.m_shServer->ReceiveSecurePacket(big.data(), static_cast<unsigned int>(big.size()));
    std::string small = MakePacket(129, "").substr(0, 16);
    pair.m_shServer->ReceiveSecurePacket(small.data(), static_cast<unsigned int>(small.size()));
    std::vector<std::wstring> errors = {L"ReceiveSecurePacket - buffer overflow",
                                        L"ReceiveSecurePacket - packet too short"};
    EXPECT_EQ(errors, pair.m_rhServer.m_vErrors);
    // The two entries are the block from Establish and the largest block. Packets refused for
    // their size add no entry, unlike a checksum mismatch, which adds an empty one.
    EXPECT_EQ(2u, pair.m_rhServer.m_vDecrypted.size());
}

// Both drops are reported as messages, not errors, and must leave the session able to take the
// packet it was waiting for.
TEST(SecureSessionTest, WrongVersionOrTypeIsDroppedAndStateKept)
{
    CSessionHolder session;
    CRecordingHandler handler;
    session->SetHandler(&handler);
    std::string version2 = MakePacket(1, "", 2);
    session->ReceiveSecurePacket(version2.data(), static_cast<unsigned int>(version2.size()));
    std::string content = MakePacket(129, "abc");
    session->ReceiveSecurePacket(content.data(), static_cast<unsigned int>(content.size()));
    std::vector<std::wstring> messages = {L"Unsupported packet version - droping packet",
                                          L"Unexpected content packet. Expected:1 Received:129"};
    EXPECT_EQ(messages, handler.m_vMessages);
    EXPECT_TRUE(handler.m_vWritten.empty());
    EXPECT_TRUE(handler.m_vDecrypted.empty());
    EXPECT_EQ(SecurePacket::CONNECTION_REQUEST, session->GetExpectedContentType());
    // The expected packet still works afterwards.
    std::string request = MakePacket(1, "");
    session->ReceiveSecurePacket(request.data(), static_cast<unsigned int>(request.size()));
    EXPECT_EQ(SecurePacket::KEY_CONFIRM, session->GetExpectedContentType());
    // The handler is declared after the session and so is destroyed first. Detaching it keeps the
    // session from holding a pointer to a destroyed object.
    session->SetHandler(nullptr);
}

// A server waiting for the key confirm, and a key confirm payload from a plain text.
class KeyConfirmTest : public ::testing::Test
{
protected:
    // Brings the server to the state in which it awaits a key confirm, then clears what the
    // connection request caused, so that tests can count replies and messages from zero. A failed
    // ASSERT here makes googletest skip the test body.
    void SetUp() override
    {
        m_shServer->SetHandler(&m_rhServer);
        std::string request = MakePacket(1, "");
        m_shServer->ReceiveSecurePacket(request.data(), static_cast<unsigned int>(request.size()));
        ASSERT_EQ(SecurePacket::KEY_CONFIRM, m_shServer->GetExpectedContentType());
        m_rhServer.m_vWritten.clear();
        m_rhServer.m_vMessages.clear();
    }
    // Members are destroyed in reverse order, the handler before the session, so the session must
    // let go of it first.
    void TearDown() override { m_shServer->SetHandler(nullptr); }

    void Confirm(const std::string& payload)
    {
        std::string packet = MakePacket(4, payload);
        m_shServer->ReceiveSecurePacket(packet.data(), static_cast<unsigned int>(packet.size()));
    }
    // Builds a key confirm payload from a plain text of the form "length x0 n". It encrypts with
    // the process public key, because the server decrypts with the matching private key, and
    // appends the zero byte that ends the text.
    static std::string Encrypted(const std::string& plain)
    {
        return RSA::Encrypt(plain, RSA_Singletone::GetInstance().GetKeyPair().m_rkPublicKey) + std::string(1, '\0');
    }

    CSessionHolder m_shServer;
    CRecordingHandler m_rhServer;
};

TEST_F(KeyConfirmTest, LongestKeyIsAccepted)
{
    Confirm(Encrypted("1024 4321 200003"));
    EXPECT_TRUE(m_rhServer.m_vErrors.empty());
    EXPECT_EQ(SecurePacket::CONTENT, m_shServer->GetExpectedContentType());
    ASSERT_EQ(1u, m_rhServer.m_vWritten.size());
    EXPECT_EQ(std::string("\xCE\xED\x01\x00\x00\x00\x11\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00", 17),
              m_rhServer.m_vWritten[0].m_sBytes);
    EXPECT_EQ(L"Secure session encryption confirmed", m_rhServer.m_vMessages.back());
    EXPECT_EQ(1024, m_shServer->GetKeyLength());
}

TEST_F(KeyConfirmTest, ShortKeyWithoutTerminatorIsAccepted)
{
    std::string payload = Encrypted("16 4321 200003");
    // Removes the payload's own zero byte. The server must find the end of the text from the
    // packet length as well.
    payload.pop_back();
    Confirm(payload);
    EXPECT_TRUE(m_rhServer.m_vErrors.empty());
    // For the first byte, 4321^2 = 18671041, which is 70762 mod 200003; its last three digits 762
    // minus 512 give 250. For the second, 70762^2 mod 200003 is 185539, and 539 - 512 = 27. The
    // starting value itself yields no key byte.
    EXPECT_EQ(16, m_shServer->GetKeyLength());
    // The key bytes of x := x^2 mod n, each the lowest three decimal digits kept to 8 bits.
    EXPECT_EQ("250 27 158 194 151 0 160 161 222 205 238 165 205 144 103 6 ", m_shServer->GetXKeyString());
}

TEST_F(KeyConfirmTest, LargestValuesAreAccepted)
{
    // 309 digits is the longest number accepted here, and 310 digits are refused in the bad
    // confirmation rows. All eights keeps x0 below n.
    std::string x0(309, '8');
    std::string n(309, '9');
    Confirm(Encrypted("1024 " + x0 + " " + n));
    EXPECT_TRUE(m_rhServer.m_vErrors.empty());
    EXPECT_EQ(SecurePacket::CONTENT, m_shServer->GetExpectedContentType());
    EXPECT_EQ(1024, m_shServer->GetKeyLength());
}

// Sends the same server one bad confirmation after another. That works only because a failure
// changes nothing: it keeps waiting for a key confirm, has no key and sends no reply.
TEST_F(KeyConfirmTest, BadConfirmationsFailBeforeAnyStateChange)
{
    const RSAKey& pub = RSA_Singletone::GetInstance().GetKeyPair().m_rkPublicKey;
    struct SRow
    {
        const char* name;
        std::string payload;
        const wchar_t* error;
    };
    // The error tells which check failed: a key length above 1024 is an overflow, one that is
    // zero, negative or no number is invalid, and other defects are an invalid confirmation. The
    // 16 character text padded with 902 blanks has 918 = 9 * 102 characters. The tiny chunks total
    // 120001 bytes, below the receive limit, so they reach the confirmation check. Appending '\0'
    // as a character adds a real zero byte, which a literal would drop.
    const std::vector<SRow> rows = {
        {"key length 1025", Encrypted("1025 4321 200003"), L"Confirmation key overflow"},
        {"key length huge", Encrypted("99999999999999999999 4321 200003"), L"Confirmation key overflow"},
        {"key length 0", Encrypted("0 4321 200003"), L"Confirmation key length invalid"},
        {"key length negative", Encrypted("-5 4321 200003"), L"Confirmation key length invalid"},
        {"key length not a number", Encrypted("abc 4321 200003"), L"Confirmation key length invalid"},
        {"n zero", Encrypted("1024 4321 0"), L"Invalid key confirmation"},
        {"n one", Encrypted("1024 4321 1"), L"Invalid key confirmation"},
        {"n negative", Encrypted("1024 4321 -7"), L"Invalid key confirmation"},
        {"n empty", Encrypted("1024 4321 "), L"Invalid key confirmation"},
        {"n not a number", Encrypted("1024 4321 2x3"), L"Invalid key confirmation"},
        {"x0 empty", Encrypted("1024  200003"), L"Invalid key confirmation"},
        {"n too long", Encrypted("1024 4321 " + std::string(310, '7')), L"Invalid key confirmation"},
        {"one blank", Encrypted("1024 4321"), L"Invalid key confirmation"},
        {"no blank", Encrypted("1024"), L"Invalid key confirmation"},
        {"empty", std::string(1, '\0'), L"Invalid key confirmation"},
        {"no payload", "", L"Invalid key confirmation"},
        {"chunk not a number", std::string("12ab ") + '\0', L"Invalid key confirmation"},
        {"chunk equal to modulus", pub.m_biModulus.ToString() + " " + '\0', L"Invalid key confirmation"},
        {"chunk negative", std::string("-3 ") + '\0', L"Invalid key confirmation"},
        {"nine chunks", Encrypted("1024 4321 200003" + std::string(9 * 102 - 16, ' ')), L"Invalid key confirmation"},
        {"many tiny chunks", Repeat("1 ", 60000) + '\0', L"Invalid key confirmation"},
    };
    for (const SRow& row : rows)
    {
        SCOPED_TRACE(row.name);
        // Clearing per row lets the count of 1 prove that each bad payload raises exactly one
        // error.
        m_rhServer.m_vErrors.clear();
        Confirm(row.payload);
        ASSERT_EQ(1u, m_rhServer.m_vErrors.size());
        EXPECT_EQ(row.error, m_rhServer.m_vErrors[0]);
        EXPECT_EQ(SecurePacket::KEY_CONFIRM, m_shServer->GetExpectedContentType());
        EXPECT_EQ(0, m_shServer->GetKeyLength());
        EXPECT_TRUE(m_rhServer.m_vWritten.empty());
    }
    // A good confirmation after all of them still works.
    m_rhServer.m_vErrors.clear();
    Confirm(Encrypted("1024 4321 200003"));
    EXPECT_TRUE(m_rhServer.m_vErrors.empty());
    EXPECT_EQ(SecurePacket::CONTENT, m_shServer->GetExpectedContentType());
}

TEST(SecureSessionTest, BadKeyRequestsFailWithoutReply)
{
    struct SRow
    {
        const char* name;
        std::string payload;
    };
    // A usable request needs a modulus and an exponent parted by a blank, both plain positive
    // decimals, with the exponent no longer than the modulus. Seven digits are too short for a
    // modulus and 1235 too long.
    const std::vector<SRow> rows = {
        {"no blank", std::string("123456789") + '\0'},
        {"short modulus", std::string("1234567 3") + '\0'},
        {"letters", std::string("12345678a 3") + '\0'},
        {"negative modulus", std::string("-123456789 3") + '\0'},
        {"negative exponent", std::string("123456789 -3") + '\0'},
        {"zero exponent", std::string("123456789 0") + '\0'},
        {"empty exponent", std::string("123456789 ") + '\0'},
        {"exponent longer than modulus", std::string("123456789 1234567890") + '\0'},
        {"huge modulus", std::string(1235, '9') + " 3" + '\0'},
        {"empty", ""},
    };
    for (const SRow& row : rows)
    {
        SCOPED_TRACE(row.name);
        CSessionHolder client;
        CRecordingHandler handler;
        client->SetHandler(&handler);
        // The send moves the new client into waiting for a key request; without it the packet
        // would be dropped for its type and never parsed. It also writes the connection request,
        // which is the one packet counted below.
        client->SendSecurePacket("x", 1, nullptr);
        std::string packet = MakePacket(3, row.payload);
        client->ReceiveSecurePacket(packet.data(), static_cast<unsigned int>(packet.size()));
        ASSERT_EQ(1u, handler.m_vErrors.size());
        EXPECT_EQ(L"Invalid key request", handler.m_vErrors[0]);
        EXPECT_EQ(SecurePacket::KEY_REQUEST, client->GetExpectedContentType());
        EXPECT_EQ(1u, handler.m_vWritten.size());
        client->SetHandler(nullptr);
    }
}

TEST(SecureSessionTest, TenBlocksAreStoredAndTheEleventhIsPushedBack)
{
    CSessionPair pair;
    std::vector<std::string> blocks;
    // Blocks 3 and 4 are equal on purpose: both must arrive, so the store may not merge or skip
    // repeated content. The others differ in size and bytes, which makes a wrong order visible.
    for (int i = 0; i < 10; ++i)
        blocks.push_back(i == 3 || i == 4 ? std::string("same") : Bytes(10 + i, static_cast<unsigned int>(i)));
    for (const std::string& block : blocks)
        EXPECT_EQ(SecureSession::SSR_ACCEPTED,
                  pair.m_shClient->SendSecurePacket(block.data(), static_cast<unsigned int>(block.size()), nullptr));
    EXPECT_EQ(10, pair.m_shClient->GetStoredPacketsCount());
    // A full store answers SSR_NO_ROOM and raises no error, unlike SSR_REFUSED for a block that is
    // too large. The caller keeps the block and can send it again once the store has drained, as
    // happens at the end of this test.
    EXPECT_EQ(SecureSession::SSR_NO_ROOM, pair.m_shClient->SendSecurePacket("eleventh", 8, nullptr));
    EXPECT_EQ(10, pair.m_shClient->GetStoredPacketsCount());
    // Only the first send made a connection request.
    EXPECT_EQ(1u, pair.m_rhClient.m_vWritten.size());
    EXPECT_TRUE(pair.m_rhClient.m_vErrors.empty());

    pair.Pump();
    EXPECT_EQ(blocks, pair.m_rhServer.m_vDecrypted);
    EXPECT_EQ(0, pair.m_shClient->GetStoredPacketsCount());
    EXPECT_EQ(SecureSession::SSR_ACCEPTED, pair.m_shClient->SendSecurePacket("eleventh", 8, nullptr));
    pair.Pump();
    EXPECT_EQ("eleventh", pair.m_rhServer.m_vDecrypted.back());
}

// Hands out its strings as trailing buffers, counted from 1: with two strings, index 1 and 2
// succeed and index 3 returns false, which ends the sequence. Index 0 or below is not checked and
// must not be passed. The returned pointer refers to the stored string, so m_vBuffers must stay
// unchanged while it is in use.
class CTwoBuffers : public ITrailingBuffersProvider
{
public:
    bool GetTrailingBuffer(int index, void** data, int* length) override
    {
        if (index > static_cast<int>(m_vBuffers.size()))
            return false;
        *data = &m_vBuffers[index - 1][0];
        *length = static_cast<int>(m_vBuffers[index - 1].size());
        return true;
    }
    std::vector<std::string> m_vBuffers;
};

TEST(SecureSessionTest, TrailingBuffersFollowTheBlockAndCountTowardsTheLimit)
{
    CSessionPair pair;
    CTwoBuffers trailing;
    trailing.m_vBuffers = {"-two", "-three"};
    pair.m_shClient->SendSecurePacket("one", 3, &trailing);
    pair.Pump();
    // Using the same provider again shows that each send asks for the buffers from index 1. The
    // first block was stored during the handshake and this one is sent directly, so both paths
    // must append them.
    pair.m_shClient->SendSecurePacket("four", 4, &trailing);
    pair.Pump();
    std::vector<std::string> expected = {"one-two-three", "four-two-three"};
    EXPECT_EQ(expected, pair.m_rhServer.m_vDecrypted);

    // 3 + 131052 + 1 = 131056 bytes, one above the 131055 limit. Without the final "y" the block
    // would just fit, so the limit has to cover the sum and not each buffer alone.
    trailing.m_vBuffers = {std::string(131072 - 17 - 3, 'x'), "y"};
    EXPECT_EQ(SecureSession::SSR_REFUSED, pair.m_shClient->SendSecurePacket("abc", 3, &trailing));
    EXPECT_EQ(L"SendSecurePacket - buffer overflow", pair.m_rhClient.m_vErrors.back());
}

// A session has no fixed role. Sending while it waits for a key confirm abandons the server side
// of that handshake and starts a new one as the client, with a connection request of its own.
TEST(SecureSessionTest, SendWhileServerAwaitsKeyConfirmRestartsAsClient)
{
    CSessionHolder server;
    CRecordingHandler handler;
    server->SetHandler(&handler);
    std::string request = MakePacket(1, "");
    server->ReceiveSecurePacket(request.data(), static_cast<unsigned int>(request.size()));
    ASSERT_EQ(SecurePacket::KEY_CONFIRM, server->GetExpectedContentType());
    server->SendSecurePacket("data", 4, nullptr);
    EXPECT_EQ(SecurePacket::KEY_REQUEST, server->GetExpectedContentType());
    EXPECT_EQ(kConnectionRequest, handler.m_vWritten.back().m_sBytes);
    server->SetHandler(nullptr);
}

TEST(SecureSessionTest, ResetReturnsToTheInitialState)
{
    CSessionPair pair;
    pair.Establish();
    pair.m_shClient->Reset();
    EXPECT_EQ(SecurePacket::CONNECTION_REQUEST, pair.m_shClient->GetExpectedContentType());
    EXPECT_EQ(0, pair.m_shClient->GetKeyLength());
    EXPECT_EQ("", pair.m_shClient->GetXKeyString());
    // A content packet after the reset is unexpected.
    pair.m_shServer->SendSecurePacket("late", 4, nullptr);
    pair.Pump();
    EXPECT_EQ(L"Unexpected content packet. Expected:1 Received:129", pair.m_rhClient.m_vMessages.back());
    // A new handshake works.
    pair.m_shServer->Reset();
    pair.m_rhClient.m_vDecrypted.clear();
    pair.Establish("again");
    EXPECT_EQ("again", pair.m_rhServer.m_vDecrypted.back());
}

TEST(SecureSessionTest, FlushedPacketsHoldAReferenceUntilCompletion)
{
    CSessionHolder session;
    CRecordingHandler handler;
    session->SetHandler(&handler);
    EXPECT_EQ(1, session.References());

    handler.m_bHoldCompletions = true;
    session->SendSecurePacket("a", 1, nullptr);
    // One reference belongs to the holder and one to the written connection request, whose
    // completion is being held back. The stored block adds none.
    EXPECT_EQ(2, session.References());
    handler.CompleteHeld();
    EXPECT_EQ(1, session.References());

    // A refused packet gets no completion: its reference goes at once.
    handler.m_bRefuse = true;
    // Without the reset the session would still be waiting for a key request, and the send would
    // only store the block. Nothing would be written, and the count of 1 would prove nothing.
    session->Reset();
    session->SendSecurePacket("b", 1, nullptr);
    EXPECT_EQ(1, session.References());

    // No handler: nothing is written and nothing held.
    session->SetHandler(nullptr);
    session->Reset();
    session->SendSecurePacket("c", 1, nullptr);
    EXPECT_EQ(1, session.References());
}

// The session is created on the heap and counted by hand, so that the test can give up its own
// reference while the packet still holds one.
TEST(SecureSessionTest, SessionOutlivesOwnerWhileAPacketAwaitsCompletion)
{
    CRecordingHandler handler;
    handler.m_bHoldCompletions = true;
    CTestSessionImpl* session = new CTestSessionImpl();
    session->AddRef();
    session->SetHandler(&handler);
    session->SendSecurePacket("a", 1, nullptr);
    session->SetHandler(nullptr);
    // Release returns the references left, here the one held by the packet. From this point the
    // test no longer owns the session and must not use the pointer.
    EXPECT_EQ(1, session->Release());
    handler.CompleteHeld();  // the last reference: ASan would report a leak or a use after free
}

TEST(SecureSessionTest, KeyStreamBytesAreTheLowDecimalDigits)
{
    CSessionHolder session;
    struct SRow
    {
        const char* x0;
        const char* n;
        const char* key;
    };
    // Each step squares the value modulo n and keeps the last three digits to 8 bits: 116^2 =
    // 13456 gives 456 - 256 = 200, and 3 modulo 100 gives 9, then 81. A negative start gives the
    // same key as its positive, as the sign vanishes in the first square.
    const SRow rows[] = {
        {"116", "100000", "200 "},  // 13456: 456 kept to 8 bits
        {"100", "9903", "97 "},     // 10000 mod 9903
        {"3", "100", "9 81 "},      // 9, 81
        {"4321", "200003", "250 27 158 194 151 0 160 161 222 205 238 165 205 144 103 6 "},
        {"-4321", "200003", "250 27 158 194 151 0 160 161 222 205 238 165 205 144 103 6 "},
    };
    for (const SRow& row : rows)
    {
        SCOPED_TRACE(row.x0);
        int length = 0;
        // Each key byte is followed by a blank, so counting blanks gives the key length to ask
        // for: 2 for "9 81 ".
        for (const char* c = row.key; *c != '\0'; ++c)
            length += *c == ' ';
        ASSERT_TRUE(session->SetXKey(length, BigInt(row.x0), BigInt(row.n)));
        EXPECT_EQ(row.key, session->GetXKeyString());
    }
    EXPECT_FALSE(session->SetXKey(1, BigInt("5"), BigInt("1")));
    EXPECT_FALSE(session->SetXKey(0, BigInt("5"), BigInt("7")));
    EXPECT_FALSE(session->SetXKey(1025, BigInt("5"), BigInt("7")));
    // The refused calls must leave the former key in place, here the 16 bytes from the last row.
    EXPECT_EQ(16, session->GetKeyLength());

    session->SetXKey(std::string("\x01\x02\xff", 3));
    EXPECT_EQ("1 2 255 ", session->GetXKeyString());
    // The overload that takes raw bytes does not refuse a long key but keeps 1024 bytes of it.
    session->SetXKey(std::string(2000, 'a'));
    EXPECT_EQ(1024, session->GetKeyLength());
}

// Both pairs use the same RSA key pair of the process, so the difference must come from values
// chosen anew for each session.
TEST(SecureSessionTest, KeyStreamValuesDifferFromSessionToSession)
{
    CSessionPair first;
    first.Establish();
    CSessionPair second;
    second.Establish();
    EXPECT_NE(first.m_shClient->GetXKeyString(), second.m_shClient->GetXKeyString());
}

TEST(SecureSessionTest, TraceRecordsOnlyForTheLowestSeverity)
{
    // Declared before the pair so that it is destroyed after the sessions that point to it.
    testsupport::CKeepingLogger logger;
    CSessionPair pair;
    pair.Establish();
    // The loggers are attached after the handshake, so the records can come only from the content
    // packets sent below.
    pair.m_shClient->SetLogger(&logger);
    pair.m_shServer->SetLogger(&logger);
    pair.m_shClient->SendSecurePacket("abc", 3, nullptr);
    pair.Pump();
    EXPECT_TRUE(logger.Records().empty());

    logger.SetLowest(IBaseLogger::SEV_UNDEFINED);
    pair.m_shClient->SendSecurePacket("abcd", 4, nullptr);
    pair.Pump();
    auto records = logger.Records();
    // One record comes from the client encoding and one from the server decoding, in that order,
    // because the server sees the packet only during Pump.
    ASSERT_EQ(2u, records.size());
    EXPECT_EQ(IBaseLogger::SEV_UNDEFINED, records[0].m_eSeverity);
    EXPECT_NE(std::wstring::npos, records[0].m_wsXML.find(L"Encoding secure message"));
    EXPECT_NE(std::wstring::npos, records[0].m_wsXML.find(L"vuz:Name=\"length\" vuz:Value=\"4\""));
    // "hello" was packet 0 (position back to 0 after it), "abc" packet 1 ended at 3.
    EXPECT_NE(std::wstring::npos, records[0].m_wsXML.find(L"vuz:Name=\"key-pos\" vuz:Value=\"3\""));
    EXPECT_NE(std::wstring::npos, records[1].m_wsXML.find(L"Decoding secure message"));
    EXPECT_NE(std::wstring::npos, records[1].m_wsXML.find(L"vuz:Name=\"decode-len\" vuz:Value=\"4\""));
}

} // namespace
