#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// Numbers for choices that need not be secret. Never use these for anything a peer must
// not predict: see mu::GetSecureRandomBytes below.
class IRandomizer
{
public:
    virtual int GetRandomNumber() = 0;
    virtual int GetTimeBasedRandomNumber() = 0;
    virtual int GetRandomFromRandom(int value) = 0;

protected:
    ~IRandomizer() = default;
};

// The serial source that "-norand" switches on, so that runs can be repeated: 1, 2, 3 ...;
// a fixed time (2002-01-01 00:00:00 UTC); GetRandomFromRandom always 1.
class CSerialNonRandomizer : public IRandomizer
{
public:
    CSerialNonRandomizer() : m_iCounter(0) {}

    // The process-wide instance, created on first use.
    static CSerialNonRandomizer* Get();

    int GetRandomNumber() override;
    int GetTimeBasedRandomNumber() override;
    int GetRandomFromRandom(int value) override;

private:
    std::atomic<int> m_iCounter;
};

// The process random source. Its own GetRandomNumber draws from the operating system's
// secure generator (0 .. 0x7FFFFFFF), so callers that use the instance from Get directly
// are never affected by "-norand". GetTimeBasedRandomNumber is the Unix time in seconds;
// GetRandomFromRandom returns its argument.
class CRandomizer : public IRandomizer
{
public:
    CRandomizer() : m_psnrSerialNonRandomizer(nullptr) {}

    // The process-wide instance, created on first use.
    static CRandomizer* Get();
    // The source in force: the serial source after SetSerialNonRandomizer, else the
    // randomizer itself. For values that may repeat from run to run only.
    static IRandomizer* GetInterface();
    // Makes the serial source the source in force for the rest of the process; called by
    // the program entry before other threads start.
    static void SetSerialNonRandomizer();

    int GetRandomNumber() override;
    int GetTimeBasedRandomNumber() override;
    int GetRandomFromRandom(int value) override;

private:
    std::atomic<CSerialNonRandomizer*> m_psnrSerialNonRandomizer;
};

namespace mu
{

// THE source of secrets. Every value a peer must not be able to predict - session cookies,
// tokens and identifiers handed to peers, key material of the TLS and the own secure
// session, protocol randoms, padding - comes from here and from nothing else (never rand,
// never an IRandomizer). Fills length bytes from the operating system's secure generator
// (getrandom); "-norand" does not affect it. False, with the buffer's contents unusable,
// only when the generator cannot be read at all.
bool GetSecureRandomBytes(void* buffer, size_t length);

// A secret 32-bit value from GetSecureRandomBytes. A process that cannot read the secure
// generator must not go on handing out predictable values: it aborts.
std::uint32_t GetSecureRandomNumber();

// Secret key material of length bytes from GetSecureRandomBytes; aborts as above.
void GetSecretBytes(void* buffer, size_t length);

} // namespace mu
