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

    // For tests and tools only: the first GetInstance takes this pair (copied) instead of
    // making one of DEFAULT_KEY_BITS, e.g. a smaller pair that costs each session less. The
    // pair must be a working one, as RSA::GenerateKeyPair makes. False, nothing changed, once
    // GetInstance has been called (or is making the pair); a later call before that replaces
    // the pair given before. The server never calls it.
    static bool InstallKeyPair(const RSAKeyPair& pair);

    // A pair of its own with a modulus of that many bits.
    explicit RSA_Singletone(unsigned long bits);

    const RSAKeyPair& GetKeyPair() const { return m_rkpKeyPair; }

private:
    explicit RSA_Singletone(const RSAKeyPair& pair) : m_rkpKeyPair(pair) {}

    // The pair the instance is made of: the installed one, else a new one.
    static RSAKeyPair TakeProcessKeyPair();

    RSAKeyPair m_rkpKeyPair;
};
