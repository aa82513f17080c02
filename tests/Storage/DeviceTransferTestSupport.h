#pragma once

// Downloads into a serving hub from peers written in the test: the hub fixture with its
// sending and storage threads and a storage root; a registered device over one TCP
// connection that reads the server's packets and command texts; and a device that serves
// the files of a folder as the sending side of block transfers ("Request File Content"
// commands and chunk requests answered with device file blocks and blocks-sent packets, a
// missing file with a file error).

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Hub/MessagingProtocolManagement.h"
#include "Registry/MediaRecorderConfiguration.h"
#include "Storage/FileTransferTestSupport.h"
#include "Storage/StorageTestSupport.h"
#include "Support/DeviceRecordMessages.h"
#include "Support/HubTestSupport.h"
#include "Support/WaitUntil.h"

namespace downloadtest
{

inline std::string RandomBytes(size_t size, unsigned int seed)
{
    std::mt19937 rng(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(rng() & 0xFF);
    return bytes;
}

inline std::string Contents(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

// A serving hub that writes downloads under a fresh root (also the downloads root).
class CDownloadHubTest : public hubtest::CServingHubTest
{
protected:
    void SetUp() override
    {
        hubtest::CServingHubTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(m_pHub->CreateSendingContextThread());
        ASSERT_TRUE(m_pHub->StartStorageThread());
        m_sRoot = m_scratch / "root";
        ASSERT_EQ(0, mkdir(m_sRoot.c_str(), 0700));
        m_pHub->GetLocalRecorderConfigPtr()->SetRootDir(storagetest::Wide(m_sRoot));
    }
    void TearDown() override
    {
        if (getenv("DUMP_LOG"))
        {
            for (const std::wstring& line : m_logger.XML())
                printf("%ls\n", line.c_str());
        }
        hubtest::CServingHubTest::TearDown();
    }

    storagetest::CScratchFolder m_scratch;
    std::string m_sRoot;
};

// A device over one TCP connection: what it sends is framed; the server's binary packets
// come framed and its command texts among them.
class CDeviceClient : public hubtest::CClient
{
public:
    explicit CDeviceClient(int port) : hubtest::CClient(port) {}
    bool SendFramed(const std::string& payload) { return Send(uploadtest::Frame(payload)); }

    // Node attributes (the device speaks over this connection alone), then its configuration;
    // true once the hub knows the device.
    bool Register(CMessagingProtocolManagement* hub, int device, const std::wstring& password)
    {
        SMaintenanceMessage attributes;
        attributes.m_emtType = SMaintenanceMessage::MMT_NODE_ATTRIBUTES;
        attributes.m_wsApplicationName = L"Camera";
        attributes.m_etlpTransportProtocol = ETLP_TCP;
        std::string text;
        mu::CreateXMLMessageString(attributes, text);
        return SendFramed(text) && SendFramed(devicetest::ConfigMessage(device, password)) &&
               testsupport::WaitUntil([&]() { return hub->HasDevice(device); });
    }

    // The next binary packet, waiting up to the limit.
    bool Next(SReceivedPacket& out, int milliseconds)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        for (;;)
        {
            if (!m_qPackets.empty())
            {
                out = m_qPackets.front();
                m_qPackets.pop_front();
                return true;
            }
            auto now = std::chrono::steady_clock::now();
            if (now >= deadline || !Pump(static_cast<int>(
                                       std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count())))
                return false;
        }
    }
    // Waits for a packet of the type; the packets before it are passed over.
    bool WaitFor(int type, int milliseconds)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        SReceivedPacket packet;
        for (;;)
        {
            auto now = std::chrono::steady_clock::now();
            if (now >= deadline)
                return false;
            if (!Next(packet, static_cast<int>(
                                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count())))
                return false;
            if (packet.m_iType == type)
            {
                m_last = packet;
                return true;
            }
        }
    }
    // The command and message texts received so far.
    const std::string& Messages() const { return m_sText; }
    // The server ended the connection.
    bool Ended() const { return m_bEnded; }
    SReceivedPacket m_last;

private:
    // Reads what arrives within the limit (at least 1 ms); false when the connection ended.
    bool Pump(int milliseconds)
    {
        pollfd ready{Fd(), POLLIN, 0};
        if (poll(&ready, 1, milliseconds < 1 ? 1 : milliseconds) != 1)
            return true;
        char buffer[65536];
        ssize_t n = recv(Fd(), buffer, sizeof(buffer), 0);
        if (n <= 0)
        {
            m_bEnded = true;
            return false;
        }
        m_sBytes.append(buffer, static_cast<size_t>(n));
        Split();
        return true;
    }
    // Frames become packets (or texts); bytes between frames are texts.
    void Split()
    {
        while (!m_sBytes.empty())
        {
            if (m_sBytes[0] != MAGIC[0])
            {
                size_t frame = m_sBytes.find(MAGIC[0]);
                size_t end = frame == std::string::npos ? m_sBytes.size() : frame;
                m_sText.append(m_sBytes, 0, end);
                m_sBytes.erase(0, end);
                continue;
            }
            if (m_sBytes.size() < 8)
                return;
            unsigned int size = 0;
            for (int i = 0; i < 4; ++i)
                size |= static_cast<unsigned int>(static_cast<unsigned char>(m_sBytes[4 + static_cast<size_t>(i)]))
                        << (8 * i);
            if (m_sBytes.size() - 8 < size)
                return;
            std::string payload = m_sBytes.substr(8, size);
            m_sBytes.erase(0, 8 + static_cast<size_t>(size));
            SReceivedPacket packet;
            if (payload.compare(0, 3, "VUZ") == 0)
            {
                if (uploadtest::ReadPacket(payload, packet))
                    m_qPackets.push_back(packet);
                continue;
            }
            CMemBlockPtr block;
            unsigned int length = 0;
            if (ZlibUncompressBuffer(payload.data(), static_cast<unsigned int>(payload.size()), block, &length,
                                     1048576) == 0 &&
                length > 0)
                m_sText.append(reinterpret_cast<const char*>(block.GetData()), static_cast<size_t>(length));
            else
                m_sText += payload;
        }
    }

    const std::string MAGIC = std::string("\x01\x2A\x53\xE8", 4);
    std::string m_sBytes;
    std::string m_sText;
    std::deque<SReceivedPacket> m_qPackets;
    bool m_bEnded = false;
};

// The sending side of a registered device: "Request File Content" commands name a file
// under the folder, which is sent in device file blocks of 1000 bytes and a blocks-sent
// packet; chunk requests send their range again; a missing file is answered with a file
// error.
class CDeviceFileServer
{
public:
    static const int DEFAULT_STALL_MS = 30000;

    // Serves the requests that arrive from now on.
    CDeviceFileServer(CDeviceClient& device, std::string folder, unsigned int deviceID)
        : m_device(device), m_sFolder(std::move(folder)), m_uiDevice(deviceID), m_stCursor(device.Messages().size())
    {
    }

    // Serves until the test's condition holds (true) or nothing happens for the limit. The
    // server is quiet between the files of a set (a finished file is synced to disk before
    // the next is asked for) and an idle transfer asks again only every second: the default
    // limit is long enough for a loaded machine, and a transfer that is really stuck still
    // ends the call.
    bool Serve(const std::function<bool()>& finished, int stallMilliseconds = DEFAULT_STALL_MS)
    {
        auto lastEvent = std::chrono::steady_clock::now();
        for (;;)
        {
            if (finished())
                return true;
            SendPendingErrors();
            if (TakeRequests())
                lastEvent = std::chrono::steady_clock::now();
            SReceivedPacket packet;
            if (m_device.Next(packet, 20))
            {
                lastEvent = std::chrono::steady_clock::now();
                HandlePacket(packet);
            }
            else if (std::chrono::steady_clock::now() - lastEvent > std::chrono::milliseconds(stallMilliseconds))
            {
                m_iSilentMilliseconds = static_cast<int>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - lastEvent)
                        .count());
                return false;
            }
        }
    }

    // What the server saw, for a failure message: the requested names with their tokens and
    // what each transfer got, and the silence that ended the last Serve.
    std::string Describe() const
    {
        std::ostringstream text;
        text << "silent for " << m_iSilentMilliseconds << " ms; requests:";
        for (const SRequestSeen& seen : m_vSeen)
        {
            text << " " << seen.m_sName << "#" << seen.m_uiToken;
            auto found = m_mTransfers.find(seen.m_uiToken);
            if (found == m_mTransfers.end())
                text << "(missing)";
            else
                text << "(" << found->second.m_sBytes.size() << " bytes, ranges " << found->second.m_iRanges
                     << (found->second.m_bCut ? ", cut" : "") << ")";
        }
        text << "; acks " << m_iAcks << ", packets " << m_iPackets << ", command texts " << m_iCommands;
        if (m_device.Ended())
            text << "; the server ended the connection";
        return text.str();
    }

    // The file (directory/name) is cut after this many bytes: the file error follows once
    // the test's condition holds (the blocks before it were taken).
    void FailAfter(const std::string& path, unsigned long long bytes, std::function<bool()> taken)
    {
        m_mFailAfter[path] = bytes;
        m_fnTaken = std::move(taken);
    }
    // Names requested, in order (each once per transfer).
    const std::vector<std::string>& Requested() const { return m_vRequested; }
    // Requested directories, one per requested name.
    const std::vector<std::string>& RequestedDirectories() const { return m_vDirectories; }
    int Acks() const { return m_iAcks; }

private:
    struct STransfer
    {
        std::string m_sBytes;
        unsigned long long m_ullLimit = 0;
        bool m_bCut = false;
        bool m_bErrorPending = false;
        int m_iRanges = 0;
    };
    struct SRequestSeen
    {
        std::string m_sName;
        unsigned int m_uiToken = 0;
    };

    void SendPendingErrors()
    {
        for (auto& entry : m_mTransfers)
        {
            if (entry.second.m_bErrorPending && (!m_fnTaken || m_fnTaken()))
            {
                entry.second.m_bErrorPending = false;
                m_device.SendFramed(SimplePacket(SBPF::BPT_FILE_TRANSFER_ERROR, entry.first, m_uiDevice));
            }
        }
    }

    bool TakeRequests()
    {
        const std::string& text = m_device.Messages();
        bool any = false;
        for (;;)
        {
            size_t at = text.find("<vuz:ReceiveToken>", m_stCursor);
            if (at == std::string::npos)
                return any;
            size_t start = text.rfind("<vuz:Message", at);
            size_t end = text.find("</vuz:Message>", at);
            if (start == std::string::npos || end == std::string::npos)
                return any;
            m_stCursor = end;
            any = true;
            ++m_iCommands;
            unsigned int token =
                static_cast<unsigned int>(std::strtoul(TagValue(text, "vuz:ReceiveToken", start, end).c_str(), nullptr, 10));
            unsigned long long offset = std::strtoull(TagValue(text, "vuz:Position", start, end).c_str(), nullptr, 10);
            unsigned long long size = std::strtoull(TagValue(text, "vuz:Size", start, end).c_str(), nullptr, 10);
            std::string directory = TagValue(text, "vuz:Directory", start, end);
            std::string name = TagValue(text, "vuz:Name", start, end);
            std::string path = directory.empty() ? name : directory + "/" + name;
            if (m_mTransfers.find(token) == m_mTransfers.end())
            {
                m_vRequested.push_back(name);
                m_vDirectories.push_back(directory);
                m_vSeen.push_back(SRequestSeen{name, token});
                STransfer transfer;
                if (!storagetest::Exists(m_sFolder + "/" + path))
                {
                    m_device.SendFramed(SimplePacket(SBPF::BPT_FILE_TRANSFER_ERROR, token, m_uiDevice));
                    continue;
                }
                transfer.m_sBytes = Contents(m_sFolder + "/" + path);
                auto cut = m_mFailAfter.find(path);
                transfer.m_ullLimit = cut == m_mFailAfter.end() ? transfer.m_sBytes.size() : cut->second;
                m_mTransfers[token] = transfer;
            }
            SendRange(token, offset, size);
        }
    }

    void SendRange(unsigned int token, unsigned long long offset, unsigned long long size)
    {
        STransfer& transfer = m_mTransfers[token];
        ++transfer.m_iRanges;
        if (transfer.m_bCut)
            return;
        unsigned long long total = transfer.m_sBytes.size();
        if (offset > total)
        {
            m_device.SendFramed(SimplePacket(SBPF::BPT_FILE_TRANSFER_ERROR, token, m_uiDevice));
            return;
        }
        if (size == 0 || offset + size > total)
            size = total - offset;
        if (size == 0)
            m_device.SendFramed(DeviceBlockPacket(m_uiDevice, token, total, offset, std::string()));
        for (unsigned long long at = offset; at < offset + size; at += 1000)
        {
            if (at >= transfer.m_ullLimit)
            {
                transfer.m_bCut = true;
                transfer.m_bErrorPending = true;
                return;
            }
            size_t length = static_cast<size_t>(std::min<unsigned long long>(1000, offset + size - at));
            m_device.SendFramed(
                DeviceBlockPacket(m_uiDevice, token, total, at, transfer.m_sBytes.substr(static_cast<size_t>(at), length)));
        }
        m_device.SendFramed(SimplePacket(SBPF::BPT_DEVICE_BLOCKS_SENT, token, m_uiDevice));
    }

    void HandlePacket(const SReceivedPacket& packet)
    {
        ++m_iPackets;
        if (m_mTransfers.find(packet.m_uiToken) == m_mTransfers.end())
            return;
        if (packet.m_iType == SBPF::BPT_BLOCK_RECEIVED || packet.m_iType == SBPF::BPT_BLOCKS_RECEIVED)
            ++m_iAcks;
        else if (packet.m_iType == SBPF::BPT_REQUEST_SEQUENCE)
            SendRange(packet.m_uiToken, packet.m_ullOffset, packet.m_ullSize);
    }

    CDeviceClient& m_device;
    std::string m_sFolder;
    unsigned int m_uiDevice;
    size_t m_stCursor;
    std::map<unsigned int, STransfer> m_mTransfers;
    std::map<std::string, unsigned long long> m_mFailAfter;
    std::function<bool()> m_fnTaken;
    std::vector<std::string> m_vRequested;
    std::vector<std::string> m_vDirectories;
    std::vector<SRequestSeen> m_vSeen;
    int m_iAcks = 0;
    int m_iPackets = 0;
    int m_iCommands = 0;
    int m_iSilentMilliseconds = 0;
};

} // namespace downloadtest
