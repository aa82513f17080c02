#pragma once

// Reading of DER (the distinguished encoding of ASN.1) as used by X.509 certificates and
// PKCS key files: single-byte tags, definite lengths of up to four bytes. Every read is
// bounds-checked against the bytes it was given.

#include <cstddef>
#include <cstdint>

namespace mu
{

enum EDERTag : std::uint8_t
{
    DER_BOOLEAN = 0x01,
    DER_INTEGER = 0x02,
    DER_BIT_STRING = 0x03,
    DER_OCTET_STRING = 0x04,
    DER_NULL = 0x05,
    DER_OID = 0x06,
    DER_UTF8_STRING = 0x0C,
    DER_PRINTABLE_STRING = 0x13,
    DER_IA5_STRING = 0x16,
    DER_UTC_TIME = 0x17,
    DER_GENERALIZED_TIME = 0x18,
    DER_SEQUENCE = 0x30,
    DER_SET = 0x31,
    DER_CONTEXT_0 = 0xA0,  // [0] constructed
    DER_CONTEXT_3 = 0xA3   // [3] constructed
};

// One element: its tag, its contents and its whole encoding (tag and length included).
struct SDERElement
{
    std::uint8_t m_ucTag = 0;
    const std::uint8_t* m_pucContents = nullptr;
    size_t m_uContentsLength = 0;
    const std::uint8_t* m_pucEncoding = nullptr;
    size_t m_uEncodingLength = 0;
};

// Walks the elements of one level, front to back.
class CDERReader
{
public:
    CDERReader(const std::uint8_t* data, size_t length) : m_pucData(data), m_uLength(length), m_uPosition(0) {}
    explicit CDERReader(const SDERElement& constructed)
        : CDERReader(constructed.m_pucContents, constructed.m_uContentsLength)
    {
    }

    bool AtEnd() const { return m_uPosition >= m_uLength; }
    // The next element; false (position unchanged) when the bytes do not hold a whole one.
    bool Next(SDERElement& element);
    // The next element when it has the tag; false otherwise (position unchanged).
    bool Expect(std::uint8_t tag, SDERElement& element);
    // Takes the next element when it has the tag; true when taken.
    bool Optional(std::uint8_t tag, SDERElement& element);

private:
    const std::uint8_t* m_pucData;
    size_t m_uLength;
    size_t m_uPosition;
};

} // namespace mu
