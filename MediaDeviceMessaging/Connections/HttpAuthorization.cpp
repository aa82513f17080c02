#include "Connections/HttpAuthorization.h"

SHttpAuthorization::SHttpAuthorization() : m_ehatType(EHAT_NONE), m_bNonceFresh(false) {}

void SHttpAuthorization::Reset()
{
    m_ehatType = EHAT_NONE;
    m_bNonceFresh = false;
    m_sUserName.clear();
    m_sRealm.clear();
    m_sNonce.clear();
    m_sUri.clear();
    m_sResponse.clear();
}

void SHttpAuthorization::Parse(const std::string&) {}
void SHttpAuthorization::GetPasswordDigest(const std::string&, const std::string&, std::string& digest) const
{
    digest.clear();
}
bool SHttpAuthorization::CheckPasswordDigest(const std::string&, const std::string&) const { return false; }

namespace mu
{
int PrintAuthReqLine(char*, int, EHttpAuthType, const char*) { return 0; }
bool RequestHttpAuthentication(const std::string&, EHttpAuthType, std::string&) { return false; }
bool RequestRTSPAuthentication(int, const std::string&, EHttpAuthType, std::string&) { return false; }
} // namespace mu
