#pragma once

// Shared by the file writer tests: a scratch folder, whole-file reads, the index records of a
// written ".mif", and writers whose codec headers come from the test instead of the hub.

#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../Data/ExternalTools.h"
#include "Recording/MediaFileIndexRecord.h"
#include "Runtime/FileAccess.h"
#include "Runtime/MemBlockPtr.h"
#include "Connections/StreamSource.h"
#include "Support/MediaToolSupport.h"

namespace writertest
{
typedef std::vector<unsigned char> TBytes;

using mediatest::CTempDir;

using mediatest::ReadFile;

inline void WriteFile(const std::string& path, const TBytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline bool FileExists(const std::string& path)
{
    std::ifstream in(path);
    return in.good();
}

inline std::vector<SMediaFileIndexRecord> ReadIndex(const std::string& path)
{
    std::vector<SMediaFileIndexRecord> records;
    CFileAccess file;
    std::wstring wide(path.begin(), path.end());
    if (!file.Open(wide.c_str(), CFileAccess::FM_READ_EXISTING, false))
        return records;
    SMediaFileIndexRecord record;
    if (!record.ReadVersion(file) || record.m_iVersion != 2)
        return records;
    while (record.ReadFromFile(file))
        records.push_back(record);
    return records;
}

// A writer of type T whose codec headers the test hands in (empty: still missing).
template <class T>
class THeadersWriter : public T
{
public:
    int RequestStreamHeader(const SStreamSource& source, CMemBlockPtr& header, bool& missing) override
    {
        const TBytes& bytes = source.m_esctChannelType == SCT_AUDIO_STREAM ? m_vAudioHeader : m_vVideoHeader;
        ++m_iRequests;
        missing = bytes.empty();
        if (bytes.empty())
            return 0;
        header.AssignData(bytes.data(), static_cast<unsigned int>(bytes.size()));
        return static_cast<int>(bytes.size());
    }
    TBytes m_vAudioHeader;
    TBytes m_vVideoHeader;
    int m_iRequests = 0;
};

// Holds one reference to a new writer of type T for the length of a test.
template <class T>
class TWriterScope
{
public:
    TWriterScope() : m_pWriter(new T()) { m_pWriter->AddRef(); }
    ~TWriterScope() { m_pWriter->Release(); }
    TWriterScope(const TWriterScope&) = delete;
    TWriterScope& operator=(const TWriterScope&) = delete;
    T* operator->() { return m_pWriter; }
    T* m_pWriter;
};

// Hands one buffer to the writer as the recorder does: channel, timestamp and flags first.
template <class T>
int Put(T* writer, ESourceChannelType channel, unsigned long long timestamp, const TBytes& data, unsigned flags = 0)
{
    writer->m_esctCurrentChannel = channel;
    writer->m_ullCurrentTimestamp = timestamp;
    writer->m_uiCurrentFlags = flags;
    return writer->Write(data.data(), static_cast<int>(data.size()));
}

// Runs a shell command and returns its output; the exit status in *status.
inline std::string Output(const std::string& command, int* status = nullptr)
{
    std::string output;
    int result = tooltest::Run(command, &output);
    if (status)
        *status = result;
    return output;
}
} // namespace writertest
