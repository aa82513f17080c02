#pragma once

// Where the answer on an accepted HTTP connection stands, read from the bytes written: each
// answer begins with its head, and only that head, with the method of the request it answers,
// tells how the answer ends (no body for HEAD, 1xx, 204 and 304; a Content-Length; chunks; or
// a body that lasts until the close). Body bytes are counted, never read, so a body that holds
// "HTTP/1." is body. A request's answer is owed from its dispatch until its last byte has been
// written; an answer whose writer frames it itself (a relayed one) is owed until the writer
// says it is whole. Not locked: its owner orders the calls.

#include <cstddef>
#include <string>

class CHttpAnswerTrack
{
public:
    enum EState
    {
        AT_HEAD,           // the next bytes are an answer's head
        AT_BODY,           // body bytes of a known length
        AT_CHUNKS,         // a chunked body, up to its last chunk and trailer
        AT_UNTIL_CLOSE,    // the rest of the connection is this answer's
        AT_WRITER_FRAMED,  // the writer frames the answer and says when it is whole
        AT_OTHER_PROTOCOL, // after a 101, the connection speaks something else
        AT_ABANDONED,      // the answer was cut short; nothing after it is an answer
    };
    // What one write did.
    struct SNote
    {
        // The owed answer has its last byte.
        bool m_bCompleted = false;
        // An answer's head says the connection ends after it ("Connection: close", a body
        // until the close, bytes that are no answer).
        bool m_bEndsConnection = false;
    };
    // The longest head read; a longer one is taken as an answer until the close.
    static constexpr size_t MAX_HEAD = 65536;

    // A request was dispatched: its answer is owed. head: the request is a HEAD.
    void BeginRequest(bool head);
    // Bytes written on the connection, in order.
    SNote Feed(const char* data, size_t length);
    // The owed answer is framed by its writer: its bytes are passed unread until Complete.
    void SetWriterFramed();
    // The writer's answer is whole.
    SNote Complete(bool endsConnection);
    // The answer was cut short and the connection ends: nothing is waited for any more.
    void Abandon();
    // Where a head ends (just after its empty line) in text, searched from from; 0 while it
    // goes on. Lines end in LF with or without CR.
    static size_t FindHeadEnd(const std::string& text, size_t from);

    EState GetState() const { return m_eState; }
    // A dispatched request's answer does not have its last byte yet.
    bool IsAnswerOwed() const { return m_bOwed; }
    // Owed, and still to be written by someone (a body until the close goes on by itself).
    bool IsAnswerUnfinished() const
    {
        return m_bOwed && m_eState != AT_UNTIL_CLOSE && m_eState != AT_ABANDONED && m_eState != AT_OTHER_PROTOCOL;
    }
    unsigned long long GetBodyLeft() const { return m_ullBodyLeft; }
    // The owed answer is to a HEAD request: its head goes alone.
    bool IsAnswerToHead() const { return m_bOwed && m_bHeadRequest; }

private:
    // The head is whole in m_sHead: the state after it.
    void ReadHead(SNote& note);
    void Finish(SNote& note);
    // Chunked body bytes from data on; the count used (less than length once the body ended).
    size_t FeedChunks(const char* data, size_t length, SNote& note);
    // Counts up to available bytes against the body left; returns how many.
    size_t CountBody(size_t available);

    enum EChunkState
    {
        CS_SIZE,     // the chunk-size line
        CS_DATA,     // the chunk's bytes
        CS_DATA_END, // the line end after them
        CS_TRAILER,  // trailer lines up to the empty one
    };
    // The longest chunk-size or trailer line; a longer one ends the connection.
    static constexpr size_t MAX_CHUNK_LINE = 4096;

    EState m_eState = AT_HEAD;
    bool m_bOwed = false;
    bool m_bHeadRequest = false;
    unsigned long long m_ullBodyLeft = 0;
    EChunkState m_eChunk = CS_SIZE;
    // The head read so far; in a chunked body, the line being read.
    std::string m_sHead;
};
