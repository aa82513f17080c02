#pragma once

#include "Security/RSAKey.h"

// A key pair of the own secure session: private {n, d} and public {n, e}; both hold n.
class RSAKeyPair
{
public:
    RSAKeyPair() {}
    RSAKeyPair(const RSAKey& privateKey, const RSAKey& publicKey)
        : m_rkPrivateKey(privateKey), m_rkPublicKey(publicKey)
    {
    }

    RSAKey m_rkPrivateKey;
    RSAKey m_rkPublicKey;
};
