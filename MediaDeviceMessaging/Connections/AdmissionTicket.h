#pragma once

// One admitted connection's share of the admission counts (CConnectionAdmission): its place
// among its address's connections while it lives, and among the unidentified connections
// until MarkIdentified. The destructor gives back what it still holds.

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

private:
    std::shared_ptr<CConnectionAdmission::SCounts> m_spCounts;
    std::string m_sAddress;
    std::atomic<bool> m_bIdentified;
};
