#include "Connections/ConnectionAdmission.h"

#include <algorithm>

#include "Connections/AdmissionTicket.h"

CConnectionAdmission::CConnectionAdmission()
    : m_spCounts(std::make_shared<SCounts>()),
      m_iMaxPerAddress(DEFAULT_MAX_PER_ADDRESS),
      m_iMaxUnidentified(DEFAULT_MAX_UNIDENTIFIED)
{
}

void CConnectionAdmission::SetLimits(int perAddress, int unidentified)
{
    m_iMaxPerAddress = std::max(perAddress, 0);
    m_iMaxUnidentified = std::max(unidentified, 0);
}

CConnectionAdmission::EVerdict CConnectionAdmission::Admit(const std::string& address,
                                                           std::shared_ptr<CAdmissionTicket>& ticket)
{
    ticket.reset();
    int perAddress = m_iMaxPerAddress.load();
    int unidentified = m_iMaxUnidentified.load();
    {
        std::lock_guard<std::mutex> lock(m_spCounts->m_mtx);
        auto found = m_spCounts->m_mapPerAddress.find(address);
        int held = found == m_spCounts->m_mapPerAddress.end() ? 0 : found->second;
        if (perAddress > 0 && held >= perAddress)
            return AV_ADDRESS_FULL;
        if (unidentified > 0 && m_spCounts->m_iUnidentified >= unidentified)
            return AV_UNIDENTIFIED_FULL;
        ++m_spCounts->m_mapPerAddress[address];
        ++m_spCounts->m_iUnidentified;
    }
    ticket = std::make_shared<CAdmissionTicket>(m_spCounts, address);
    return AV_ADMITTED;
}

int CConnectionAdmission::GetAddressCount(const std::string& address) const
{
    std::lock_guard<std::mutex> lock(m_spCounts->m_mtx);
    auto found = m_spCounts->m_mapPerAddress.find(address);
    return found == m_spCounts->m_mapPerAddress.end() ? 0 : found->second;
}

int CConnectionAdmission::GetUnidentifiedCount() const
{
    std::lock_guard<std::mutex> lock(m_spCounts->m_mtx);
    return m_spCounts->m_iUnidentified;
}

int CConnectionAdmission::GetNumAddresses() const
{
    std::lock_guard<std::mutex> lock(m_spCounts->m_mtx);
    return static_cast<int>(m_spCounts->m_mapPerAddress.size());
}
