#pragma once

// What the parts of CStdSecureSession (StdSecureSession*.cpp) share. Nothing else includes
// this.

namespace mu
{
namespace stdsecuresession
{

constexpr int RECORD_HEADER_SIZE = 5;
constexpr int MAC_SIZE = 20;
constexpr int MAX_RECORD_PLAINTEXT = 16384;
constexpr int MAX_RECORD_LENGTH = 65535;
constexpr unsigned long WAIT_FOREVER = static_cast<unsigned long>(-1);

} // namespace stdsecuresession
} // namespace mu
