/*
 * Drives both ends of a packet handshake and then turns application blocks into XORed content
 * packets and back. m_iExpectedContentType is the state machine: the client path runs
 * SendConnectionRequest, ReceiveKeyRequest, ReceiveConnectionConfirmed, and the server path runs
 * ReceiveConnectionRequest, ReceiveKeyConfirm. Blocks offered before the handshake ends wait in
 * m_vmbpStoredPackets and leave in order once the key is installed. Outgoing packets are built in
 * m_mbpPacket and sent by FlushEncryptedBuffer, so one must be flushed before the next is built.
 * The send and receive positions walk the same key bytes independently and must match the peer's.
 */
#include "Security/SecureSession.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "Data/XMLLogMessage.h"
#include "Runtime/Randomizer.h"
#include "Runtime/StateReport.h"
#include "Security/BNUtil.h"
#include "Security/RSA.h"
#include "Security/RSA_Singletone.h"

namespace
{

// The text of a payload up to its first NUL, never beyond its length.
std::string PayloadText(const unsigned char* payload, unsigned int length)
{
    // memchr stops at length, so a payload without a NUL is taken whole and the peer need not have
    // terminated it.
    const void* end = std::memchr(payload, 0, length);
    std::size_t size = end != nullptr ? static_cast<const unsigned char*>(end) - payload : length;
    return std::string(reinterpret_cast<const char*>(payload), size);
}

// Reads the half-open range start to end of the text. In "12 34" the calls (0, 2) and (3, 5) give
// 12 and 34; an empty range fails before BigInt sees it.
bool ParseNumber(const std::string& text, std::size_t start, std::size_t end, BigInt& value)
{
    return end > start && BigInt::FromString(text.data() + start, end - start, value);
}

} // namespace

// m_spPacket is built on the memory of m_mbpPacket, so the header must keep declaring m_mbpPacket
// first. A buffer may have no memory, which is why the send and receive entry points test
// GetData() for null.
SecureSession::SecureSession()
    : m_mbpKey(MAX_KEY_LENGTH),
      m_iKeyLength(0),
      m_iSendPosition(0),
      m_iReceivePosition(0),
      m_iExpectedContentType(SecurePacket::CONNECTION_REQUEST),
      m_psshHandler(nullptr),
      m_pxlLogger(nullptr),
      m_ucPacketCounter(0),
      m_mbpPacket(BUFFER_SIZE),
      m_spPacket(m_mbpPacket.GetData()),
      m_uiFlushLength(0),
      m_mbpDecoded(BUFFER_SIZE),
      m_uiDecodedLength(0),
      m_iStoredPacketsCount(0),
      m_iXKeyLength(MAX_KEY_LENGTH),
      m_uiXSeedDraw(mu::GetSecureRandomNumber()),
      m_uiXModulusDraw(mu::GetSecureRandomNumber())
{
}

SecureSession::~SecureSession() {}

void SecureSession::ReportMessage(const wchar_t* text)
{
    if (m_psshHandler != nullptr)
        m_psshHandler->SecureSessionReportMessage(text);
}

void SecureSession::ReportError(const wchar_t* text)
{
    if (m_psshHandler != nullptr)
        m_psshHandler->SecureSessionReportError(text);
}

bool SecureSession::IsTraceLogged() const
{
    // Asked before a trace record is built, so that the two buffer loops pay nothing for logging
    // that is switched off.
    return m_pxlLogger != nullptr && m_pxlLogger->GetLowestLoggerServerity() <= IBaseLogger::SEV_UNDEFINED;
}

// The session can take either role afterwards: it waits for a connection request, and the first
// block sent starts a handshake from this side. The announced draws are not renewed, so the next
// handshake from this object gives the same x0 and n.
void SecureSession::Reset()
{
    m_iKeyLength = 0;
    m_iSendPosition = 0;
    m_iReceivePosition = 0;
    m_uiFlushLength = 0;
    m_uiDecodedLength = 0;
    m_ucPacketCounter = 0;
    m_iExpectedContentType = SecurePacket::CONNECTION_REQUEST;
    ClearStoredPackets();
}

bool SecureSession::HandleTransportDone(const void*, int, int)
{
    // This may drop the last reference, so no member may be touched after it.
    Release();
    return true;
}

unsigned int SecureSession::MakeContentPacket(SecurePacket::PacketContentType type)
{
    m_spPacket.ResetPacket();
    m_spPacket.SetContentType(type);
    // Holds for a packet without payload. Callers that add one must set m_uiFlushLength again from
    // GetLength(), or only the empty packet's length would be sent.
    m_uiFlushLength = SecurePacket::OVERHEAD;
    return m_uiFlushLength;
}

void SecureSession::MakeKeyRequestPacket()
{
    const RSAKey& key = m_rkpKeyPair.m_rkPublicKey;
    std::string text = key.m_biModulus.ToString() + " " + key.m_biExponent.ToString();
    MakeContentPacket(SecurePacket::KEY_REQUEST);
    // The extra byte sends the terminating NUL, at which PayloadText stops on the other side.
    m_spPacket.SetPayload(text.c_str(), static_cast<unsigned int>(text.size() + 1));
    m_uiFlushLength = m_spPacket.GetLength();
}

bool SecureSession::MakeKeyConfirmPacket(const RSAKey& key)
{
    char length[16];
    std::snprintf(length, sizeof(length), "%d", m_iXKeyLength);
    // Three fields split by single blanks, such as "1024 4660 200000"; ReceiveKeyConfirm finds the
    // same two blanks again.
    std::string plain = std::string(length) + " " + m_biXSeed.ToString() + " " + m_biXModulus.ToString();
    std::string encrypted;
    // Tested before the packet buffer is touched, so on failure the previously built packet is
    // still intact. The encrypted text, its NUL and the overhead must fit in BUFFER_SIZE together.
    if (!RSA::TryEncrypt(plain, key, encrypted) || encrypted.size() + 1 + SecurePacket::OVERHEAD > BUFFER_SIZE)
        return false;
    MakeContentPacket(SecurePacket::KEY_CONFIRM);
    m_spPacket.SetPayload(encrypted.c_str(), static_cast<unsigned int>(encrypted.size() + 1));
    m_uiFlushLength = m_spPacket.GetLength();
    return true;
}

void SecureSession::GenerateXKeyCoeff()
{
    // x0 of 13 bits and n of 18 bits, each with its top bit set.
    m_biXSeed = BigInt(static_cast<unsigned long>(0x1000u | (m_uiXSeedDraw & 0x0FFFu)));
    // The fixed top bit keeps n between 131072 and 262143, and x0 in the same way between 4096 and
    // 8191. A draw ending in hex 234 gives x0 = 0x1234, which is 4660.
    m_biXModulus = BigInt(static_cast<unsigned long>(0x20000u | (m_uiXModulusDraw & 0x1FFFFu)));
    m_iXKeyLength = MAX_KEY_LENGTH;
}

// Both ends run this with the same three values and so get the same bytes: the server when it
// reads the key confirm, the client when the confirmation arrives. The stream is worked out in
// local arrays first, so a failure leaves the key and positions in use untouched.
bool SecureSession::SetXKey(int length, const BigInt& x0, const BigInt& n)
{
    CFunctionSwitch fs("SS::SXK");
    if (length < 1 || length > MAX_KEY_LENGTH || n <= BigIntOne || m_mbpKey.GetData() == nullptr)
        return false;
    // Each byte: the lowest three decimal digits of the next square, kept to 8 bits.
    unsigned int low[MAX_KEY_LENGTH];
    if (!bnutil::TrySquareModResidues(x0, n, length, 1000, low))
        return false;
    unsigned char key[MAX_KEY_LENGTH];
    for (int i = 0; i < length; ++i)
        key[i] = static_cast<unsigned char>(low[i] & 0xFF);
    // A residue of 789, for example, becomes key byte 21, as 789 - 768 = 21. From here on nothing
    // can fail, so key, length and positions change together.
    std::memcpy(m_mbpKey.GetData(), key, static_cast<std::size_t>(length));
    m_biXSeed = x0;
    m_biXModulus = n;
    m_iKeyLength = length;
    m_iSendPosition = 0;
    m_iReceivePosition = 0;
    return true;
}

std::string SecureSession::GetXKeyString() const
{
    std::string text;
    char number[8];
    for (int i = 0; i < m_iKeyLength; ++i)
    {
        // Eight characters are enough: the longest piece is "255 " plus its NUL.
        std::snprintf(number, sizeof(number), "%d ", m_mbpKey.GetData()[i]);
        text += number;
    }
    return text;
}

// Unlike the numeric overload, this keeps the positions where they still fit: with a new key of 10
// bytes, position 5 stays and position 12 goes back to 0. The handshake state is not changed.
void SecureSession::SetXKey(const std::string& key)
{
    if (key.empty() || m_mbpKey.GetData() == nullptr)
        return;
    int length = key.size() < MAX_KEY_LENGTH ? static_cast<int>(key.size()) : static_cast<int>(MAX_KEY_LENGTH);
    std::memcpy(m_mbpKey.GetData(), key.data(), static_cast<std::size_t>(length));
    m_iKeyLength = length;
    if (m_iSendPosition >= length)
        m_iSendPosition = 0;
    if (m_iReceivePosition >= length)
        m_iReceivePosition = 0;
}

void SecureSession::EncodeBuffer(const void* data, unsigned int length, ITrailingBuffersProvider* trailing)
{
    m_spPacket.ResetPacket();
    m_spPacket.SetContentType(SecurePacket::CONTENT);
    // Tells the receiver to go back to key byte 0 as well, which brings both sides into step again
    // even if earlier packets were lost. It must be set before the loop moves the position.
    if (m_iSendPosition == 0)
        m_spPacket.SetValue(SecurePacket::OFFSET_FLAGS, 2, SecurePacket::FLAG_KEY_POSITION_ZERO);
    if (IsTraceLogged())
    {
        CXMLLogMessage record(L"Encoding secure message");
        record.AddParameter(L"key-pos", m_iSendPosition);
        record.AddParameter(L"length", length);
        record.Send(m_pxlLogger, IBaseLogger::SEV_UNDEFINED);
    }
    const unsigned char* key = m_mbpKey.GetData();
    unsigned char* out = m_spPacket.GetPayload();
    unsigned int written = 0;
    unsigned int sum = 0;
    const unsigned char* block = static_cast<const unsigned char*>(data);
    unsigned int blockLength = length;
    int index = 0;
    for (;;)
    {
        for (unsigned int i = 0; i < blockLength; ++i)
        {
            out[written++] = block[i] ^ key[m_iSendPosition];
            // The sum runs over the plain bytes, before the XOR, so the receiver can compare it
            // only after decoding. The payload "AB" gives 65 + 66 = 131.
            sum += block[i];
            if (++m_iSendPosition >= m_iKeyLength)
                m_iSendPosition = 0;
        }
        if (trailing == nullptr)
            break;
        void* next = nullptr;
        int nextLength = 0;
        // Index 0 stands for the data argument, so trailing buffers are asked for from 1 on. A
        // null or empty one adds nothing but does not end the walk.
        if (!trailing->GetTrailingBuffer(++index, &next, &nextLength))
            break;
        block = static_cast<const unsigned char*>(next);
        blockLength = next != nullptr && nextLength > 0 ? static_cast<unsigned int>(nextLength) : 0;
    }
    out[written] = 0;
    m_spPacket.SetValue(SecurePacket::OFFSET_CHECKSUM, 2, sum & 0xFFFF);
    m_spPacket.SetLength(written + SecurePacket::OVERHEAD);
    // Restarts the key after packets 0, 8, 16 and so on, so the packet after each of them carries
    // the zero-position flag. The 8-bit counter wraps from 255 to 0 without breaking this rhythm,
    // since 256 is a multiple of 8.
    if (m_ucPacketCounter % 8 == 0)
        m_iSendPosition = 0;
    ++m_ucPacketCounter;
    m_uiFlushLength = m_spPacket.GetLength();
}

// The caller must have checked that the length is at least OVERHEAD, as the subtraction is
// unsigned, and at most MAX_RECEIVED_PACKET, which leaves a payload of at most BUFFER_SIZE, the
// size of m_mbpDecoded. A key of at least one byte must be installed.
void SecureSession::DecodeBuffer(const void* packet, unsigned int length)
{
    SecurePacket view(static_cast<unsigned char*>(const_cast<void*>(packet)));
    unsigned int payloadLength = length - SecurePacket::OVERHEAD;
    if (view.GetValue(SecurePacket::OFFSET_FLAGS, 2) & SecurePacket::FLAG_KEY_POSITION_ZERO)
        m_iReceivePosition = 0;
    if (IsTraceLogged())
    {
        CXMLLogMessage record(L"Decoding secure message");
        record.AddParameter(L"key-pos", m_iReceivePosition);
        record.AddParameter(L"decode-len", payloadLength);
        record.Send(m_pxlLogger, IBaseLogger::SEV_UNDEFINED);
    }
    const unsigned char* key = m_mbpKey.GetData();
    const unsigned char* in = view.GetPayload();
    unsigned char* out = m_mbpDecoded.GetData();
    unsigned int sum = 0;
    for (unsigned int i = 0; i < payloadLength; ++i)
    {
        out[i] = in[i] ^ key[m_iReceivePosition];
        if (++m_iReceivePosition >= m_iKeyLength)
            m_iReceivePosition = 0;
        sum += out[i];
    }
    std::uint32_t checksum = view.GetValue(SecurePacket::OFFSET_CHECKSUM, 2);
    // A checksum field of 0 is accepted without comparison. After a mismatch the receive position
    // has still moved past the whole payload, so the next packet decodes at the right place.
    if (checksum != 0 && checksum != (sum & 0xFFFF))
    {
        ReportMessage(L"Checksum failed - droping packet");
        m_uiDecodedLength = 0;
    }
    else
        m_uiDecodedLength = payloadLength;
}

void SecureSession::FlushEncryptedBuffer(bool handshake)
{
    // Taken before the write because the completion, which releases it, may arrive before
    // WriteEncryptedBuffer returns.
    AddRef();
    int taken = -1;
    if (m_psshHandler != nullptr)
        taken = m_psshHandler->WriteEncryptedBuffer(m_mbpPacket.GetData(), m_uiFlushLength, this, handshake);
    // A refused packet gets no completion.
    if (taken != static_cast<int>(m_uiFlushLength))
        Release();
}

void SecureSession::FlushDecryptedBuffer()
{
    if (m_psshHandler != nullptr)
        m_psshHandler->WriteDecryptedBuffer(m_mbpDecoded.GetData(), m_uiDecodedLength);
}

// Joins the data and its trailing buffers into one block, so the stored packet no longer depends
// on the caller's memory or provider. The count rises only at the end; a failed append clears the
// slot, and the next call uses it again.
bool SecureSession::StorePacket(const void* data, unsigned int length, ITrailingBuffersProvider* trailing)
{
    if (m_iStoredPacketsCount >= MAX_STORED_PACKETS)
        return false;
    CMemBlockPtr& block = m_vmbpStoredPackets[m_iStoredPacketsCount];
    if (!block.AssignData(data, length))
        return false;
    // Writing goes on behind the copied data: 10 bytes followed by a trailing buffer of 5 leave
    // the position at 15, to which the block is then resized.
    block.SetPosition(length);
    if (trailing != nullptr)
    {
        void* next = nullptr;
        int nextLength = 0;
        for (int index = 1; trailing->GetTrailingBuffer(index, &next, &nextLength); ++index)
            if (next != nullptr && nextLength > 0 && block.Write(next, nextLength) != nextLength)
            {
                block.Clear();
                return false;
            }
    }
    block.Resize(static_cast<unsigned int>(block.GetPos()));
    ++m_iStoredPacketsCount;
    return true;
}

void SecureSession::ClearStoredPackets()
{
    for (int i = 0; i < MAX_STORED_PACKETS; ++i)
        m_vmbpStoredPackets[i].Clear();
    m_iStoredPacketsCount = 0;
}

void SecureSession::SendConnectionRequest()
{
    MakeContentPacket(SecurePacket::CONNECTION_REQUEST);
    // Set before the flush so that the state already fits when the answer comes. It also means
    // this side no longer accepts a connection request from the peer.
    m_iExpectedContentType = SecurePacket::KEY_REQUEST;
    FlushEncryptedBuffer(true);
    ReportMessage(L"Secure session connection request was sent");
}

// Before the handshake is over, accepted means stored, not sent. The size is checked first in
// either case, so each stored block is known to fit one packet when it is encoded later.
SecureSession::ESendResult SecureSession::SendSecurePacket(const void* data, unsigned int length,
                                                           ITrailingBuffersProvider* trailing)
{
    CFunctionSwitch fs("SS::SSP");
    // The whole block with its trailing buffers must fit one packet.
    unsigned long long total = length;
    if (trailing != nullptr)
    {
        void* next = nullptr;
        int nextLength = 0;
        // The walk ends as soon as the total passes BUFFER_SIZE, and the 64-bit total cannot wrap
        // on large lengths.
        for (int index = 1; total <= BUFFER_SIZE && trailing->GetTrailingBuffer(index, &next, &nextLength); ++index)
            if (next != nullptr && nextLength > 0)
                total += static_cast<unsigned long long>(nextLength);
    }
    if (total + SecurePacket::OVERHEAD > BUFFER_SIZE || m_mbpPacket.GetData() == nullptr)
    {
        ReportError(L"SendSecurePacket - buffer overflow");
        return SSR_REFUSED;
    }
    if (m_iExpectedContentType == SecurePacket::CONTENT)
    {
        EncodeBuffer(data, length, trailing);
        FlushEncryptedBuffer(false);
        return SSR_ACCEPTED;
    }
    // An empty store marks that no request is pending, so only the first waiting block starts the
    // handshake.
    if (m_iStoredPacketsCount == 0)
        SendConnectionRequest();
    if (m_iStoredPacketsCount >= MAX_STORED_PACKETS)
        return SSR_NO_ROOM;
    if (!StorePacket(data, length, trailing))
    {
        ReportMessage(L"Resending last secure request packet");
        FlushEncryptedBuffer(true);
        return SSR_REFUSED;
    }
    return SSR_ACCEPTED;
}

void SecureSession::ReceiveSecurePacket(const void* packet, unsigned int length)
{
    CFunctionSwitch fs("SS::RSP");
    // The size and null checks come before any header field is read; these and a short packet are
    // errors, while a wrong version or an unexpected type only drops the packet.
    if (length > MAX_RECEIVED_PACKET || m_mbpDecoded.GetData() == nullptr || m_mbpPacket.GetData() == nullptr ||
        m_mbpKey.GetData() == nullptr)
    {
        ReportError(L"ReceiveSecurePacket - buffer overflow");
        return;
    }
    if (length < SecurePacket::OVERHEAD)
    {
        ReportError(L"ReceiveSecurePacket - packet too short");
        return;
    }
    SecurePacket view(static_cast<unsigned char*>(const_cast<void*>(packet)));
    if (view.GetValue(SecurePacket::OFFSET_VERSION, 1) != SecurePacket::VERSION)
    {
        ReportMessage(L"Unsupported packet version - droping packet");
        return;
    }
    int type = view.GetContentType();
    // This gate keeps the handshake in order: each handler below can rely on the step before it,
    // and a repeated packet of a finished step is dropped without changing the state.
    if (type != m_iExpectedContentType)
    {
        wchar_t text[96];
        std::swprintf(text, sizeof(text) / sizeof(text[0]), L"Unexpected content packet. Expected:%d Received:%d",
                      m_iExpectedContentType, type);
        ReportMessage(text);
        return;
    }
    const unsigned char* payload = view.GetPayload();
    unsigned int payloadLength = length - SecurePacket::OVERHEAD;
    switch (type)
    {
    case SecurePacket::CONNECTION_REQUEST:
        ReceiveConnectionRequest();
        break;
    case SecurePacket::KEY_REQUEST:
        ReceiveKeyRequest(payload, payloadLength);
        break;
    case SecurePacket::KEY_CONFIRM:
        ReceiveKeyConfirm(payload, payloadLength);
        break;
    case SecurePacket::CONNECTION_CONFIRMED:
        ReceiveConnectionConfirmed();
        break;
    case SecurePacket::CONTENT:
        // DecodeBuffer reads a key byte before it tests for the wrap, so it needs at least one.
        if (m_iKeyLength < 1)
            return;
        DecodeBuffer(packet, length);
        FlushDecryptedBuffer();
        break;
    default:
        break;
    }
}

void SecureSession::ReceiveConnectionRequest()
{
    ReportMessage(L"Secure session connection request was recieved");
    // The pair is kept in the session so that the key confirm is decrypted with the private half
    // belonging to the public half sent here.
    m_rkpKeyPair = RSA_Singletone::GetInstance().GetKeyPair();
    m_iExpectedContentType = SecurePacket::KEY_CONFIRM;
    MakeKeyRequestPacket();
    FlushEncryptedBuffer(true);
}

void SecureSession::ReceiveKeyRequest(const unsigned char* payload, unsigned int length)
{
    std::string text = PayloadText(payload, length);
    std::size_t blank = text.find(' ');
    RSAKey key;
    // The payload is modulus, blank, exponent: "3233 17" splits at index 4. The size limits are
    // tested before any power is computed with the key, and a refused request leaves the expected
    // type as it was.
    if (blank == std::string::npos || !ParseNumber(text, 0, blank, key.m_biModulus) ||
        !ParseNumber(text, blank + 1, text.size(), key.m_biExponent) || key.m_biModulus.IsNegative() ||
        key.m_biModulus.GetLength() > MAX_PEER_MODULUS_DIGITS || key.m_biExponent.IsNegative() ||
        key.m_biExponent.IsZero() || key.m_biExponent.GetLength() > key.m_biModulus.GetLength())
    {
        ReportError(L"Invalid key request");
        return;
    }
    GenerateXKeyCoeff();
    if (!MakeKeyConfirmPacket(key))
    {
        ReportError(L"Invalid key request");
        return;
    }
    m_iExpectedContentType = SecurePacket::CONNECTION_CONFIRMED;
    FlushEncryptedBuffer(true);
}

void SecureSession::ReceiveKeyConfirm(const unsigned char* payload, unsigned int length)
{
    // Each chunk costs one private-key power: a confirmation of many chunks is refused unread.
    std::string text = PayloadText(payload, length);
    std::size_t chunks = 0;
    for (char c : text)
        chunks += c == ' ';
    std::string plain;
    if (chunks > MAX_KEY_CONFIRM_CHUNKS || !RSA::TryDecrypt(text, m_rkpKeyPair.m_rkPrivateKey, plain))
    {
        ReportError(L"Invalid key confirmation");
        return;
    }
    std::size_t first = plain.find(' ');
    std::size_t second = first == std::string::npos ? std::string::npos : plain.find(' ', first + 1);
    if (second == std::string::npos)
    {
        ReportError(L"Invalid key confirmation");
        return;
    }
    // strtol gives 0 for text that does not start with a number, which the check for less than 1
    // then catches.
    long keyLength = std::strtol(plain.substr(0, first).c_str(), nullptr, 10);
    if (keyLength > MAX_KEY_LENGTH)
    {
        ReportError(L"Confirmation key overflow");
        return;
    }
    if (keyLength < 1)
    {
        ReportError(L"Confirmation key length invalid");
        return;
    }
    BigInt x0;
    BigInt n;
    // SetXKey stands last because it is the one call that changes the session; the digit limits
    // before it bound the cost of its squares.
    if (!ParseNumber(plain, first + 1, second, x0) || !ParseNumber(plain, second + 1, plain.size(), n) ||
        n <= BigIntOne || x0.GetLength() > MAX_KEY_STREAM_DIGITS || n.GetLength() > MAX_KEY_STREAM_DIGITS ||
        !SetXKey(static_cast<int>(keyLength), x0, n))
    {
        ReportError(L"Invalid key confirmation");
        return;
    }
    m_iExpectedContentType = SecurePacket::CONTENT;
    MakeContentPacket(SecurePacket::CONNECTION_CONFIRMED);
    FlushEncryptedBuffer(true);
    ReportMessage(L"Secure session encryption confirmed");
}

void SecureSession::ReceiveConnectionConfirmed()
{
    ReportMessage(L"Secure session connection confirmed");
    // The client installs its key only now, from the values it announced itself. If that fails,
    // the stored blocks stay and the state does not move on to content.
    if (!SetXKey(m_iXKeyLength, m_biXSeed, m_biXModulus))
    {
        ReportError(L"Invalid key confirmation");
        return;
    }
    m_iExpectedContentType = SecurePacket::CONTENT;
    for (int i = 0; i < m_iStoredPacketsCount; ++i)
    {
        CMemBlockPtr& block = m_vmbpStoredPackets[i];
        // StorePacket has already merged the trailing buffers, so none are passed. Each pass
        // overwrites the packet buffer, which works because the handler must take the bytes before
        // its call returns.
        EncodeBuffer(block.GetData(), block.GetSize(), nullptr);
        FlushEncryptedBuffer(true);
    }
    ClearStoredPackets();
}
