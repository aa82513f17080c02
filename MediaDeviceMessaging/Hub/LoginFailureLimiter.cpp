#include "Hub/LoginFailureLimiter.h"
#include "Runtime/MutexProtection.h"

namespace
{
const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;
} // namespace

CLoginFailureLimiter::CLoginFailureLimiter() {}
bool CLoginFailureLimiter::IsBlocked(const std::string&, const std::wstring&, unsigned long long) { return false; }
bool CLoginFailureLimiter::RecordFailure(const std::string&, const std::wstring&, unsigned long long) { return false; }
void CLoginFailureLimiter::RecordSuccess(const std::string&, const std::wstring&) {}
int CLoginFailureLimiter::GetNumEntries()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    return static_cast<int>(m_mEntries.size());
}
