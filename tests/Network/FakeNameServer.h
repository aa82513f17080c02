#pragma once

// A name server of the test's own on a loopback address: it takes the resolver's queries
// and answers with whatever bytes a test builds, from wherever the test says.

#include <string>
#include <vector>

#include "Support/DatagramTestSupport.h"

namespace datagram_test
{

// One received DNS query.
struct SDnsQuery
{
    std::vector<unsigned char> m_vBytes;
    sockaddr_in m_saFrom{};
    unsigned short m_usID = 0;
    std::string m_sName;                   // the question, dotted
    std::vector<unsigned char> m_vQuestion;  // the question's bytes: name, type, class
};

inline void PutBE16(std::vector<unsigned char>& out, unsigned int value)
{
    out.push_back(static_cast<unsigned char>((value >> 8) & 0xFF));
    out.push_back(static_cast<unsigned char>(value & 0xFF));
}

inline void PutName(std::vector<unsigned char>& out, const std::string& name)
{
    size_t start = 0;
    while (start < name.size())
    {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos)
            dot = name.size();
        out.push_back(static_cast<unsigned char>(dot - start));
        out.insert(out.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    out.push_back(0);
}

// A resource record: the name bytes as given, then type, class, a TTL and the data.
inline void PutRecord(std::vector<unsigned char>& out, const std::vector<unsigned char>& name, unsigned int type,
                      unsigned int klass, const std::vector<unsigned char>& data)
{
    out.insert(out.end(), name.begin(), name.end());
    PutBE16(out, type);
    PutBE16(out, klass);
    PutBE16(out, 0);
    PutBE16(out, 60);
    PutBE16(out, static_cast<unsigned int>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
}

inline std::vector<unsigned char> AddressBytes(const char* dotted)
{
    in_addr address{};
    inet_pton(AF_INET, dotted, &address);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&address.s_addr);
    return std::vector<unsigned char>(p, p + 4);
}

// A header: identifier, flags and the four counts.
inline std::vector<unsigned char> Header(unsigned int id, unsigned int flags, unsigned int questions,
                                         unsigned int answers)
{
    std::vector<unsigned char> out;
    PutBE16(out, id);
    PutBE16(out, flags);
    PutBE16(out, questions);
    PutBE16(out, answers);
    PutBE16(out, 0);
    PutBE16(out, 0);
    return out;
}

// The usual answer to a query: its header with the response bit, its question, and one A
// record for the name by a pointer to the question.
inline std::vector<unsigned char> AnswerA(const SDnsQuery& query, const char* address)
{
    std::vector<unsigned char> out = Header(query.m_usID, 0x8180, 1, 1);
    out.insert(out.end(), query.m_vQuestion.begin(), query.m_vQuestion.end());
    PutRecord(out, {0xC0, 0x0C}, 1, 1, AddressBytes(address));
    return out;
}

class CFakeNameServer
{
public:
    explicit CFakeNameServer(const char* address = "127.0.0.1", int port = 0) : m_usSocket(address, port) {}

    bool IsBound() const { return m_usSocket.IsBound(); }
    int GetPort() const { return m_usSocket.GetPort(); }
    CUdpSocket& Socket() { return m_usSocket; }

    // The next query within the time; false when none came or it cannot be read.
    bool ReceiveQuery(SDnsQuery& query, int milliseconds = 3000)
    {
        if (!m_usSocket.Receive(query.m_vBytes, query.m_saFrom, milliseconds))
            return false;
        const std::vector<unsigned char>& b = query.m_vBytes;
        if (b.size() < 17)
            return false;
        query.m_usID = static_cast<unsigned short>((b[0] << 8) | b[1]);
        size_t position = 12;
        query.m_sName.clear();
        while (position < b.size() && b[position] != 0)
        {
            size_t length = b[position];
            if (position + 1 + length > b.size())
                return false;
            if (!query.m_sName.empty())
                query.m_sName += '.';
            query.m_sName.append(reinterpret_cast<const char*>(&b[position + 1]), length);
            position += 1 + length;
        }
        if (position + 5 > b.size())
            return false;
        query.m_vQuestion.assign(b.begin() + 12, b.begin() + static_cast<long>(position) + 5);
        return true;
    }

    bool ReceivesNothingWithin(int milliseconds) { return m_usSocket.ReceivesNothing(milliseconds); }

    bool Reply(const SDnsQuery& query, const std::vector<unsigned char>& bytes)
    {
        return m_usSocket.SendTo(bytes, query.m_saFrom);
    }

private:
    CUdpSocket m_usSocket;
};

} // namespace datagram_test
