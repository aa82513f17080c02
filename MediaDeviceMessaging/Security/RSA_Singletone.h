#pragma once

#include "Security/RSAKeyPair.h"

// The one RSA key pair of the process, used by every own secure session in the server role.
// Made at the first GetInstance call (which may take a moment) and kept until the process
// ends; concurrent first calls wait for the one pair.
class RSA_Singletone
{
public:
    static const unsigned long DEFAULT_KEY_BITS = 1024;

    static const RSA_Singletone& GetInstance();

    // A pair of its own with a modulus of that many bits.
    explicit RSA_Singletone(unsigned long bits);

    const RSAKeyPair& GetKeyPair() const { return m_rkpKeyPair; }

private:
    RSAKeyPair m_rkpKeyPair;
};
