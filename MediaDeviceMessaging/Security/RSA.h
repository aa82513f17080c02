#pragma once

// RSA of the own secure session over decimal big integers, and the chunk text form in which a
// text travels encrypted: the decimal values of the encrypted chunks, each followed by one
// blank. Do not include libcrypto headers next to this one: they declare a type of the same
// name.
//
// Encrypt and Decrypt are for keys and texts the program made itself; misuse takes the fatal
// path. Keys and texts that come from a peer go through TryEncrypt and TryDecrypt, which
// answer false instead.

#include <string>

#include "Security/BigInt.h"
#include "Security/RSAKey.h"
#include "Security/RSAKeyPair.h"

class RSA
{
public:
    // e = 65537 and a modulus of `bits` bits (two primes of half the bits); the second
    // argument is not used.
    static RSAKeyPair GenerateKeyPair(unsigned long bits, unsigned long unused = 0);

    static std::string Encrypt(const std::string& text, const RSAKey& key);
    static std::string Decrypt(const std::string& text, const RSAKey& key);

    // Without the fatal path: false when the key is unusable (modulus of fewer than 8
    // digits or not positive, negative exponent), or, when decrypting, when a chunk is not a
    // plain decimal number in [0, modulus).
    static bool TryEncrypt(const std::string& text, const RSAKey& key, std::string& result);
    static bool TryDecrypt(const std::string& text, const RSAKey& key, std::string& result);

    // As Encrypt and Decrypt without the key check.
    static std::string encryptString(const std::string& text, const RSAKey& key);
    static std::string decryptString(const std::string& text, const RSAKey& key);
    // The decimal text of one encrypted chunk; the text of one decrypted chunk.
    static std::string encryptChunk(const std::string& chunk, const RSAKey& key);
    static std::string decryptChunk(const BigInt& chunk, const RSAKey& key);

    // "1", then three digits per byte (ones, tens, hundreds), the last byte first.
    static BigInt encode(const std::string& text);
    static std::string decode(const BigInt& value);

    // The modulus must have at least 8 digits.
    static void checkKeyLength(const RSAKey& key);

    static BigInt GCD(const BigInt& a, const BigInt& b);
    static void extendedEuclideanAlgorithm(const BigInt& a, const BigInt& b, BigInt& g, BigInt& x, BigInt& y);
    // The x with a*x = b (mod n); b must be a multiple of gcd(a, n).
    static BigInt solveModularLinearEquation(const BigInt& a, const BigInt& b, const BigInt& n);

private:
    enum EFailure
    {
        EF_NONE = 0,
        EF_KEY_LENGTH,
        EF_KEY_VALUE,
        EF_CHUNK_TEXT,
        EF_CHUNK_TOO_LARGE
    };

    static EFailure CheckKey(const RSAKey& key);
    static EFailure EncryptText(const std::string& text, const RSAKey& key, std::string& result);
    static EFailure DecryptText(const std::string& text, const RSAKey& key, std::string& result);
    static void Fail(EFailure failure);
};
