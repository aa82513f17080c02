#pragma once

// One admitted connection's share of the admission counts (CConnectionAdmission): its place
// among its address's connections while it lives, and among the unidentified connections
// until MarkIdentified, or until a newcomer takes that place (the ticket is then ended and its
// connection is to end). The destructor gives back what it still holds.

#include <atomic>
#include <memory>
#include <string>

#include "Connections/ConnectionAdmission.h"

class CAdmissionTicket
{
public:
    CAdmissionTicket(const std::shared_ptr<CConnectionAdmission::SCounts>& counts, const std::string& address);
    ~CAdmissionTicket();

    CAdmissionTicket(const CAdmissionTicket&) = delete;
    CAdmissionTicket& operator=(const CAdmissionTicket&) = delete;

    // The peer identified itself: it no longer counts as unidentified. Once only.
    void MarkIdentified();
    bool IsIdentified() const { return m_bIdentified.load(); }
    // A newcomer took this unidentified connection's place: the connection is to end.
    bool IsEnded() const { return m_bEnded.load(); }

private:
    friend struct CConnectionAdmission::SCounts;
    friend class CConnectionAdmission;

    std::shared_ptr<CConnectionAdmission::SCounts> m_spCounts;
    std::string m_sAddress;
    std::atomic<bool> m_bIdentified;
    std::atomic<bool> m_bEnded;
    // Among its address's unidentified connections (SCounts::m_mtx).
    bool m_bUnidentified = false;
    unsigned long long m_ullAdmitted = 0;
    CAdmissionTicket* m_pOlder = nullptr;
    CAdmissionTicket* m_pNewer = nullptr;
};
