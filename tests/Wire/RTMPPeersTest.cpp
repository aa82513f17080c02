// The chunk reader and the AMF0 codec on what real RTMP clients write: ffmpeg publishing a
// test picture and rtmpdump asking to play, each talking to a test server on 127.0.0.1.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

#include "../Data/ExternalTools.h"
#include "RTMPTestSupport.h"

using namespace rtmptest;

namespace
{

// Gives the first message whose leading AMF0 value is the string `name`, or null. The message type
// is not compared, so a data message with that name would match too. The pointer leads into the
// vector and holds only as long as the vector is left unchanged.
const SReceivedMessage* FindCommand(const std::vector<SReceivedMessage>& messages, const std::string& name)
{
    for (const SReceivedMessage& message : messages)
        if (message.Name() == name)
            return &message;
    return nullptr;
}

std::string PropertyText(const SRTMPValue& object, const char* name)
{
    const CRTMPPropertiesVector* properties = object.GetObject();
    const SRTMPValue* value = properties != nullptr ? properties->Find(name) : nullptr;
    return value != nullptr && value->GetString() != nullptr ? *value->GetString() : std::string("<none>");
}

// Reads the log and deletes it, so it can be called once per run, and only after Stop(), when the
// child can no longer write. A log that cannot be opened gives empty text.
std::string LogOf(const std::string& path)
{
    std::string text;
    FILE* file = fopen(path.c_str(), "r");
    if (file == nullptr)
        return text;
    char buffer[4096];
    size_t count;
    while ((count = fread(buffer, 1, sizeof(buffer), file)) > 0)
        text.append(buffer, count);
    fclose(file);
    remove(path.c_str());
    return text;
}

// Every command the client sent decoded whole, names in order.
std::vector<std::string> CommandNames(const std::vector<SReceivedMessage>& messages)
{
    std::vector<std::string> names;
    for (const SReceivedMessage& message : messages)
        if (message.m_rppParams.m_uiMessageType == 20)
        {
            // m_bDecoded holds only when the AMF0 reading ended exactly at the payload's last
            // byte. EXPECT lets the loop go on to the other commands, and ASSERT would not compile
            // in a function that returns a value.
            EXPECT_TRUE(message.m_bDecoded) << "command " << message.Name();
            names.push_back(message.Name());
        }
    return names;
}

// The client's bytes once more, arriving a few at a time: the same messages come out.
void ExpectSameOnReplay(const CTestRTMPServer& server)
{
    const std::vector<SReceivedMessage>& live = server.Messages();
    for (size_t piece : {1, 7, 100})
    {
        SCOPED_TRACE("replayed in pieces of " + std::to_string(piece));
        // Received() starts after the 1537 + 1536 handshake bytes, so the first byte replayed is a
        // chunk header.
        auto* connection = new AutoDeleteSimpleObjectImpl<CPiecesConnection>(server.Received(), piece);
        connection->AddRef();
        CBufferedConnectionReader reader(connection, 4096);
        // From here the connection lives by the reader's reference, so the pointer may be used
        // only while the reader exists.
        connection->Release();
        // Starts without the live run's state: a chunk size the client set must be learned again
        // from its message in the replayed bytes.
        SRTMPPacketsReference references;
        SRTMPPacket packet;
        size_t count = 0;
        size_t delivered = 0;
        int idle = 0;
        // Stops at the number of live messages, because the socket may have delivered bytes beyond
        // the message that ended Serve.
        while (count < live.size() && idle < 3)
        {
            int result = packet.Read(reader, &references);
            if (result == SRTMPPacket::RPR_NEED_MORE)
            {
                // Small pieces give many results in a row that need more, so only those without
                // newly delivered bytes count as idle. Three of them end the loop, and the count
                // check below then reports the missing messages.
                idle = connection->Delivered() == delivered ? idle + 1 : 0;
                delivered = connection->Delivered();
                continue;
            }
            // Leaves this function only; the calling test goes on.
            ASSERT_EQ(SRTMPPacket::RPR_MESSAGE, result);
            const SReceivedMessage& expected = live[count++];
            EXPECT_EQ(expected.m_rppParams.m_uiMessageType, packet.m_rppParams.m_uiMessageType);
            EXPECT_EQ(expected.m_rppParams.m_uiStreamID, packet.m_rppParams.m_uiStreamID);
            EXPECT_EQ(expected.m_sPayload, std::string(reinterpret_cast<const char*>(packet.GetPayload()),
                                                       packet.GetPayloadLength()));
        }
        EXPECT_EQ(live.size(), count);
    }
}

} // namespace

// ffmpeg publishing answers a server's chunk size with the same size for its own messages.
class RTMPPeersChunkSize : public ::testing::TestWithParam<unsigned int>
{
};

TEST_P(RTMPPeersChunkSize, FfmpegPublishIsDecoded)
{
    if (!tooltest::HasTool("ffmpeg"))
        GTEST_SKIP() << "ffmpeg (package ffmpeg) is not installed";
    CTestRTMPServer server;
    // Has to be set before Serve, which announces the size while answering connect.
    server.SetOutChunkSize(GetParam());
    ASSERT_GT(server.Port(), 0);
    // The process id keeps test processes running side by side from sharing a log.
    std::string log = "/tmp/rtmp_ffmpeg_" + std::to_string(getpid()) + ".log";
    // The server has been listening since its constructor, so ffmpeg may connect before Serve
    // accepts. With -re the 20 seconds of picture are sent in real time, which outlasts the 15
    // seconds Serve waits.
    CPeerProcess peer("ffmpeg -nostdin -hide_banner -loglevel warning -re -f lavfi -i testsrc=size=160x120:rate=10"
                      " -t 20 -f flv rtmp://127.0.0.1:" + std::to_string(server.Port()) + "/live/x",
                      log);
    // Tells only that the fork worked; a command that fails to run shows up as Serve failing, with
    // its output in the log.
    ASSERT_TRUE(peer.Started());
    std::string error;
    // Up to the first video frame, which follows the publish command and the metadata.
    bool served = server.Serve(
        [](const std::vector<SReceivedMessage>& messages) {
            // Serve asks before each read, the first time with no messages, so emptiness is tested
            // before back().
            return !messages.empty() && messages.back().m_rppParams.m_uiMessageType == 9;
        },
        15, error);
    // Stopping and reading the log come before the assertion, so a failed run also leaves no
    // process or log behind and can print what ffmpeg said.
    peer.Stop();
    std::string output = LogOf(log);
    ASSERT_TRUE(served) << error << "\nffmpeg said:\n" << output;

    const std::vector<SReceivedMessage>& messages = server.Messages();
    std::vector<std::string> names = CommandNames(messages);
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ("connect", names.front());

    const SReceivedMessage* connect = FindCommand(messages, "connect");
    ASSERT_NE(nullptr, connect);
    ASSERT_GE(connect->m_rvvValues.size(), 3u);
    // Values of a command: 0 is the name, 1 the transaction number, 2 the command object.
    EXPECT_EQ(1.0, connect->m_rvvValues[1].GetNumber());
    EXPECT_EQ("live", PropertyText(connect->m_rvvValues[2], "app"));
    EXPECT_EQ("rtmp://127.0.0.1:" + std::to_string(server.Port()) + "/live",
              PropertyText(connect->m_rvvValues[2], "tcUrl"));
    EXPECT_EQ(0u, connect->m_rppParams.m_uiStreamID);

    const SReceivedMessage* create = FindCommand(messages, "createStream");
    ASSERT_NE(nullptr, create);
    // connect took transaction 1, so a later command has a higher number.
    EXPECT_GT(create->m_rvvValues[1].GetNumber(), 1.0);

    const SReceivedMessage* publish = FindCommand(messages, "publish");
    ASSERT_NE(nullptr, publish);
    // The URL path /live/x is split: "live" went into connect as the app, and "x" comes here as
    // value 3. Value 4 is the publishing type, which also reads "live".
    ASSERT_GE(publish->m_rvvValues.size(), 5u);
    EXPECT_EQ(SRTMPValue::RVT_NULL, publish->m_rvvValues[2].m_eType);
    ASSERT_NE(nullptr, publish->m_rvvValues[3].GetString());
    EXPECT_EQ("x", *publish->m_rvvValues[3].GetString());
    ASSERT_NE(nullptr, publish->m_rvvValues[4].GetString());
    EXPECT_EQ("live", *publish->m_rvvValues[4].GetString());
    // The stream the server created.
    EXPECT_EQ(1u, publish->m_rppParams.m_uiStreamID);

    // The metadata: "@setDataFrame", "onMetaData" and an ECMA array of named properties.
    const SReceivedMessage* found = nullptr;
    // Without a break, the last data message is the one kept.
    for (const SReceivedMessage& message : messages)
        if (message.m_rppParams.m_uiMessageType == 18)
            found = &message;
    ASSERT_NE(nullptr, found);
    const SReceivedMessage& metadata = *found;
    ASSERT_TRUE(metadata.m_bDecoded);
    ASSERT_EQ(3u, metadata.m_rvvValues.size());
    EXPECT_EQ("@setDataFrame", metadata.Name());
    // The type is asserted before the array pointer is followed in the next step.
    ASSERT_EQ(SRTMPValue::RVT_ECMA_ARRAY, metadata.m_rvvValues[2].m_eType);
    const CRTMPPropertiesVector* properties = metadata.m_rvvValues[2].m_pmpvECMAArray->m_prpvProperties;
    ASSERT_NE(nullptr, properties);
    ASSERT_NE(nullptr, properties->Find("width"));
    EXPECT_EQ(160.0, properties->Find("width")->GetNumber());
    ASSERT_NE(nullptr, properties->Find("height"));
    EXPECT_EQ(120.0, properties->Find("height")->GetNumber());

    // The first video frame, read over many chunks, starts with its FLV tag byte: a key frame
    // (1 << 4) of Sorenson H.263 (2), the flv muxer's default codec.
    const SReceivedMessage& video = messages.back();
    EXPECT_EQ(GetParam(), server.InChunkSize());
    // Makes sure the frame took at least two chunks; a smaller one would leave joining them
    // untested.
    EXPECT_GT(video.m_sPayload.size(), server.InChunkSize());
    EXPECT_EQ(0x12, static_cast<unsigned char>(video.m_sPayload[0]));
    EXPECT_EQ(1u, video.m_rppParams.m_uiStreamID);
    // Received() is filled only when Serve succeeds, which was asserted above.
    ExpectSameOnReplay(server);
    std::printf("ffmpeg: %zu messages, chunk size %u, metadata %u bytes, first frame %u bytes\n", messages.size(),
                server.InChunkSize(), metadata.m_rppParams.m_uiMessageLength, video.m_rppParams.m_uiMessageLength);
}

// 128 is the protocol's default, for which the server announces nothing; 4096 and 1000 are sent in
// a set chunk size message, 1000 as the bytes 00 00 03 E8.
INSTANTIATE_TEST_SUITE_P(Sizes, RTMPPeersChunkSize, ::testing::Values(128u, 4096u, 1000u));

TEST(RTMPPeers, RtmpdumpPlayIsDecoded)
{
    if (!tooltest::HasTool("rtmpdump"))
        GTEST_SKIP() << "rtmpdump (package rtmpdump) is not installed";
    CTestRTMPServer server;
    ASSERT_GT(server.Port(), 0);
    std::string log = "/tmp/rtmp_rtmpdump_" + std::to_string(getpid()) + ".log";
    CPeerProcess peer("rtmpdump -q --live -m 15 -o /dev/null -r rtmp://127.0.0.1:" + std::to_string(server.Port()) +
                          "/live/x",
                      log);
    ASSERT_TRUE(peer.Started());
    std::string error;
    // Searches all messages so far for play. The server leaves play unanswered, so the test ends
    // with the request and no media is sent.
    bool served = server.Serve(
        [](const std::vector<SReceivedMessage>& messages) { return FindCommand(messages, "play") != nullptr; }, 15,
        error);
    peer.Stop();
    std::string output = LogOf(log);
    ASSERT_TRUE(served) << error << "\nrtmpdump said:\n" << output;

    const std::vector<SReceivedMessage>& messages = server.Messages();
    std::vector<std::string> names = CommandNames(messages);
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ("connect", names.front());
    const SReceivedMessage* connect = FindCommand(messages, "connect");
    ASSERT_GE(connect->m_rvvValues.size(), 3u);
    EXPECT_EQ("live", PropertyText(connect->m_rvvValues[2], "app"));
    EXPECT_NE(nullptr, FindCommand(messages, "createStream"));

    const SReceivedMessage* play = FindCommand(messages, "play");
    // play is not null here: Serve returns true only after its condition found that command.
    ASSERT_GE(play->m_rvvValues.size(), 4u);
    EXPECT_EQ(SRTMPValue::RVT_NULL, play->m_rvvValues[2].m_eType);
    ASSERT_NE(nullptr, play->m_rvvValues[3].GetString());
    EXPECT_EQ("x", *play->m_rvvValues[3].GetString());
    // The server's answer to createStream gave stream 1, and play must be sent on it.
    EXPECT_EQ(1u, play->m_rppParams.m_uiStreamID);
    ExpectSameOnReplay(server);
    std::printf("rtmpdump: %zu messages, commands:", messages.size());
    for (const std::string& name : names)
        std::printf(" %s", name.c_str());
    std::printf("\n");
}
