/*
 * Each change to the shared counts happens under their mutex; a ticket keeps them alive, and its
 * destructor gives back whatever MarkIdentified or a newcomer has not already taken.
 */
#include "Connections/AdmissionTicket.h"

CAdmissionTicket::CAdmissionTicket(const std::shared_ptr<CConnectionAdmission::SCounts>& counts,
                                   const std::string& address)
    : m_spCounts(counts), m_sAddress(address), m_bIdentified(false), m_bEnded(false)
{
}

CAdmissionTicket::~CAdmissionTicket()
{
    std::lock_guard<std::mutex> lock(m_spCounts->m_mtx);
    m_spCounts->LeaveAddress(*this);
}

void CAdmissionTicket::MarkIdentified()
{
    std::lock_guard<std::mutex> lock(m_spCounts->m_mtx);
    m_bIdentified = true;
    m_spCounts->LeaveUnidentified(*this);
}
