/*
 * Keeps one datagram batch per thread, so that sends made while a CDeferredDatagrams object is
 * alive leave together when the outermost one is destroyed. Add copies bytes into a fixed block
 * that the batch points into, and Send flushes the batch before that block is filled again. State
 * is thread_local, hence no locks, and a depth count tells an open batch from one merely kept for
 * reuse.
 */
#include "Network/DeferredDatagrams.h"

#include <cstring>
#include <memory>
#include <vector>

#include "Network/DatagramBatch.h"
#include "Runtime/LoggerInterfaces.h"

namespace
{

// One thread's batch; made at the thread's first batch and kept, so that its room is reused.
struct SThreadBatch
{
    int m_iDepth = 0;
    CDatagramBatch m_dbBatch;
    // The kept datagrams' bytes: never reallocated, as the batch points into it.
    std::unique_ptr<unsigned char[]> m_pBytes{new unsigned char[CDeferredDatagrams::MAX_BYTES]};
    int m_iUsed = 0;
    std::vector<CDeferredDatagrams::IEndHandler*> m_vHandlers; // counted
    std::vector<CDeferredDatagrams::IEndHandler*> m_vRunning;

    void Send()
    {
        if (m_dbBatch.GetCount() == 0)
            return;
        // The failure count runs on over the thread's batches, so the difference gives this
        // flush's share.
        long long failuresBefore = m_dbBatch.GetFailures();
        int count = m_dbBatch.GetCount();
        m_dbBatch.Flush();
        m_iUsed = 0;
        long long failed = m_dbBatch.GetFailures() - failuresBefore;
        if (failed > 0 && g_ptlTextLogger != nullptr &&
            g_ptlTextLogger->GetLowestLoggerServerity() <= IBaseLogger::SEV_ERROR)
            g_ptlTextLogger->LogMessageF(IBaseLogger::SEV_ERROR, "Failed to send %lld of %d UDP packets", failed, count);
    }
};

thread_local std::unique_ptr<SThreadBatch> t_pBatch;

SThreadBatch* OpenBatch()
{
    // The object outlives its batches, so a non-null pointer alone does not mean open; the depth
    // does.
    SThreadBatch* batch = t_pBatch.get();
    return batch != nullptr && batch->m_iDepth > 0 ? batch : nullptr;
}

} // namespace

CDeferredDatagrams::CDeferredDatagrams()
{
    if (!t_pBatch)
        t_pBatch.reset(new SThreadBatch());
    ++t_pBatch->m_iDepth;
}

CDeferredDatagrams::~CDeferredDatagrams()
{
    SThreadBatch* batch = t_pBatch.get();
    if (batch->m_iDepth > 1)
    {
        --batch->m_iDepth;
        return;
    }
    // Handlers may hand in further handlers and datagrams while the batch is still open.
    while (!batch->m_vHandlers.empty())
    {
        // Swapping first lets a handler append to m_vHandlers without upsetting this loop; the
        // outer loop then picks up the additions. Depth stays at 1 meanwhile, so Add still accepts
        // datagrams.
        batch->m_vRunning.swap(batch->m_vHandlers);
        for (IEndHandler* handler : batch->m_vRunning)
        {
            handler->HandleBatchEnd();
            // Gives back the reference taken in AddEndHandler.
            handler->Release();
        }
        batch->m_vRunning.clear();
    }
    batch->Send();
    batch->m_iDepth = 0;
}

bool CDeferredDatagrams::IsOpen()
{
    return OpenBatch() != nullptr;
}

bool CDeferredDatagrams::Add(CSocketRef* socket, const sockaddr_in& target, const void* data, int length)
{
    SThreadBatch* batch = OpenBatch();
    if (batch == nullptr || socket == nullptr || length < 0 || length > MAX_BYTES)
        return false;
    // With 65000 bytes used, a datagram of 1000 would pass 65536, so the kept ones go first and
    // the copy starts at offset 0.
    if (batch->m_dbBatch.GetCount() >= MAX_DATAGRAMS || batch->m_iUsed + length > MAX_BYTES)
        batch->Send();
    unsigned char* copy = batch->m_pBytes.get() + batch->m_iUsed;
    if (length > 0)
        std::memcpy(copy, data, static_cast<size_t>(length));
    if (!batch->m_dbBatch.Add(socket, target, nullptr, 0, copy, length))
        return false;
    // Advanced only after the batch took the datagram; a refused one's bytes are overwritten by
    // the next.
    batch->m_iUsed += length;
    return true;
}

bool CDeferredDatagrams::AddEndHandler(IEndHandler* handler)
{
    SThreadBatch* batch = OpenBatch();
    if (batch == nullptr || handler == nullptr)
        return false;
    handler->AddRef();
    batch->m_vHandlers.push_back(handler);
    return true;
}

long long CDeferredDatagrams::GetThreadSendCalls()
{
    return t_pBatch ? t_pBatch->m_dbBatch.GetCalls() : 0;
}

long long CDeferredDatagrams::GetThreadFailures()
{
    return t_pBatch ? t_pBatch->m_dbBatch.GetFailures() : 0;
}
