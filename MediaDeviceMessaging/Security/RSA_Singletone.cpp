/*
 * Hands out one process-wide key pair, either installed beforehand or generated on first use.
 * GetInstance builds a function-local static from TakeProcessKeyPair, which marks the start and
 * takes over the installed pair under the mutex, so InstallKeyPair is refused from then on.
 */
#include "Security/RSA_Singletone.h"

#include <memory>
#include <mutex>

#include "Runtime/StateReport.h"
#include "Security/RSA.h"

namespace
{
// Guards the two below: the pair installed before the first GetInstance, and whether that
// call has begun.
std::mutex g_mProcessPair;
std::unique_ptr<RSAKeyPair> g_pInstalledPair;
bool g_bInstanceStarted = false;
} // namespace

RSA_Singletone::RSA_Singletone(unsigned long bits) : m_rkpKeyPair(RSA::GenerateKeyPair(bits, 0)) {}

bool RSA_Singletone::InstallKeyPair(const RSAKeyPair& pair)
{
    std::lock_guard<std::mutex> guard(g_mProcessPair);
    if (g_bInstanceStarted)
        return false;
    g_pInstalledPair.reset(new RSAKeyPair(pair));
    return true;
}

RSAKeyPair RSA_Singletone::TakeProcessKeyPair()
{
    std::unique_ptr<RSAKeyPair> installed;
    {
        std::lock_guard<std::mutex> guard(g_mProcessPair);
        g_bInstanceStarted = true;
        installed.swap(g_pInstalledPair);
    }
    // Generation runs after the lock is released, so a concurrent InstallKeyPair gets its false at
    // once.
    return installed ? *installed : RSA::GenerateKeyPair(DEFAULT_KEY_BITS, 0);
}

const RSA_Singletone& RSA_Singletone::GetInstance()
{
    CFunctionSwitch fs("RS::GI");
    static const RSA_Singletone s_rsInstance(TakeProcessKeyPair());
    return s_rsInstance;
}
