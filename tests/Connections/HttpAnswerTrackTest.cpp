// Where an answer on a connection ends, read only from its head and the method of its request:
// body bytes that read as a head are body, an answer to HEAD has none, a 1xx head is followed by
// the final one, chunks end at the last chunk, and an answer without a length lasts until the
// close. An answer its writer frames passes unread until the writer says it is whole.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Connections/HttpAnswerTrack.h"

namespace
{

const std::string FAKE_HEAD = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n";

struct SWrite
{
    std::string m_sBytes;
    bool m_bCompleted;
    bool m_bEnds;
};

struct SCase
{
    const char* m_szName;
    bool m_bHeadRequest;
    std::vector<SWrite> m_vWrites;
    CHttpAnswerTrack::EState m_eFinal;
};

} // namespace

TEST(HttpAnswerTrack, ReadsEachAnswersEndFromItsHeadAlone)
{
    const SCase cases[] = {
        {"BodyThatReadsAsAHead",
         false,
         {{"HTTP/1.1 206 Partial Content\r\nContent-Length: 60\r\n\r\n", false, false},
          {FAKE_HEAD, false, false},
          {std::string(60 - FAKE_HEAD.size() - 1, 'x'), false, false},
          {"x", true, false}},
         CHttpAnswerTrack::AT_HEAD},
        {"HeadAndBodyInOneWrite", false, {{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true, false}}, CHttpAnswerTrack::AT_HEAD},
        {"HeadSplitAnywhere",
         false,
         {{"HTTP/1.", false, false}, {"1 200 OK\r\nContent-Le", false, false}, {"ngth: 5\r\n\r", false, false},
          {"\nhel", false, false}, {"lo", true, false}},
         CHttpAnswerTrack::AT_HEAD},
        {"HeadRequestWithALength", true, {{"HTTP/1.1 200 OK\r\nContent-Length: 3000\r\n\r\n", true, false}},
         CHttpAnswerTrack::AT_HEAD},
        {"HeadRequestWithoutALength", true, {{"HTTP/1.1 200 OK\r\nContent-Type: video/x-flv\r\n\r\n", true, false}},
         CHttpAnswerTrack::AT_HEAD},
        {"ChallengeToHead", true,
         {{"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\nContent-Length: 123\r\n\r\n", true,
           false}},
         CHttpAnswerTrack::AT_HEAD},
        {"NoContent", false, {{"HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n", true, false}},
         CHttpAnswerTrack::AT_HEAD},
        {"NotModified", false, {{"HTTP/1.1 304 Not Modified\r\n\r\n", true, false}}, CHttpAnswerTrack::AT_HEAD},
        {"InterimThenFinalInOneWrite", false,
         {{"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nbody", false, true}},
         CHttpAnswerTrack::AT_UNTIL_CLOSE},
        {"InterimThenFinalWithALength", false,
         {{"HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n", false, false},
          {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx", true, false}},
         CHttpAnswerTrack::AT_HEAD},
        {"CloseWithALength", false, {{"HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", true, true}},
         CHttpAnswerTrack::AT_HEAD},
        {"NoLength", false, {{"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n", false, true}, {FAKE_HEAD, false, false}},
         CHttpAnswerTrack::AT_UNTIL_CLOSE},
        {"OtherCodingLast", false, {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\nzz", false, true}},
         CHttpAnswerTrack::AT_UNTIL_CLOSE},
        {"LengthsThatDiffer", false, {{"HTTP/1.1 200 OK\r\nContent-Length: 2, 3\r\n\r\nok", false, true}},
         CHttpAnswerTrack::AT_UNTIL_CLOSE},
        {"Chunks",
         false,
         {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", false, false},
          {"2D\r\n" + FAKE_HEAD + "\r\n", false, false},
          {"0\r\nX-Trailer: 1\r\n", false, false},
          {"\r\n", true, false}},
         CHttpAnswerTrack::AT_HEAD},
        {"BrokenChunk", false, {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, true}},
         CHttpAnswerTrack::AT_UNTIL_CLOSE},
        {"Switch", false,
         {{"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", true, false}, {"\x81\x02hi", false, false}},
         CHttpAnswerTrack::AT_OTHER_PROTOCOL},
        {"NoAnswerAtAll", false, {{"<html>", false, true}}, CHttpAnswerTrack::AT_UNTIL_CLOSE},
        {"HeadWithoutEnd", false, {{"HTTP/1.1 200 OK\r\nX: " + std::string(CHttpAnswerTrack::MAX_HEAD, 'x'), false, true}},
         CHttpAnswerTrack::AT_UNTIL_CLOSE},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_szName);
        CHttpAnswerTrack track;
        track.BeginRequest(c.m_bHeadRequest);
        bool completed = false;
        for (size_t i = 0; i < c.m_vWrites.size(); ++i)
        {
            SCOPED_TRACE("write " + std::to_string(i + 1));
            const SWrite& write = c.m_vWrites[i];
            EXPECT_EQ(!completed, track.IsAnswerOwed());
            CHttpAnswerTrack::SNote note = track.Feed(write.m_sBytes.data(), write.m_sBytes.size());
            completed = completed || note.m_bCompleted;
            EXPECT_EQ(write.m_bCompleted, note.m_bCompleted);
            EXPECT_EQ(write.m_bEnds, note.m_bEndsConnection);
        }
        EXPECT_EQ(c.m_eFinal, track.GetState());
        bool whole = c.m_eFinal == CHttpAnswerTrack::AT_HEAD || c.m_eFinal == CHttpAnswerTrack::AT_OTHER_PROTOCOL;
        EXPECT_EQ(!whole, track.IsAnswerOwed());
        EXPECT_FALSE(track.IsAnswerUnfinished());
    }
}

// Answers one after the other on a kept connection: each request's method goes with its own
// answer, and an answer whose body is still going is unfinished.
TEST(HttpAnswerTrack, FollowsAnswersInTurn)
{
    CHttpAnswerTrack track;
    track.BeginRequest(true);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n";
    EXPECT_TRUE(track.Feed(head.data(), head.size()).m_bCompleted);
    track.BeginRequest(false);
    EXPECT_FALSE(track.Feed(head.data(), head.size()).m_bCompleted);
    EXPECT_TRUE(track.IsAnswerUnfinished());
    EXPECT_EQ(4u, track.GetBodyLeft());
    // The rest of the body and a next answer nobody asked for, in one write.
    const std::string rest = "bodyHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx";
    CHttpAnswerTrack::SNote note = track.Feed(rest.data(), rest.size());
    EXPECT_TRUE(note.m_bCompleted);
    EXPECT_FALSE(note.m_bEndsConnection);
    EXPECT_FALSE(track.IsAnswerOwed());
    EXPECT_EQ(CHttpAnswerTrack::AT_HEAD, track.GetState());
}

// A relayed answer: its writer frames it. Its bytes, a head without a length included, say
// nothing; the writer's word ends it, with or without the connection.
TEST(HttpAnswerTrack, AWriterFramedAnswerEndsAtTheWritersWord)
{
    for (bool ends : {false, true})
    {
        SCOPED_TRACE(ends ? "lasting until the close" : "of a known end");
        CHttpAnswerTrack track;
        track.BeginRequest(false);
        track.SetWriterFramed();
        CHttpAnswerTrack::SNote note = track.Feed(FAKE_HEAD.data(), FAKE_HEAD.size());
        EXPECT_FALSE(note.m_bCompleted);
        EXPECT_FALSE(note.m_bEndsConnection);
        EXPECT_TRUE(track.IsAnswerUnfinished());
        note = track.Complete(ends);
        EXPECT_TRUE(note.m_bCompleted);
        EXPECT_EQ(ends, note.m_bEndsConnection);
        EXPECT_FALSE(track.IsAnswerOwed());
        // Once whole, the writer's word counts no more.
        EXPECT_FALSE(track.Complete(ends).m_bCompleted);
    }
    // An answer cut short: nothing after it is waited for.
    CHttpAnswerTrack track;
    track.BeginRequest(false);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 400\r\n\r\nsome";
    track.Feed(head.data(), head.size());
    EXPECT_TRUE(track.IsAnswerUnfinished());
    track.Abandon();
    EXPECT_FALSE(track.IsAnswerUnfinished());
    EXPECT_FALSE(track.Feed(head.data(), head.size()).m_bCompleted);
}
