#pragma once

// The live stream of one source. For now it holds only the index of the packets it keeps
// for resending (by packet index), which the hub trims when it gives a kept packet up.
// Made as AutoDeleteThreadObjectImpl<CMediaStream>; the streaming map holds one reference.

#include <set>

#include "Runtime/MutualExclusion.h"
#include "Runtime/Sticky.h"
#include "Streaming/StreamSource.h"

class CMediaStream : public virtual ISticky
{
public:
    explicit CMediaStream(const SStreamSource& source);

    CMediaStream(const CMediaStream&) = delete;
    CMediaStream& operator=(const CMediaStream&) = delete;

    const SStreamSource& GetSource() const { return m_ssSource; }

    // Enters a kept packet in the index.
    void AddPacketToMap(unsigned int packetIndex);
    // Drops the packet from the index; false when it was not there.
    bool RemovePacketFromMap(unsigned int packetIndex);
    bool IsPacketInMap(unsigned int packetIndex);
    int GetNumPacketsInMap();

protected:
    ~CMediaStream() = default;

private:
    CMutualExclusion m_meIndexExclusion;
    const SStreamSource m_ssSource;
    std::set<unsigned int> m_sPacketIndices;
};
