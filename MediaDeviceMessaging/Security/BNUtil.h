#pragma once

// The few big-number operations done by libcrypto: numbers cross as decimal text. Every call
// makes its own libcrypto objects, so any thread may call at any time.

#include "Security/BigInt.h"

class bnutil
{
public:
    // A probable prime of exactly `bits` bits (the top two bits set, so that the product of
    // two such primes has the sum of their bits). Candidates come from the secure random
    // generator. Needs bits >= 2; a failure takes the fatal path.
    static BigInt GeneratePrime(unsigned int bits);

    // base^exponent mod modulus. For values the program made itself: a failure (modulus not
    // positive, negative exponent, no memory) takes the fatal path.
    static BigInt ExpMod(BigInt base, BigInt exponent, BigInt modulus);
    // x^2 mod modulus, the same way.
    static BigInt SquareMod(BigInt& x, BigInt& modulus);

    // The same two for values that come from a peer: false, result unchanged, instead of
    // the fatal path.
    static bool TryExpMod(const BigInt& base, const BigInt& exponent, const BigInt& modulus, BigInt& result);
    static bool TrySquareMod(const BigInt& x, const BigInt& modulus, BigInt& result);
    // Squares x modulo modulus count times over, in one libcrypto context; residues[i] is the
    // (i + 1)-th square modulo divisor. False, residues partly written, when the modulus is not
    // positive, divisor is 0 or a step fails.
    static bool TrySquareModResidues(const BigInt& x, const BigInt& modulus, int count, unsigned int divisor,
                                     unsigned int* residues);
};
