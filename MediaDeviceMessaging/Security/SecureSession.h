#pragma once

// The product's own secure session over one byte-stream connection. In a short handshake the
// server sends the public half of the process RSA key pair, the client answers with the
// parameters of a key stream encrypted under it, and from then on the payload of every
// content packet is XORed with that key stream.
//
// This is obfuscation, not protection: the key stream is short and weak and the peer is not
// authenticated. The product's applications speak it, so it stays; nothing may rely on it to
// protect credentials or any other secret.
//
// The session only builds and interprets packets; its owner reads and writes the connection
// and calls SendSecurePacket, ReceiveSecurePacket and Reset under one lock of its own (both
// build packets in the one packet buffer). Created as AutoDeleteThreadObjectImpl<SecureSession>;
// each flushed packet holds a reference until its completion.

#include <cstdint>
#include <string>

#include "Runtime/LoggerInterfaces.h"
#include "Runtime/DataTransportHandler.h"
#include "Network/TrailingBuffersProvider.h"
#include "Runtime/MemBlockPtr.h"
#include "Runtime/Sticky.h"
#include "Security/BigInt.h"
#include "Security/RSAKey.h"
#include "Security/RSAKeyPair.h"
#include "Security/SecurePacket.h"
#include "Security/SecureSessionHandler.h"

class SecureSession : public virtual ISticky, public IDataTransportHandler
{
public:
    enum
    {
        BUFFER_SIZE = 131072,
        MAX_RECEIVED_PACKET = BUFFER_SIZE + SecurePacket::OVERHEAD,
        MAX_KEY_LENGTH = 1024,
        MAX_STORED_PACKETS = 10,
        // Peer values beyond these are refused: they only cost time. A key confirm holds
        // at most 4 + 309 + 309 digits and two blanks, a few chunks under the process key.
        MAX_KEY_STREAM_DIGITS = 309,
        MAX_PEER_MODULUS_DIGITS = 1234,
        MAX_KEY_CONFIRM_CHUNKS = 8
    };

    // Results of SendSecurePacket.
    enum ESendResult
    {
        SSR_REFUSED = -1,   // refused with an error report
        SSR_NO_ROOM = 0,    // handshake not finished and the stored packets are full: try later
        SSR_ACCEPTED = 1    // sent as a content packet, or stored until the handshake ends
    };

    SecureSession();
    virtual ~SecureSession();

    SecureSession(const SecureSession&) = delete;
    SecureSession& operator=(const SecureSession&) = delete;

    // Not owned; the owner clears it before it lets the session go.
    void SetHandler(ISecureSessionHandler* handler) { m_psshHandler = handler; }
    // Not owned; may be null.
    void SetLogger(IXMLLogger* logger) { m_pxlLogger = logger; }

    // One block of application data (the trailing buffers, when given, follow it).
    ESendResult SendSecurePacket(const void* data, unsigned int length, ITrailingBuffersProvider* trailing);
    // One complete packet as read from the connection.
    void ReceiveSecurePacket(const void* packet, unsigned int length);
    // Back to the state before the handshake; the key pair, x0 and n stay.
    void Reset();

    // IDataTransportHandler: releases the reference the flushed packet held.
    bool HandleTransportDone(const void* data, int length, int result) override;

    // The key stream as text: each byte in decimal followed by one blank.
    std::string GetXKeyString() const;
    // Installs the bytes of the text (at most 1024) as the key stream; an empty text does
    // nothing.
    void SetXKey(const std::string& key);

    int GetExpectedContentType() const { return m_iExpectedContentType; }
    int GetStoredPacketsCount() const { return m_iStoredPacketsCount; }
    int GetKeyLength() const { return m_iKeyLength; }
    int GetSendPosition() const { return m_iSendPosition; }
    int GetReceivePosition() const { return m_iReceivePosition; }

protected:
    // An empty packet of the type in the packet buffer; returns its length, 17.
    unsigned int MakeContentPacket(SecurePacket::PacketContentType type);
    // The key request carrying the public key of the pair.
    void MakeKeyRequestPacket();
    // The key confirm under the peer's public key; false when the key is unusable.
    bool MakeKeyConfirmPacket(const RSAKey& key);
    // x0, n and the key length this side announces.
    void GenerateXKeyCoeff();
    // The key stream from its length, x0 and n; false, nothing changed, for a length outside
    // 1 .. 1024, an n below 2 or a failed computation.
    bool SetXKey(int length, const BigInt& x0, const BigInt& n);
    void EncodeBuffer(const void* data, unsigned int length, ITrailingBuffersProvider* trailing);
    void DecodeBuffer(const void* packet, unsigned int length);
    void FlushEncryptedBuffer(bool handshake);
    void FlushDecryptedBuffer();
    // Copies the data into a new stored block; false when there is no room or no memory.
    bool StorePacket(const void* data, unsigned int length, ITrailingBuffersProvider* trailing);
    void ClearStoredPackets();

private:
    void ReceiveConnectionRequest();
    void ReceiveKeyRequest(const unsigned char* payload, unsigned int length);
    void ReceiveKeyConfirm(const unsigned char* payload, unsigned int length);
    void ReceiveConnectionConfirmed();
    void SendConnectionRequest();
    void ReportMessage(const wchar_t* text);
    void ReportError(const wchar_t* text);
    bool IsTraceLogged() const;

    BigInt m_biXSeed;
    BigInt m_biXModulus;
    CMemBlockPtr m_mbpKey;
    int m_iKeyLength;
    int m_iSendPosition;
    int m_iReceivePosition;
    RSAKeyPair m_rkpKeyPair;
    int m_iExpectedContentType;
    ISecureSessionHandler* m_psshHandler;
    IXMLLogger* m_pxlLogger;
    std::uint8_t m_ucPacketCounter;
    CMemBlockPtr m_mbpPacket;
    SecurePacket m_spPacket;
    unsigned int m_uiFlushLength;
    CMemBlockPtr m_mbpDecoded;
    unsigned int m_uiDecodedLength;
    CMemBlockPtr m_vmbpStoredPackets[MAX_STORED_PACKETS];
    int m_iStoredPacketsCount;
    // The values announced in a key confirm: drawn once per session from the secure generator.
    int m_iXKeyLength;
    std::uint32_t m_uiXSeedDraw;
    std::uint32_t m_uiXModulusDraw;
};
