#pragma once

// Signs finished recording files on a thread of its own, so that the re-reading of a large
// file holds up neither the storage thread (and with it the recording ring) nor anyone
// waiting for the recorders. Each ".sig" signs the SHA-1 of the finished file's plain bytes
// (a scrambled file is unscrambled with its key while it is read).
//
// Reference counted: the recorders collection and every writer that hands it files hold a
// reference. Stop finishes the files queued so far; files handed in after it are signed on
// the caller's thread.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "Runtime/SimpleThread.h"
#include "Runtime/Sticky.h"

class CRecordingSigner : public ISticky, public CSimpleThread
{
public:
    CRecordingSigner() = default;

    // Queues the media file at mediaPath (scrambled with key when key is not empty) for a
    // signature in sigPath; signs at once when the thread cannot run.
    void SignFile(const std::wstring& mediaPath, const std::wstring& sigPath, const std::string& key,
                  const std::string& passPhrase);
    // Waits until every file queued so far is signed.
    void WaitUntilIdle();
    // The same for at most the time given; false when files were still waiting then.
    bool WaitUntilIdle(unsigned milliseconds);
    // Finishes the queue and ends the thread.
    void Stop();
    // Files signed since the start.
    unsigned long long GetSignedCount();

    // Signs one file on the calling thread; false when it cannot be read or the ".sig"
    // cannot be written.
    static bool SignNow(const std::wstring& mediaPath, const std::wstring& sigPath, const std::string& key,
                        const std::string& passPhrase);

    int ThreadMain(void* argument) override;

protected:
    ~CRecordingSigner();

private:
    struct SJob
    {
        std::wstring m_wsMediaPath;
        std::wstring m_wsSigPath;
        std::string m_strKey;
        std::string m_strPassPhrase;
    };

    std::mutex m_mtx;
    std::condition_variable m_cv;
    std::deque<SJob> m_dqJobs;
    bool m_bRunning = false;
    bool m_bStopped = false;
    bool m_bBusy = false;
    unsigned long long m_ullSigned = 0;
};
