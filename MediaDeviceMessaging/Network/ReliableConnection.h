#pragma once

// The server's TCP connection, accepted or opened by this side: one non-blocking IPv4 socket
// served by the input threads through the socket traffic listener, a send queue of whole
// blocks, and one receiver of the connection's events (CE_START, CE_READ, CE_WRITE, CE_END).
// Created as AutoDeleteThreadObjectImpl<CReliableConnection>.

#include <netinet/in.h>
#include <pthread.h>

#include <atomic>
#include <climits>
#include <deque>
#include <shared_mutex>
#include <string>
#include <vector>

#include "Network/ConnectionInterfaces.h"
#include "Runtime/MutualExclusion.h"
#include "Runtime/PreciseTimer.h"
#include "Runtime/WinEvent.h"

class CSafeStreamBuffer;
class CSocketConnectionsProvider;
class CHostAddressResolution;

class CReliableConnection : public IInternetConnection,
                            private IAddressResolutionHandler,
                            public ISocketTrafficHandler,
                            public IHalfClosable,
                            public IInputHoldable
{
public:
    // In front of every queued block. It lives in this process only; its size decides how
    // much queue room a block takes.
    struct SPacketHeader
    {
        const void* m_pCallerData;        // the caller's pointer, handed back to the handler
        char* m_pData;                    // the copy of the data, right after the header
        int m_iLength;
        int m_iWritten;
        int m_iResult;                    // 0, an error number or TR_CONNECTION_CLOSED
        unsigned long long m_ullQueuedAt; // raw clock nanoseconds
        IDataTransportHandler* m_pdthHandler;
    };

    enum
    {
        SEND_QUEUE_SIZE = 262144,
        HEADER_SIZE = static_cast<int>(sizeof(SPacketHeader)),
        MAX_BLOCK_SIZE = SEND_QUEUE_SIZE - HEADER_SIZE,
        SOCKET_BUFFER_SIZE = 262144,
        MAX_GATHERED_PIECES = 64
    };

    // A name not resolved within this many microseconds closes the connection at the next
    // status query.
    static const long long RESOLUTION_TIME_LIMIT = 5000000;

    // Bytes one input event receives at most. The rest stays in the socket, which the
    // level-triggered poll set reports again, so that one flooding peer cannot keep an input
    // thread from the other sockets and the schedulers it polls.
    static const int INPUT_BYTES_PER_EVENT = 262144;

    enum EDirection
    {
        DIRECTION_NONE = 0,
        DIRECTION_OUTGOING = 1,
        DIRECTION_ACCEPTED = 2
    };

    // The provider registers the socket in the traffic listener; not owned.
    explicit CReliableConnection(CSocketConnectionsProvider* provider);

    CReliableConnection(const CReliableConnection&) = delete;
    CReliableConnection& operator=(const CReliableConnection&) = delete;

    // IDisconnectable: forgets the target, closes the socket, stops a pending resolution.
    // Returns once no other thread is inside a call to the receiver; a receiver may call it
    // from its own event.
    void Disconnect() override;
    // ILink: bytes held by the queue, headers included.
    int GetCurrentWriteQueueLength() override;

    // IConnection
    int Send(const void* data, int length, IDataTransportHandler* handler) override;
    // Written with one gathered write while nothing is queued; what the socket does not
    // take is copied into the queue as one block. At most MAX_GATHERED_PIECES pieces. A
    // block written whole at once leaves output unpolled: no CE_WRITE follows it.
    int SendGathered(const SSendPiece* pieces, int count) override;
    // Output is polled again, so that CE_WRITE follows.
    void RequestWriteReport() override;
    bool ShutdownOutput() override;
    // While held, input is not polled for (output and its CE_WRITE go on).
    void HoldInput(bool held) override;
    int Receive(void* buffer, int size) override;
    EConnectionStatus GetConnectionStatus() override;
    EReconnectResult Reconnect() override;
    EReadQueueStatus GetReadQueueStatus() override;
    int GetAvailableReadQueueLength() override;
    int GetAvailableWriteQueueLength() override;
    int GetMaxWriteQueueLength() override;
    long long GetOutputQueueDelayTime() override;

    // IInternetConnection
    const char* GetLocalAddress() const override;
    int GetLocalPort() const override;
    void SetLocalAddress(const char* address) override;
    void SetInterfaceName(const wchar_t* name) override;
    bool Connect(const char* host, bool allowResolution, int port, IConnectionProtocolManagement* receiver) override;
    bool HasTimePassedSincePeerNotification(long long microseconds) override;

    // ISocketTrafficHandler
    int GetEventFlags() override;
    // Queued output and the end of a write tell the listener (UpdateEventFlags, NoteEventFlagsChanged).
    bool ReportsEventFlagChanges() override { return true; }
    int GetSocket() override;
    void* ReadInput() override;
    void ProcessInputObject(void* object) override;
    void HandleOutput() override;
    void HandleError() override;

    // Adopts an accepted (or otherwise connected) socket: registers it and reports CE_START.
    void Attach(int socket, const char* peerAddress, int peerPort, bool accepted,
                IConnectionProtocolManagement* receiver);
    // Keep-alive, 256 KiB send and receive buffers, a one-second linger; false when any
    // option could not be set.
    static bool SetSocketOptions(int socket);
    // A block is partly written.
    bool IsSending() const { return m_bWriting.load(std::memory_order_relaxed); }
    // Replaces the clock that times the resolution time limit (the raw clock when null).
    void SetClockSource(CPreciseTimer::PFN_RawClock clock);

protected:
    ~CReliableConnection();

private:
    // Outcomes of one write of the current block.
    enum EWriteOutcome
    {
        WO_NOTHING = 0,   // no block to write
        WO_COMPLETE,
        WO_PARTIAL,
        WO_FAILED
    };

    // IAddressResolutionHandler
    void HandleAddressResolved(const char* text, in_addr* address) override;

    // Send and SendGathered: the pieces (count of them, length bytes in all) as one block.
    // reportWritten: output is polled again after a block the socket took whole at once.
    int SendPieces(const SSendPiece* pieces, int count, int length, IDataTransportHandler* handler,
                   bool reportWritten);
    bool ConnectToResolvedAddress();
    void Open();
    // The input event being reported has received all it may.
    bool IsInputBudgetSpent() const
    {
        return m_bInputBudgeted.load(std::memory_order_relaxed) && m_iInputBudget.load(std::memory_order_relaxed) <= 0;
    }
    void Report(IConnectionProtocolManagement::EConversationExtent event);
    void LogSocketError(const char* step, int error);
    void RestartNotificationTimer();

    // A finished block waiting to be reported to its handler.
    struct SFinishedBlock
    {
        const void* m_pCallerData;
        int m_iWritten;
        int m_iResult;
        IDataTransportHandler* m_pdthHandler;
    };

    // Closes the socket and reports every queued block with TR_CONNECTION_CLOSED.
    void SafeCloseSocket();
    // The same without a reference taken on this object (for the destructor).
    void CloseSocketAndAbortQueue();

    // Send lock held. With outside, the lock is released around a long write (the current
    // block stays this thread's until it is taken again); only the thread serving output
    // readiness writes that way.
    EWriteOutcome WriteNextBlockLocked(bool outside = false);
    EWriteOutcome ContinueCurrentBlockLocked(bool outside = false);
    // Writes the current block and the queued ones after it until the socket takes no more.
    void WriteQueuedBlocksLocked();
    // Releases the current block and reports it.
    void FinishCurrentBlockLocked();
    void AddFinishedLocked(const SPacketHeader& header, int written, int result);
    // Calls the handlers of the finished blocks in order, releasing the lock around each
    // call; returns at once when another thread is reporting (it reports these too).
    void DeliverFinishedLocked();
    // Waits until no thread but the calling one is reporting finished blocks, so that every
    // block accepted before a close has been reported.
    void WaitForOtherDeliveries();
    // Tells the traffic listener that the socket's output is wanted again.
    void NotifyOutputWantedLocked();
    bool IsQueueEmptyLocked() const { return m_iQueuedBytes.load(std::memory_order_relaxed) == 0; }
    // The socket may take more: found writable, or the latest write was taken whole, and no
    // write is in progress outside the lock.
    bool MayWriteLocked() const { return !m_bWriterOutside && (m_bOutputReady.load() || m_bSocketHasRoom); }
    // Queue room was given back: blocks refused before may fit now.
    void QueueRoomReleasedLocked() { m_iRefusedLength.store(INT_MAX, std::memory_order_release); }
    void LogNoPlace(int length);
    // The bytes input readiness found held; 0, with the warning of an empty read queue, when
    // the peer closed or nothing arrived.
    int CountInputWaiting();
    // Input readiness found nothing to read (not on the first input event).
    void WarnOfEmptyReadQueue();

    void StopResolution();
    // Waits until no thread but the calling one is inside a call to the receiver.
    void WaitForOtherReports();

    std::atomic<int> m_iSocket;
    // Calls that use the descriptor outside the send lock (receives, queries) hold it shared;
    // the close holds it alone, so a number is never closed, and perhaps reused by another
    // socket, while such a call runs on it. Taken after the send lock, never before.
    std::shared_mutex m_smDescriptor;
    int m_iLastSocketError;
    std::string m_sLocalAddress;
    int m_iLocalPort;
    std::string m_sRemoteHost;
    std::string m_sRemoteAddress;
    std::wstring m_wsInterfaceName;
    int m_iRemotePort;
    sockaddr_in m_saRemote;
    int m_iDirection;
    bool m_bAllowResolution;
    std::atomic<int> m_iStatus;
    std::atomic<bool> m_bReadable;
    std::atomic<bool> m_bOutputReady;
    std::atomic<bool> m_bWriting;
    std::atomic<bool> m_bStarting;           // CE_START is being reported
    std::atomic<bool> m_bInputHeld{false};
    std::atomic<int> m_iInputEvents;       // input events since the socket opened; reset by a close on any thread
    // While ReadInput reports CE_READ: the bytes its event may still receive. Receives
    // outside an input event are not bounded.
    std::atomic<bool> m_bInputBudgeted;
    std::atomic<int> m_iInputBudget;
    // While ReadInput reports CE_READ: the bytes its event found held, less what was received
    // since, so that the readers' first look at the queue needs no second query. 0: unknown.
    std::atomic<int> m_iKnownInput{0};

    // The state lock: guards the texts, ports and target, the resolver and both timers.
    CMutualExclusion m_meTimerLock;
    CPreciseTimer m_ptNotificationTimer;

    CMutualExclusion m_meSendLock;
    CSafeStreamBuffer* m_pssbQueue;          // counted
    std::atomic<int> m_iQueuedBytes;          // queue bytes, headers included; written under the send lock
    SPacketHeader m_phCurrent;               // copy of the header of the block being written
    char* m_pCurrentBlock;                   // that block in the queue, null when none
    std::deque<SFinishedBlock> m_dqFinished; // finished blocks not yet reported
    bool m_bDelivering;                      // a thread is reporting finished blocks
    pthread_t m_tDeliverer;                  // that thread, while m_bDelivering
    CWinEvent m_weDeliveryEnded;             // signalled whenever a thread stops reporting them
    bool m_bSocketHasRoom;                   // found writable, or the latest write was taken whole
    bool m_bSocketFull;                      // the latest write met a full socket, no readiness since
    bool m_bWriterOutside;                   // the current block is being written without the send lock
    int m_iClosing;                          // closes in progress: no write starts outside the lock
    bool m_bOutputShut;                      // the sending side has been shut down
    // The shortest block refused while the socket was full or written by another thread,
    // until the queue gives back room or the socket is found writable (INT_MAX when none):
    // blocks as long are refused without the send lock.
    std::atomic<int> m_iRefusedLength;

    CSocketConnectionsProvider* m_pscpProvider;
    IConnectionProtocolManagement* m_pcpmReceiver;
    CHostAddressResolution* m_pharResolver;  // counted; made by the first Connect to a name
    CPreciseTimer m_ptResolutionTimer;       // since the latest resolution started (state lock)
    std::vector<pthread_t> m_vReportingThreads; // inside a call to the receiver (state lock)
    CWinEvent m_weReportEnded;               // signalled whenever one of those calls returns
};
