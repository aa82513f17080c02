#pragma once

// A listening TCP socket served by the input threads: each input event accepts the waiting
// connections (up to a bound per event), wraps each in a new CReliableConnection and hands
// it to the receiver of the server's connections, which hears of it through CE_START. The
// server keeps no reference on what it accepted. The listen backlog is the provider's. Created as AutoDeleteThreadObjectImpl<CConnectionsServer>.
//
// Out of descriptors (or kernel memory), accept fails while the socket stays readable. The
// server then pauses: for ACCEPT_PAUSE_MILLISECONDS it asks for no input, so the input threads
// go on serving the open connections instead of spinning on it. A spare descriptor, kept for
// this, lets it take the waiting connections and close them at once, so that their peers
// hear of it rather than wait. The failure is logged once per episode; the first accept that
// works again logs how many connections were turned away.

#include <atomic>

#include "Network/ConnectionInterfaces.h"
#include "Runtime/MutualExclusion.h"
#include "Runtime/SimpleThread.h"

class CSocketConnectionsProvider;

class CConnectionsServer : private CSimpleThread, public IConnectionsListener, public ISocketTrafficHandler
{
public:
    CConnectionsServer(CSocketConnectionsProvider* provider, IConnectionProtocolManagement* receiver);

    CConnectionsServer(const CConnectionsServer&) = delete;
    CConnectionsServer& operator=(const CConnectionsServer&) = delete;

    // Listens on the address (null or empty: every local address) and port (0: one the
    // system chooses, written back). Failures are logged; false leaves nothing listening.
    bool StartServer(const char* address, int* port);
    // Accepts one pending connection and reports it (CE_START) before returning it; null
    // when none could be accepted. No reference comes with it: the connection lives on
    // through the traffic listener and whatever its receiver holds.
    IInternetConnection* Accept();
    // Stops listening; connections accepted earlier go on.
    void SafeCloseSocket();

    // IDisconnectable
    void Disconnect() override;
    // IConnectionsListener: -1 when not listening.
    int GetPortNumber() override;

    // ISocketTrafficHandler
    int GetEventFlags() override;
    int GetSocket() override;
    void* ReadInput() override;
    void ProcessInputObject(void* object) override;
    void HandleOutput() override;
    void HandleError() override;

    int GetLastSocketError() const { return m_iLastSocketError; }
    // Accepting is paused after running out of descriptors.
    bool IsAcceptPaused() const;
    // Connections taken and closed at once while out of descriptors, since the start.
    long long GetTurnedAwayCount() const { return m_llTurnedAway.load(); }

    static const unsigned ACCEPT_PAUSE_MILLISECONDS = 100;
    void SetAcceptPause(unsigned milliseconds) { m_uPauseMilliseconds.store(milliseconds); }

protected:
    ~CConnectionsServer();

private:
    // Nothing starts the server's thread.
    int ThreadMain(void* argument) override;
    void LogSocketError(const char* step, int error);
    // Under the lock: a failed accept for want of resources; pauses and sheds.
    void HandleAcceptExhaustion(int listening, int error);

    CMutualExclusion m_meExclusion;   // guards starting and closing
    std::atomic<int> m_iSocket;
    std::atomic<int> m_iPortNumber;
    int m_iLastSocketError;
    CSocketConnectionsProvider* m_pscpProvider;       // cleared once unregistered
    std::atomic<IConnectionProtocolManagement*> m_pcpmReceiver;
    int m_iSpareDescriptor;                           // -1 when none could be kept
    std::atomic<unsigned long long> m_ullPausedUntil; // raw clock; 0 when not paused
    std::atomic<unsigned> m_uPauseMilliseconds;
    bool m_bExhausted;                                // an episode is under way (logged)
    long long m_llEpisodeTurnedAway;
    std::atomic<long long> m_llTurnedAway;
};
