/*
 * Splits a byte range into DER elements without copying: Next parses one header and hands out
 * pointers into the caller's buffer, which must outlive the elements. Expect and Optional are
 * built on it and step back when the tag differs.
 */
#include "Security/DERReader.h"

namespace mu
{

bool CDERReader::Next(SDERElement& element)
{
    size_t p = m_uPosition;
    if (p + 2 > m_uLength)
        return false;
    const std::uint8_t tag = m_pucData[p++];
    if ((tag & 0x1F) == 0x1F)
        return false;  // multi-byte tags do not occur in what is read here
    size_t length = m_pucData[p++];
    if (length & 0x80)
    {
        // The low seven bits count the length bytes that follow: 82 01 2C means 300.
        const size_t count = length & 0x7F;
        if (count == 0 || count > 4 || p + count > m_uLength)
            return false;  // indefinite or absurd lengths
        length = 0;
        for (size_t i = 0; i < count; ++i)
            length = (length << 8) | m_pucData[p++];
    }
    // Comparing with the bytes left avoids the overflow that p + length could cause.
    if (length > m_uLength - p)
        return false;
    element.m_ucTag = tag;
    element.m_pucContents = m_pucData + p;
    element.m_uContentsLength = length;
    element.m_pucEncoding = m_pucData + m_uPosition;
    element.m_uEncodingLength = p + length - m_uPosition;
    m_uPosition = p + length;
    return true;
}

bool CDERReader::Expect(std::uint8_t tag, SDERElement& element)
{
    // Next moves past an element with the wrong tag too, so the position has to be put back.
    const size_t saved = m_uPosition;
    SDERElement e;
    if (!Next(e) || e.m_ucTag != tag)
    {
        m_uPosition = saved;
        return false;
    }
    element = e;
    return true;
}

bool CDERReader::Optional(std::uint8_t tag, SDERElement& element)
{
    return Expect(tag, element);
}

} // namespace mu
