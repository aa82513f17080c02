/*
 * Supplies random numbers at two levels. The mu functions read the kernel's generator, by
 * getrandom or else through /dev/urandom, and CRandomizer draws its numbers from them.
 * SetSerialNonRandomizer stores the counting source in an atomic pointer of the one CRandomizer,
 * and from then on GetInterface hands out that source; code that calls Get or the mu functions is
 * not redirected.
 */
#include "Runtime/Randomizer.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include "Runtime/LoggerInterfaces.h"
#include "Runtime/Clocks.h"

namespace
{

// 2002-01-01 00:00:00 UTC.
const int kSerialTime = 1009843200;

// The fallback for kernels without getrandom.
bool ReadUrandom(unsigned char* buffer, size_t length)
{
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < length)
    {
        // A read may deliver fewer bytes than asked, so the loop goes on from where it stopped.
        ssize_t got = read(fd, buffer + done, length - done);
        if (got < 0 && errno == EINTR)
            continue;
        // An error or the end of the file ends the loop, and the count compared below turns that
        // into a failure.
        if (got <= 0)
            break;
        done += static_cast<size_t>(got);
    }
    close(fd);
    return done == length;
}

}  // namespace

namespace mu
{

bool GetSecureRandomBytes(void* buffer, size_t length)
{
    // Tested before the pointer, so an empty request succeeds even with a null buffer.
    if (length == 0)
        return true;
    if (buffer == nullptr)
        return false;
    unsigned char* bytes = static_cast<unsigned char*>(buffer);
    size_t done = 0;
    while (done < length)
    {
        // With flags 0 the call waits until the kernel's generator has been seeded. A signal can
        // cut a long request short.
        ssize_t got = getrandom(bytes + done, length - done, 0);
        if (got > 0)
        {
            done += static_cast<size_t>(got);
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        // The kernel lacks the call; only the bytes still missing are read from the device.
        if (got < 0 && errno == ENOSYS)
            return ReadUrandom(bytes + done, length - done);
        // A result of 0 sets no errno, so EIO is reported for it.
        int error = got < 0 ? errno : EIO;
        LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_ERROR, "Failed to read secure random bytes: error %d = %s",
                        error, strerror(error));
        return false;
    }
    return true;
}

void GetSecretBytes(void* buffer, size_t length)
{
    if (!GetSecureRandomBytes(buffer, length))
    {
        std::fprintf(stderr, "The secure random generator cannot be read.\n");
        std::abort();
    }
}

std::uint32_t GetSecureRandomNumber()
{
    std::uint32_t value = 0;
    GetSecretBytes(&value, sizeof(value));
    return value;
}

} // namespace mu

// ---- CSerialNonRandomizer ----

CSerialNonRandomizer* CSerialNonRandomizer::Get()
{
    static CSerialNonRandomizer s_snrInstance;
    return &s_snrInstance;
}

int CSerialNonRandomizer::GetRandomNumber()
{
    // The atomic increment gives concurrent callers different numbers, starting with 1.
    return ++m_iCounter;
}

int CSerialNonRandomizer::GetTimeBasedRandomNumber()
{
    return kSerialTime;
}

int CSerialNonRandomizer::GetRandomFromRandom(int /*value*/)
{
    return 1;
}

// ---- CRandomizer ----

CRandomizer* CRandomizer::Get()
{
    static CRandomizer s_rInstance;
    return &s_rInstance;
}

IRandomizer* CRandomizer::GetInterface()
{
    CRandomizer* randomizer = Get();
    CSerialNonRandomizer* serial = randomizer->m_psnrSerialNonRandomizer.load();
    if (serial != nullptr)
        return serial;
    return randomizer;
}

void CRandomizer::SetSerialNonRandomizer()
{
    Get()->m_psnrSerialNonRandomizer.store(CSerialNonRandomizer::Get());
}

int CRandomizer::GetRandomNumber()
{
    // Clearing the top bit keeps the int from being negative: 0x80000001 becomes 1.
    return static_cast<int>(mu::GetSecureRandomNumber() & 0x7FFFFFFFu);
}

int CRandomizer::GetTimeBasedRandomNumber()
{
    return static_cast<int>(mu::GetCurrentTimestampInteger());
}

int CRandomizer::GetRandomFromRandom(int value)
{
    return value;
}
