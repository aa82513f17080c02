#pragma once

// DER helpers beyond the reader: object identifiers and times, writing of elements, and the
// PEM and base64 text forms of DER blocks.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Security/DERReader.h"

namespace mu
{

// An OBJECT IDENTIFIER's contents compared with its dotted text, e.g. "1.2.840.113549.1.1.1".
bool DEROIDEquals(const SDERElement& oid, const char* dotted);
// UTCTime or GeneralizedTime (with seconds and "Z") as seconds since 1970; false otherwise.
bool DERTimeToUnix(const SDERElement& time, long long& seconds);

// Writing: each appends one element to out.
void DERAppend(std::vector<std::uint8_t>& out, std::uint8_t tag, const std::uint8_t* contents, size_t length);
void DERAppend(std::vector<std::uint8_t>& out, std::uint8_t tag, const std::vector<std::uint8_t>& contents);
// An unsigned big-endian magnitude as an INTEGER (a leading zero added when needed).
void DERAppendUnsigned(std::vector<std::uint8_t>& out, const std::uint8_t* magnitude, size_t length);
void DERAppendOID(std::vector<std::uint8_t>& out, const char* dotted);
// Seconds since 1970 as UTCTime (years 1950-2049) or GeneralizedTime (later).
void DERAppendTime(std::vector<std::uint8_t>& out, long long seconds);

// PEM armour: the DER blocks with the given label ("CERTIFICATE", ...), in file order.
std::vector<std::vector<std::uint8_t>> PEMDecodeAll(const std::string& text, const char* label);
std::string PEMEncode(const std::vector<std::uint8_t>& der, const char* label);
// Plain base64 (line breaks and blanks ignored); false on a character outside the alphabet.
bool Base64Decode(const std::string& text, std::vector<std::uint8_t>& out);
std::string Base64Encode(const std::uint8_t* data, size_t length);

} // namespace mu
