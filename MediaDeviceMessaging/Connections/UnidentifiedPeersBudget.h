#pragma once

// The memory that peers not yet identified may hold in their read buffers: a bound for one
// peer and one for all of them together. A peer takes bytes before it grows a buffer and gives
// them back when it frees the buffer or identifies itself.

#include <atomic>
#include <cstddef>

class CUnidentifiedPeersBudget
{
public:
    // 256 KiB for one peer: far more than an identification or a device configuration takes.
    static constexpr size_t DEFAULT_PEER_LIMIT = 262144;
    // 32 MiB for all peers together.
    static constexpr size_t DEFAULT_TOTAL_LIMIT = 33554432;

    CUnidentifiedPeersBudget() = default;
    CUnidentifiedPeersBudget(const CUnidentifiedPeersBudget&) = delete;
    CUnidentifiedPeersBudget& operator=(const CUnidentifiedPeersBudget&) = delete;

    void SetLimits(size_t peer, size_t total);
    size_t GetPeerLimit() const { return m_stPeerLimit.load(); }
    size_t GetTotalLimit() const { return m_stTotalLimit.load(); }
    // Bytes held by all unidentified peers.
    size_t GetHeld() const { return m_stHeld.load(); }

    // Takes the bytes when the total stays within its bound; false (nothing taken) otherwise.
    bool Take(size_t bytes);
    void Give(size_t bytes);

private:
    std::atomic<size_t> m_stPeerLimit{DEFAULT_PEER_LIMIT};
    std::atomic<size_t> m_stTotalLimit{DEFAULT_TOTAL_LIMIT};
    std::atomic<size_t> m_stHeld{0};
};
