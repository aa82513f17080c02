#pragma once

#include "Security/BigInt.h"

// One RSA key: the modulus and the exponent (public e or private d).
class RSAKey
{
public:
    RSAKey() {}
    RSAKey(const BigInt& modulus, const BigInt& exponent) : m_biModulus(modulus), m_biExponent(exponent) {}

    BigInt m_biModulus;
    BigInt m_biExponent;
};
