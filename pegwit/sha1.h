#pragma once

// SHA-1 (RFC 3174). SHA1Result leaves the digest in Intermediate_Hash (H0-H4) instead of
// copying it out: it returns 0 when the context is corrupted, else pads the message once,
// marks the context computed and returns 1. Input after the digest was computed, or beyond
// 2^64 - 1 bits, marks the context corrupted.

#include <cstdint>

#define SHA1HashSize 20

struct SHA1Context
{
    std::uint32_t Intermediate_Hash[SHA1HashSize / 4];
    std::uint32_t Length_Low;    // message length in bits
    std::uint32_t Length_High;
    int Message_Block_Index;     // index into Message_Block
    std::uint8_t Message_Block[64];
    int Computed;
    int Corrupted;
};

void SHA1Reset(SHA1Context* context);
void SHA1Input(SHA1Context* context, const std::uint8_t* message, unsigned int length);
int SHA1Result(SHA1Context* context);
void SHA1PadMessage(SHA1Context* context);
void SHA1ProcessMessageBlock(SHA1Context* context);
// The digest as 20 bytes (H0 first, each word big-endian); call after SHA1Result.
void SHA1GetDigest(const SHA1Context* context, std::uint8_t digest[SHA1HashSize]);
