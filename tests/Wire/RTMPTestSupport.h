#pragma once

// Shared pieces of the RTMP tests: a connection that hands out fixed bytes in pieces, a
// connection over a plain socket, building AMF0 command messages into chunks, and a
// test RTMP server on 127.0.0.1 that answers the plain handshake and the commands a client
// needs answered, while the chunk reader decodes everything the client writes.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Network/BufferedConnectionReader.h"
#include "Network/ConnectionInterfaces.h"
#include "Runtime/Sticky.h"
#include "Wire/RTMPPacket.h"
#include "Wire/RTMPPropertiesVector.h"
#include "Wire/RTMPValue.h"
#include "Wire/RTMPValuesVector.h"

namespace rtmptest
{

// A connection over fixed bytes that lets at most `piece` bytes through per receive
// (0: all). Bytes beyond `arrived` have not come in yet.
class CPiecesConnection : public IConnection
{
public:
    CPiecesConnection(std::string data, size_t piece) : m_sData(std::move(data)), m_uiPiece(piece)
    {
        m_uiArrived = m_sData.size();
    }

    void Disconnect() override {}
    int GetCurrentWriteQueueLength() override { return 0; }
    int Send(const void*, int, IDataTransportHandler*) override { return 0; }
    int Receive(void* buffer, int size) override
    {
        if (m_bFail)
            return -1;
        size_t count = std::min(static_cast<size_t>(std::max(size, 0)), Available());
        memcpy(buffer, m_sData.data() + m_uiRead, count);
        m_uiRead += count;
        return static_cast<int>(count);
    }
    EConnectionStatus GetConnectionStatus() override { return CS_CONNECTION_OPEN; }
    EReconnectResult Reconnect() override { return RR_NOT_POSSIBLE; }
    EReadQueueStatus GetReadQueueStatus() override { return Available() > 0 ? ERQS_NOT_EMPTY : ERQS_EMPTY; }
    int GetAvailableReadQueueLength() override { return m_bFail ? 1 : static_cast<int>(Available()); }
    int GetAvailableWriteQueueLength() override { return 0; }
    int GetMaxWriteQueueLength() override { return 0; }
    long long GetOutputQueueDelayTime() override { return 0; }

    void SetArrived(size_t count) { m_uiArrived = std::min(count, m_sData.size()); }
    size_t Delivered() const { return m_uiRead; }
    bool m_bFail = false;

protected:
    ~CPiecesConnection() = default;

private:
    size_t Available() const
    {
        size_t left = m_uiArrived > m_uiRead ? m_uiArrived - m_uiRead : 0;
        return m_uiPiece == 0 ? left : std::min(left, m_uiPiece);
    }

    std::string m_sData;
    size_t m_uiPiece;
    size_t m_uiRead = 0;
    size_t m_uiArrived;
};

// A connection over a connected socket of the test's own; receiving never waits.
class CSocketConnection : public IConnection
{
public:
    explicit CSocketConnection(int socket) : m_iSocket(socket) {}

    void Disconnect() override { shutdown(m_iSocket, SHUT_RDWR); }
    int GetCurrentWriteQueueLength() override { return 0; }
    int Send(const void* data, int length, IDataTransportHandler*) override
    {
        const char* bytes = static_cast<const char*>(data);
        int sent = 0;
        while (sent < length)
        {
            ssize_t count = send(m_iSocket, bytes + sent, static_cast<size_t>(length - sent), MSG_NOSIGNAL);
            if (count <= 0)
                return sent;
            sent += static_cast<int>(count);
        }
        return sent;
    }
    int Receive(void* buffer, int size) override
    {
        ssize_t count = recv(m_iSocket, buffer, static_cast<size_t>(size), MSG_DONTWAIT);
        if (count < 0)
            return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
        m_sReceived.append(static_cast<const char*>(buffer), static_cast<size_t>(count));
        return static_cast<int>(count);
    }
    EConnectionStatus GetConnectionStatus() override { return CS_CONNECTION_OPEN; }
    EReconnectResult Reconnect() override { return RR_NOT_POSSIBLE; }
    EReadQueueStatus GetReadQueueStatus() override
    {
        return GetAvailableReadQueueLength() > 0 ? ERQS_NOT_EMPTY : ERQS_EMPTY;
    }
    int GetAvailableReadQueueLength() override
    {
        int count = 0;
        return ioctl(m_iSocket, FIONREAD, &count) == 0 ? count : -1;
    }
    int GetAvailableWriteQueueLength() override { return 1 << 20; }
    int GetMaxWriteQueueLength() override { return 1 << 20; }
    long long GetOutputQueueDelayTime() override { return 0; }

    // Every byte received so far.
    std::string m_sReceived;

protected:
    ~CSocketConnection() { close(m_iSocket); }

private:
    int m_iSocket;
};

// A message's payload cut into chunks of chunkSize: a full header first, then 1-byte
// format-3 headers on the same chunk stream.
inline std::string Chunked(unsigned char chunkStream, unsigned int timestamp, unsigned int type,
                           unsigned int streamID, const std::string& payload, unsigned int chunkSize = 128)
{
    unsigned char header[12];
    SRTMPPacket first(chunkStream, timestamp, static_cast<unsigned int>(payload.size()), type, streamID);
    std::string out(reinterpret_cast<char*>(header), static_cast<size_t>(first.WriteHeader(header)));
    for (size_t done = 0; done < payload.size(); done += chunkSize)
    {
        if (done > 0)
        {
            SRTMPPacket next(chunkStream);
            out.append(reinterpret_cast<char*>(header), static_cast<size_t>(next.WriteHeader(header)));
        }
        out.append(payload, done, chunkSize);
    }
    return out;
}

// The AMF0 bytes of the values; empty when they do not fit in 64 KiB.
inline std::string Encoded(const CRTMPValuesVector& values)
{
    std::vector<unsigned char> buffer(65536);
    int end = values.Write(buffer.data(), 0, static_cast<unsigned int>(buffer.size()));
    if (end < 0)
        return std::string();
    return std::string(reinterpret_cast<char*>(buffer.data()), static_cast<size_t>(end));
}

// An object from (name, value) pairs.
inline CRTMPPropertiesVector* Object(std::vector<std::pair<const char*, SRTMPValue>> properties)
{
    CRTMPPropertiesVector* object = new CRTMPPropertiesVector();
    for (auto& property : properties)
        object->SetValue(property.first, std::move(property.second));
    return object;
}

// One message the test server read, with its AMF0 values when it is a command or data message.
struct SReceivedMessage
{
    SRTMPPacketParams m_rppParams;
    std::string m_sPayload;
    bool m_bDecoded = false;
    CRTMPValuesVector m_rvvValues;

    std::string Name() const
    {
        if (m_rvvValues.empty() || m_rvvValues[0].GetString() == nullptr)
            return std::string();
        return *m_rvvValues[0].GetString();
    }
};

// A client program run by the shell, killed when the runner goes.
class CPeerProcess
{
public:
    explicit CPeerProcess(const std::string& command, const std::string& logPath)
    {
        // Everything the child needs is made before the fork.
        std::string line = "exec " + command;
        m_pid = fork();
        if (m_pid == 0)
        {
            int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int nothing = open("/dev/null", O_RDONLY);
            if (log >= 0)
            {
                dup2(log, 1);
                dup2(log, 2);
            }
            if (nothing >= 0)
                dup2(nothing, 0);
            execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~CPeerProcess() { Stop(); }
    void Stop()
    {
        if (m_pid > 0)
        {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }
    bool Started() const { return m_pid > 0; }

private:
    pid_t m_pid = -1;
};

// A test RTMP server for one client on 127.0.0.1: answers the plain handshake, then reads
// the client's messages with the chunk reader, answering connect, createStream and publish
// (and nothing else) until the stop condition holds or the time is up.
class CTestRTMPServer
{
public:
    CTestRTMPServer()
    {
        m_iListen = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        socklen_t size = sizeof(address);
        if (m_iListen < 0 || bind(m_iListen, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            listen(m_iListen, 1) != 0 ||
            getsockname(m_iListen, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            return;
        m_iPort = ntohs(address.sin_port);
    }
    ~CTestRTMPServer()
    {
        if (m_iListen >= 0)
            close(m_iListen);
    }

    int Port() const { return m_iPort; }
    // A chunk size other than 128 is announced to the client before the answer to connect,
    // and the server's messages are cut by it from then on.
    void SetOutChunkSize(unsigned int size) { m_uiOutChunkSize = size; }

    // Serves one client; false with a reason in `error` when the handshake or the reading
    // failed before the stop condition held.
    bool Serve(const std::function<bool(const std::vector<SReceivedMessage>&)>& done, int seconds,
               std::string& error)
    {
        m_tpDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        if (!WaitReadable(m_iListen))
            return Fail(error, "no client connected");
        int client = accept(m_iListen, nullptr, nullptr);
        if (client < 0)
            return Fail(error, "accept failed");
        m_iClient = client;
        auto* connection = new AutoDeleteSimpleObjectImpl<CSocketConnection>(client);
        connection->AddRef();
        CBufferedConnectionReader reader(connection, 65536);
        connection->Release();
        m_pConnection = connection;

        // C0 and C1 in, S0 S1 S2 out, C2 in. S1 carries zeros where a version would ask for
        // the digest handshake.
        std::string c0c1 = ReadExactly(reader, 1 + 1536);
        if (c0c1.size() != 1537 || c0c1[0] != 3)
            return Fail(error, "no plain C0/C1 from the client");
        std::string reply(1, '\x03');
        std::string s1(1536, '\0');
        for (size_t i = 8; i < s1.size(); ++i)
            s1[i] = static_cast<char>(i * 7 + 1);
        reply += s1;
        reply += c0c1.substr(1);
        connection->Send(reply.data(), static_cast<int>(reply.size()), nullptr);
        if (ReadExactly(reader, 1536).size() != 1536)
            return Fail(error, "no C2 from the client");

        SRTMPPacketsReference& references = m_rprReferences;
        SRTMPPacket packet;
        while (!done(m_vMessages))
        {
            int result = packet.Read(reader, &references);
            if (result == SRTMPPacket::RPR_NEED_MORE)
            {
                if (!WaitReadable(client))
                    return Fail(error, "the client stopped before the expected messages came");
                continue;
            }
            if (result != SRTMPPacket::RPR_MESSAGE)
                return Fail(error, "chunk reader result " + std::to_string(result));
            SReceivedMessage message;
            message.m_rppParams = packet.m_rppParams;
            message.m_sPayload.assign(reinterpret_cast<const char*>(packet.GetPayload()), packet.GetPayloadLength());
            unsigned int type = packet.m_rppParams.m_uiMessageType;
            if (type == 20 || type == 18)
            {
                const unsigned char* data = reinterpret_cast<const unsigned char*>(message.m_sPayload.data());
                message.m_bDecoded =
                    message.m_rvvValues.Read(data, 0, static_cast<unsigned int>(message.m_sPayload.size())) ==
                    static_cast<int>(message.m_sPayload.size());
            }
            m_vMessages.push_back(std::move(message));
            Answer(m_vMessages.back());
        }
        m_sReceived = connection->m_sReceived.substr(1537 + 1536);
        m_pConnection = nullptr;
        return true;
    }

    const std::vector<SReceivedMessage>& Messages() const { return m_vMessages; }
    // What the client sent after the handshake, as it came.
    const std::string& Received() const { return m_sReceived; }
    // The chunk size the client set for its messages.
    unsigned int InChunkSize() const { return m_rprReferences.GetInChunkSize(); }

private:
    bool Fail(std::string& error, const std::string& reason)
    {
        error = reason;
        m_pConnection = nullptr;
        return false;
    }

    bool WaitReadable(int socket)
    {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_tpDeadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd entry{socket, POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(left.count())) != 1)
            return false;
        // A closed peer reads as readable with nothing left.
        if (socket != m_iListen)
        {
            char byte;
            if (recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0)
                return false;
        }
        return true;
    }

    std::string ReadExactly(CBufferedConnectionReader& reader, size_t count)
    {
        std::string bytes(count, '\0');
        size_t done = 0;
        while (done < count)
        {
            int got = reader.Read(&bytes[done], static_cast<int>(count - done), false);
            if (got < 0)
                break;
            done += static_cast<size_t>(got);
            if (done < count && !WaitReadable(m_iClient))
                break;
        }
        bytes.resize(done);
        return bytes;
    }

    void SendCommand(unsigned int streamID, CRTMPValuesVector values)
    {
        std::string payload = Encoded(values);
        std::string bytes = Chunked(3, 0, 20, streamID, payload, m_uiOutChunkSize);
        m_pConnection->Send(bytes.data(), static_cast<int>(bytes.size()), nullptr);
    }

    void Answer(const SReceivedMessage& message)
    {
        if (message.m_rppParams.m_uiMessageType != 20 || message.m_rvvValues.size() < 2)
            return;
        std::string name = message.Name();
        double transaction = message.m_rvvValues[1].GetNumber();
        CRTMPValuesVector values;
        if (name == "connect")
        {
            if (m_uiOutChunkSize != 128)
            {
                std::string size(4, '\0');
                for (int i = 0; i < 4; ++i)
                    size[static_cast<size_t>(i)] = static_cast<char>(m_uiOutChunkSize >> (24 - 8 * i));
                std::string bytes = Chunked(2, 0, SRTMPPacket::MT_SET_CHUNK_SIZE, 0, size);
                m_pConnection->Send(bytes.data(), static_cast<int>(bytes.size()), nullptr);
            }
            values.emplace_back("_result");
            values.emplace_back(transaction);
            values.emplace_back(Object({{"fmsVer", SRTMPValue("FMS/3,0,1,123")}, {"capabilities", SRTMPValue(31.0)}}));
            values.emplace_back(Object({{"level", SRTMPValue("status")},
                                        {"code", SRTMPValue("NetConnection.Connect.Success")},
                                        {"description", SRTMPValue("Connection succeeded.")},
                                        {"objectEncoding", SRTMPValue(0.0)}}));
            SendCommand(0, std::move(values));
        }
        else if (name == "createStream")
        {
            values.emplace_back("_result");
            values.emplace_back(transaction);
            values.emplace_back(SRTMPValue::RVT_NULL);
            values.emplace_back(1.0);
            SendCommand(0, std::move(values));
        }
        else if (name == "publish")
        {
            values.emplace_back("onStatus");
            values.emplace_back(0.0);
            values.emplace_back(SRTMPValue::RVT_NULL);
            values.emplace_back(Object({{"level", SRTMPValue("status")},
                                        {"code", SRTMPValue("NetStream.Publish.Start")},
                                        {"description", SRTMPValue("Publishing.")}}));
            SendCommand(1, std::move(values));
        }
    }

    int m_iListen = -1;
    int m_iPort = 0;
    int m_iClient = -1;
    SRTMPPacketsReference m_rprReferences;
    unsigned int m_uiOutChunkSize = 128;
    IConnection* m_pConnection = nullptr;
    std::chrono::steady_clock::time_point m_tpDeadline;
    std::vector<SReceivedMessage> m_vMessages;
    std::string m_sReceived;
};

} // namespace rtmptest
