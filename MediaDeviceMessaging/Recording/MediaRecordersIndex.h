#pragma once

// The recorders of each stream (device, channel type, channel index) in identifier order: how
// a packet finds its recorders without asking every recorder. A recorder is listed under its
// video stream and its audio stream (the channels it has). The pointers are not counted and
// there is no lock: the owner holds the recorders and guards the index with its own mutex.
// A recorder's device and channels must not change while it is listed.

#include <cstddef>
#include <unordered_map>
#include <vector>

class CMediaRecorder;
struct SMediaPacket;

class CMediaRecordersIndex
{
public:
    typedef std::vector<CMediaRecorder*> Recorders;

    void Add(CMediaRecorder* recorder);
    void Remove(CMediaRecorder* recorder);
    void Clear() { m_mapStreams.clear(); }
    // The recorders the packet is for, in identifier order; null when none.
    const Recorders* Find(const SMediaPacket& packet) const;
    // Streams that have at least one recorder.
    size_t GetStreamCount() const { return m_mapStreams.size(); }

private:
    struct SStream
    {
        int m_iDevice;
        int m_iType;
        int m_iIndex;
        bool operator==(const SStream& other) const
        {
            return m_iDevice == other.m_iDevice && m_iType == other.m_iType && m_iIndex == other.m_iIndex;
        }
    };
    struct SStreamHash
    {
        size_t operator()(const SStream& stream) const;
    };

    void AddTo(const SStream& stream, CMediaRecorder* recorder);
    void RemoveFrom(const SStream& stream, CMediaRecorder* recorder);

    std::unordered_map<SStream, Recorders, SStreamHash> m_mapStreams;
};
