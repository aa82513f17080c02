// The playback agent on real threads: reads on one scheduler thread, sends on another,
// completions from a third, and commands from the test's thread meanwhile. Every frame that
// arrives is whole and one of the recording's, the end arrives once, and closing with work
// and packets in flight neither frees the agent early nor keeps it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "Runtime/SchedulerPollingThread.h"
#include "Storage/PlaybackTestSupport.h"

using namespace playbacktest;

namespace
{

// The hub's side with real schedulers; a transport thread completes the packets later.
class CThreadedServices : public IPlaybackServices
{
public:
    // Each scheduler gets a reference of its own here. The destructor gives it back, so both live
    // exactly as long as this object.
    CThreadedServices()
        : m_bppPool(32), m_pReading(new AutoDeleteThreadObjectImpl<CScheduler>()),
          m_pSending(new AutoDeleteThreadObjectImpl<CScheduler>())
    {
        m_pReading->AddRef();
        m_pSending->AddRef();
    }

    IScheduler* GetPlaybackReadingScheduler() override { return m_pReading; }
    IScheduler* GetPlaybackSendingScheduler() override { return m_pSending; }
    // The reading side takes packets while another thread sends, so choosing a packet and marking
    // it BPS_LOCK happen under one lock. An exhausted pool gives null, which goes to the caller
    // unchanged.
    SBinaryPacketFields* AllocatePlaybackPacket() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        SBinaryPacketFields* packet = m_bppPool.GetAvailable();
        if (packet)
            packet->m_bpsStatus = BPS_LOCK;
        return packet;
    }
    bool IsMonitorAvailableForPlayback(unsigned int*, unsigned int count) override { return count > 0; }
    // Puts the frames together again from their packets: flag 1 opens a frame, payloads are
    // appended to the newest one, and flag 2 finishes it. The lock is held throughout, because the
    // test's thread and the transport thread use the same lists.
    void SendPlaybackPacket(SPlaybackMediaPacket& media, SBinaryPacketFields& packet, bool& done) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (media.m_sctChannelType == SCT_END_OF_STREAM)
            ++m_iEnds;
        else
        {
            if (media.m_uiFlags & 1)
            {
                m_vFrames.emplace_back();
                m_vFinished.push_back(false);
                m_vIndex.push_back(media.m_uiPlaybackValueA);
            }
            // A payload that arrives before any frame was opened has no place to go and is left
            // out.
            if (!m_vFrames.empty() && media.m_pPayload)
            {
                const unsigned char* p = static_cast<const unsigned char*>(media.m_pPayload);
                m_vFrames.back().insert(m_vFrames.back().end(), p, p + media.m_iPayloadLength);
            }
            if (media.m_uiFlags & 2)
            {
                ++m_iWhole;
                if (!m_vFinished.empty())
                    m_vFinished.back() = true;
            }
        }
        // Every other packet completes later, on the transport thread.
        if (++m_iSent % 2 == 0)
        {
            // The packet counts as sent at once and is not queued, so CompleteOne does not see it.
            done = true;
            return;
        }
        done = false;
        // The sending state is set before the packet enters the queue, and under the same lock
        // CompleteOne takes, so the transport thread cannot complete a half-prepared packet. The
        // count starts at 0, so packets 1, 3, 5 take this path.
        packet.m_iPendingTransports = 1;
        packet.m_bSending = true;
        packet.m_bpsStatus = BPS_SEND_ONCE;
        m_dPending.push_back(&packet);
    }
    void SendPlaybackLocation(SLocationPlaybackPacket&, SBinaryPacketFields&, bool& done) override { done = true; }
    void DistributePlaybackMessage(SMonitorMessage&) override {}
    CMediaRecorderConfiguration* GetPlaybackRecorderConfiguration() override { return nullptr; }

    // One pending packet completed; false when none was pending.
    bool CompleteOne()
    {
        SBinaryPacketFields* packet = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_dPending.empty())
                return false;
            packet = m_dPending.front();
            m_dPending.pop_front();
        }
        // Called after the lock is dropped: should the completion lead back into a method here
        // that locks m_mutex, the non-recursive mutex would block its own thread.
        packet->HandleTransportDone(nullptr, 0, 0);
        return true;
    }

    std::mutex m_mutex;
    CBinaryPacketsPool m_bppPool;
    IScheduler* m_pReading;
    IScheduler* m_pSending;
    std::deque<SBinaryPacketFields*> m_dPending;
    std::vector<TBytes> m_vFrames;
    // Runs parallel to m_vFrames and m_vIndex. The three grow together when a frame opens, so
    // index k means the same frame in each.
    std::vector<bool> m_vFinished;
    std::vector<unsigned> m_vIndex;
    int m_iSent = 0;
    int m_iWhole = 0;
    int m_iEnds = 0;

protected:
    // Protected, so the object ends through its reference count and not by a plain delete. Both
    // schedulers are aborted before either reference is given back.
    ~CThreadedServices()
    {
        m_pReading->AbortAll();
        m_pSending->AbortAll();
        m_pReading->Release();
        m_pSending->Release();
    }
};

// Ties a running polling thread to a scope: the constructor starts it on the scheduler, the
// destructor stops it and waits.
class CPollingThread
{
public:
    CPollingThread(const char* name, IScheduler* scheduler) : m_pThread(new AutoDeleteThreadObjectImpl<CSchedulerPollingThread>())
    {
        m_pThread->AddRef();
        m_pThread->Start(name, scheduler);
    }
    ~CPollingThread()
    {
        m_pThread->Stop();
        // Stop is followed by a wait for the running count to reach zero, in 500 steps of 10 ms,
        // so at most about five seconds.
        for (int i = 0; i < 500 && m_pThread->GetNumRunningThreads() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        m_pThread->Release();
    }

private:
    CSchedulerPollingThread* m_pThread;
};

} // namespace

// Label "threads": PlaybackAgentThreads.*
TEST(PlaybackAgentThreads, FramesStayWholeWhileCommandsAndCompletionsCrossTheThreads)
{
    storagetest::CScratchFolder scratch;
    std::string folder = scratch / "Rec";
    std::vector<SFrame> frames;
    // Every third frame is audio, the rest video. Sizes run from 200 to 1100 in steps of 150, so
    // most exceed the 300 set below as the packet limit and have to be split.
    for (int i = 0; i < 150; ++i)
        frames.push_back(MakeFrame(i % 3 ? SCT_VIDEO_STREAM : SCT_AUDIO_STREAM, static_cast<unsigned long long>(i) * 500,
                                   200 + static_cast<size_t>(i % 7) * 150, i));
    ASSERT_TRUE(WriteRecording(folder, "t", frames, SRecordingLayout()));
    // Frames are later looked up by content, since the commands make their order unpredictable.
    std::set<TBytes> recorded;
    for (const SFrame& f : frames)
        recorded.insert(f.m_vData);

    CThreadedServices* services = new AutoDeleteThreadObjectImpl<CThreadedServices>();
    services->AddRef();
    CPlaybackAgent* agent = new AutoDeleteThreadObjectImpl<CPlaybackAgent>();
    agent->AddRef();
    // The agent is set up completely before the polling threads exist, so none of this runs
    // against them.
    agent->SetAgentNumber(1);
    agent->SetMaxPacketDataSize(300);
    agent->SetPlaybackServices(services);
    agent->SetMonitorsChain(L"5,1");
    ASSERT_TRUE(agent->Init(L"Rec", storagetest::Wide(folder + "/"), L"t"));
    {
        CPollingThread reading("playback reading", services->m_pReading);
        CPollingThread sending("playback sending", services->m_pSending);
        std::atomic<bool> stop{false};
        std::thread transport([&]() {
            while (!stop)
                if (!services->CompleteOne())
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
            // After the stop the queue is emptied, so packets still pending when the agent was
            // closed are completed too.
            while (services->CompleteOne())
                ;
        });

        agent->SetSpeedFactor(4.0);
        agent->Play(1, true);
        // Forty rounds give each of the five commands eight turns. Positions run from 6 (i = 2) to
        // 111 (i = 37), within the 150 records; the speeds cycle through 2, 1 and 3.
        for (int i = 0; i < 40; ++i)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            switch (i % 5)
            {
            case 0:
                agent->Pause(i);
                break;
            case 1:
                agent->Play(i, i % 2 == 0);
                break;
            case 2:
                agent->SetPosition(i, i * 3 % 150, false);
                break;
            case 3:
                agent->FindTime(0);
                break;
            default:
                agent->SetSpeedFactor(1.0 + i % 3);
                break;
            }
        }
        // A last start after the mixed commands, so that playback can run to its end whatever
        // state they left. The wait below allows about five seconds for it.
        agent->Play(99, true);
        for (int i = 0; i < 500; ++i)
        {
            {
                std::lock_guard<std::mutex> lock(services->m_mutex);
                if (services->m_iEnds > 0)
                    break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Closed with a packet possibly in flight: the completion still finds the agent.
        agent->Close();
        // The test gives up its reference while the transport thread still runs; stop is set
        // afterwards, so late completions meet an agent that is already closed.
        agent->Release();
        agent = nullptr;
        stop = true;
        transport.join();
    }
    {
        std::lock_guard<std::mutex> lock(services->m_mutex);
        EXPECT_EQ(1, services->m_iEnds);
        ASSERT_FALSE(services->m_vFrames.empty());
        // A frame a repositioning cut short ends unfinished; every finished one is whole.
        int whole = 0;
        for (size_t k = 0; k < services->m_vFrames.size(); ++k)
        {
            const TBytes& frame = services->m_vFrames[k];
            if (recorded.count(frame))
                ++whole;
            else
                EXPECT_FALSE(services->m_vFinished[k]) << "frame " << k << " of record " << services->m_vIndex[k]
                                                       << " ended with " << frame.size() << " bytes";
        }
        // Finishing flags and frames matched by content must agree. A finished frame with wrong
        // bytes, or a complete one without its flag, would make the two counts differ.
        EXPECT_EQ(services->m_iWhole, whole);
        EXPECT_GE(whole, 20);
    }
    services->Release();
}
