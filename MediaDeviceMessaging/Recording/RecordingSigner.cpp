/*
 * Computes a signature over a media file block by block and writes it to a separate file, either
 * on the caller's thread or from a queue worked off by one background thread. SignFile starts that
 * thread when none is running, and ThreadMain takes the jobs in the order they came. The mutex
 * guards the queue, the flags and the count. One condition variable serves new jobs, idle waiters
 * and Stop, which is why notify_all is used throughout.
 */
#include "Recording/RecordingSigner.h"

#include <chrono>

#include "Recording/DigitalSignature.h"
#include "Runtime/FileAccess.h"
#include "Runtime/LoggerInterfaces.h"

#include <vector>

CRecordingSigner::~CRecordingSigner() = default;

bool CRecordingSigner::SignNow(const std::wstring& mediaPath, const std::wstring& sigPath, const std::string& key,
                               const std::string& passPhrase)
{
    CFileAccess media;
    if (!media.Open(mediaPath.c_str(), CFileAccess::FM_READ_EXISTING, false))
        return false;
    void* context = digisign::CreateSignatureContext();
    if (!context)
        return false;
    std::vector<unsigned char> buffer(1 << 20);
    unsigned long long offset = 0;
    for (;;)
    {
        int read = media.Read(buffer.data(), static_cast<int>(buffer.size()));
        if (read <= 0)
            break;
        // The key repeats over the whole file and not per block, so the offset of the earlier
        // blocks is carried along. With a 3-byte key and a full first block, the second block
        // starts at offset 1048576 and so with key byte 1.
        if (!key.empty())
            for (int i = 0; i < read; ++i)
                buffer[i] ^= static_cast<unsigned char>(key[(offset + static_cast<unsigned long long>(i)) % key.size()]);
        digisign::SignBuffer(context, buffer.data(), read);
        offset += static_cast<unsigned long long>(read);
    }
    media.Close();
    std::string signature;
    if (!digisign::CompleteSignatureContext(context, passPhrase, signature))
        return false;
    CFileAccess sig;
    bool written = sig.Open(sigPath.c_str(), CFileAccess::FM_CREATE_OVERWRITE, false) &&
                   sig.Write(signature.data(), static_cast<int>(signature.size())) ==
                       static_cast<int>(signature.size());
    sig.Close();
    if (!written)
        LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_ERROR, "Failed to write signature file %ls", sigPath.c_str());
    return written;
}

void CRecordingSigner::SignFile(const std::wstring& mediaPath, const std::wstring& sigPath, const std::string& key,
                                const std::string& passPhrase)
{
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        // The stopped test, the thread start and the push happen under one lock, so no job can be
        // queued after the thread has decided to end.
        if (!m_bStopped)
        {
            if (!m_bRunning)
            {
                // The thread holds a reference while it runs.
                AddRef();
                m_bRunning = true;
                unsigned long id = 0;
                if (!StartThread("Recording Signer", nullptr, &id))
                {
                    m_bRunning = false;
                    Release();
                }
            }
            if (m_bRunning)
            {
                m_dqJobs.push_back({mediaPath, sigPath, key, passPhrase});
                m_cv.notify_all();
                return;
            }
        }
    }
    // Reached after Stop or when the thread could not start. The signing itself runs outside the
    // lock, so it does not block other callers.
    if (SignNow(mediaPath, sigPath, key, passPhrase))
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        ++m_ullSigned;
    }
}

int CRecordingSigner::ThreadMain(void*)
{
    std::unique_lock<std::mutex> lock(m_mtx);
    for (;;)
    {
        m_cv.wait(lock, [this]() { return !m_dqJobs.empty() || m_bStopped; });
        if (m_dqJobs.empty())
            break;
        SJob job = m_dqJobs.front();
        m_dqJobs.pop_front();
        // Set before unlocking, so that WaitUntilIdle does not take the empty queue for finished
        // work while the last file is still being signed.
        m_bBusy = true;
        lock.unlock();
        bool signedFile = SignNow(job.m_wsMediaPath, job.m_wsSigPath, job.m_strKey, job.m_strPassPhrase);
        lock.lock();
        m_bBusy = false;
        if (signedFile)
            ++m_ullSigned;
        m_cv.notify_all();
    }
    m_bRunning = false;
    m_cv.notify_all();
    lock.unlock();
    // Released only after unlocking, since this may be the last reference and the mutex would go
    // with the object.
    Release();
    return 0;
}

void CRecordingSigner::WaitUntilIdle()
{
    std::unique_lock<std::mutex> lock(m_mtx);
    m_cv.wait(lock, [this]() { return m_dqJobs.empty() && !m_bBusy; });
}

bool CRecordingSigner::WaitUntilIdle(unsigned milliseconds)
{
    std::unique_lock<std::mutex> lock(m_mtx);
    return m_cv.wait_for(lock, std::chrono::milliseconds(milliseconds),
                         [this]() { return m_dqJobs.empty() && !m_bBusy; });
}

void CRecordingSigner::Stop()
{
    std::unique_lock<std::mutex> lock(m_mtx);
    m_bStopped = true;
    m_cv.notify_all();
    // Returns at once when no thread is running.
    m_cv.wait(lock, [this]() { return !m_bRunning; });
}

unsigned long long CRecordingSigner::GetSignedCount()
{
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_ullSigned;
}
