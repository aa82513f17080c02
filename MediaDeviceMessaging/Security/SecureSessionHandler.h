#pragma once

class IDataTransportHandler;

// The owner's side of an own secure session: where its packets go, where decoded payloads
// go, and its reports.
class ISecureSessionHandler
{
public:
    // Writes one built packet. The bytes must be taken (sent or copied) before the call
    // returns. handler is the session, to be told when the bytes have left; handshake is true
    // for handshake packets and for data stored during the handshake. Returns the bytes
    // taken: length when the packet was taken whole (the completion then follows), anything
    // else when it was not (no completion follows).
    virtual int WriteEncryptedBuffer(const void* data, unsigned int length, IDataTransportHandler* handler,
                                     bool handshake) = 0;
    // The decoded payload of one content packet (length 0 after a checksum failure).
    virtual void WriteDecryptedBuffer(const void* data, unsigned int length) = 0;
    virtual void SecureSessionReportMessage(const wchar_t* text) = 0;
    // After this the owner treats the connection as broken.
    virtual void SecureSessionReportError(const wchar_t* text) = 0;

protected:
    ~ISecureSessionHandler() = default;
};
