#include "Connections/AdmissionTicket.h"

CAdmissionTicket::CAdmissionTicket(const std::shared_ptr<CConnectionAdmission::SCounts>& counts,
                                   const std::string& address)
    : m_spCounts(counts), m_sAddress(address), m_bIdentified(false)
{
}

CAdmissionTicket::~CAdmissionTicket()
{
    std::lock_guard<std::mutex> lock(m_spCounts->m_mtx);
    if (!m_bIdentified.load())
        --m_spCounts->m_iUnidentified;
    auto found = m_spCounts->m_mapPerAddress.find(m_sAddress);
    if (found != m_spCounts->m_mapPerAddress.end() && --found->second <= 0)
        m_spCounts->m_mapPerAddress.erase(found);
}

void CAdmissionTicket::MarkIdentified()
{
    std::lock_guard<std::mutex> lock(m_spCounts->m_mtx);
    if (!m_bIdentified.exchange(true))
        --m_spCounts->m_iUnidentified;
}
