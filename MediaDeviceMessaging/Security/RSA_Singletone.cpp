#include "Security/RSA_Singletone.h"

#include "Runtime/StateReport.h"
#include "Security/RSA.h"

RSA_Singletone::RSA_Singletone(unsigned long bits) : m_rkpKeyPair(RSA::GenerateKeyPair(bits, 0)) {}

const RSA_Singletone& RSA_Singletone::GetInstance()
{
    CFunctionSwitch fs("RS::GI");
    static const RSA_Singletone s_rsInstance(DEFAULT_KEY_BITS);
    return s_rsInstance;
}
