#include "Hub/GuestBatchLease.h"

#include <vector>

#include "Data/XMLLogMessage.h"
#include "Network/DatagramBatch.h"
#include "Runtime/LoggerSeverity.h"

namespace
{

// Thousands of players take more than one core of sending: the thread's own batch keeps
// helpers for it.
const int SENDING_THREADS = 4;
// Bodies kept for reuse once sent.
const size_t MAX_KEPT_BODIES = 64;

} // namespace

struct CGuestBatchLease::SBatch
{
    explicit SBatch(int threads) : m_Batch(nullptr, true) { m_Batch.SetSendingThreads(threads); }

    std::string& NewBodies()
    {
        if (m_uiBodiesUsed == m_vBodies.size())
            m_vBodies.emplace_back(new std::string());
        std::string& bodies = *m_vBodies[m_uiBodiesUsed++];
        bodies.clear();
        return bodies;
    }

    // Sends what the batch holds; the bodies are free again.
    void Send(int device, IXMLLogger* logger)
    {
        if (m_Batch.GetCount() > 0)
            m_Batch.Flush();
        m_uiBodiesUsed = 0;
        if (m_vBodies.size() > MAX_KEPT_BODIES)
            m_vBodies.resize(MAX_KEPT_BODIES);
        long long refused = m_Batch.GetFailures() - m_llReported;
        m_llReported = m_Batch.GetFailures();
        if (refused > 0 && LoggerWants(logger, IBaseLogger::SEV_WARNING))
        {
            CXMLLogMessage record(L"RTP datagrams not sent");
            record.AddParameter(L"Device ID", device);
            record.AddParameter(L"Datagrams", static_cast<int>(refused));
            record.Send(logger, IBaseLogger::SEV_WARNING);
        }
    }

    CDatagramBatch m_Batch;
    std::vector<std::unique_ptr<std::string>> m_vBodies;
    size_t m_uiBodiesUsed = 0;
    bool m_bInUse = false;
    int m_iDevice = 0; // of the datagrams held
    long long m_llReported = 0;
};

namespace
{

thread_local int t_iHolds = 0;
thread_local std::unique_ptr<CGuestBatchLease::SBatch> t_upBatch;

} // namespace

CGuestBatchLease::CHold::CHold(IXMLLogger* logger) : m_pxlLogger(logger)
{
    ++t_iHolds;
}

CGuestBatchLease::CHold::~CHold()
{
    if (--t_iHolds > 0)
        return;
    SBatch* batch = t_upBatch.get();
    // A pass under way sends at its end.
    if (batch && !batch->m_bInUse && batch->m_Batch.GetCount() > 0)
        batch->Send(batch->m_iDevice, m_pxlLogger);
}

CGuestBatchLease::CGuestBatchLease()
{
    if (!t_upBatch)
        t_upBatch.reset(new SBatch(SENDING_THREADS));
    SBatch* thread = t_upBatch.get();
    if (!thread->m_bInUse)
    {
        thread->m_bInUse = true;
        m_pBatch = thread;
        return;
    }
    // A pass inside another: what the thread's batch holds leaves first, so that no guest's
    // later datagrams go before it. Its bodies stay for the outer pass.
    if (thread->m_Batch.GetCount() > 0)
        thread->m_Batch.Flush();
    m_upOwn.reset(new SBatch(1));
    m_pBatch = m_upOwn.get();
}

CGuestBatchLease::~CGuestBatchLease()
{
    Finish(true, 0, nullptr);
}

CDatagramBatch& CGuestBatchLease::Batch()
{
    return m_pBatch->m_Batch;
}

std::string& CGuestBatchLease::NewBodies()
{
    return m_pBatch->NewBodies();
}

void CGuestBatchLease::Finish(bool unitEnded, int device, IXMLLogger* logger)
{
    if (m_bFinished)
        return;
    m_bFinished = true;
    if (!m_upOwn)
    {
        m_pBatch->m_bInUse = false;
        int count = m_pBatch->m_Batch.GetCount();
        if (t_iHolds > 0 && !unitEnded && count > 0 && count < MAX_HELD)
        {
            m_pBatch->m_iDevice = device;
            return;
        }
    }
    m_pBatch->Send(device, logger);
}
