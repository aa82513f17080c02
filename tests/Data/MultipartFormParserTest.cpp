/*
 * Feeds multipart form bodies to CMultipartFormParser and compares the returned flag and the split
 * parts with expected values. Parse copies a body into an SParsed, which owns both the bytes and
 * the parser because the parts point into those bytes; ExpectParts then reads the parts while both
 * are alive. Hand-written bodies cover delimiters, header parameters, lookup and truncation. The
 * last test takes its body from a real curl process: CCurlCapture listens on a loopback port,
 * starts curl against it and hands back the headers, which supply the boundary, and the body.
 */
#include "Data/MultipartFormParser.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "Data/ExternalTools.h"
#include "Runtime/FileTestSupport.h"

// Handed to posix_spawnp so that curl runs with this process's environment.
extern char** environ;

namespace
{
struct SExpectedPart
{
    std::string m_sName;
    std::string m_sFileName;
    std::string m_sData;
};

// Parses a copy of the body held in a buffer of exactly its size, so that a read past the
// end is caught by the address sanitizer.
struct SParsed
{
    // The parts point into this buffer, so it must not be resized or destroyed while they are
    // read.
    std::vector<char> m_vBody;
    CMultipartFormParser m_mfpParser;
    // Can be false although parts were collected, so the tests check the flag and the parts
    // separately.
    bool m_bResult = false;
};

void Parse(const std::string& body, const std::string& boundary, SParsed& parsed)
{
    // A std::string keeps a terminating null after its last byte, where a one-byte overrun would
    // go unnoticed; the vector has no such spare byte.
    parsed.m_vBody.assign(body.begin(), body.end());
    // data() of an empty vector may or may not be null, so an empty body is passed explicitly as
    // null with length 0.
    parsed.m_bResult = parsed.m_mfpParser.FromBuffer(parsed.m_vBody.empty() ? nullptr : parsed.m_vBody.data(),
                                                     int(parsed.m_vBody.size()), boundary);
}

void ExpectParts(const SParsed& parsed, const std::vector<SExpectedPart>& expected, const std::string& label)
{
    const std::vector<SFormPart>& parts = parsed.m_mfpParser.GetParts();
    // Stops here on a mismatch, because the loop would otherwise index past the end of the shorter
    // expected list. An ASSERT leaves only this function; the calling test goes on with its next
    // case.
    ASSERT_EQ(parts.size(), expected.size()) << label;
    for (size_t i = 0; i < parts.size(); i++)
    {
        EXPECT_EQ(parts[i].m_sName, expected[i].m_sName) << label << " part " << i;
        EXPECT_EQ(parts[i].m_sFileName, expected[i].m_sFileName) << label << " part " << i;
        // A negative length would turn into a huge size_t in the string built next.
        ASSERT_GE(parts[i].m_iDataLength, 0);
        EXPECT_EQ(std::string(parts[i].m_pData, size_t(parts[i].m_iDataLength)), expected[i].m_sData)
            << label << " part " << i;
        // The data point into the body itself.
        EXPECT_GE(parts[i].m_pData, parsed.m_vBody.data()) << label;
        // Equality is allowed: the end of a part is one past its last byte and may at most
        // coincide with the end of the body.
        EXPECT_LE(parts[i].m_pData + parts[i].m_iDataLength, parsed.m_vBody.data() + parsed.m_vBody.size())
            << label;
    }
}

// Ends with the delimiter but without closing dashes, so that each case can add its own tail. The
// binary data is built with an explicit length of 5 because of its null byte; as a plain literal
// it would end after the first byte.
const std::string kTwoParts =
    std::string("--XyZ\r\n"
                "Content-Disposition: form-data; name=\"title\"\r\n"
                "\r\n"
                "Hello\r\n"
                "--XyZ\r\n"
                "Content-Disposition: form-data; name=\"upload\"; filename=\"a.bin\"\r\n"
                "Content-Type: application/octet-stream\r\n"
                "\r\n") +
    std::string("\x01\x00\r\n\xFF", 5) + "\r\n--XyZ";

TEST(MultipartFormParser, SplitsBodies)
{
    struct SCase
    {
        const char* m_pszLabel;
        std::string m_sBody;
        bool m_bResult;
        std::vector<SExpectedPart> m_vParts;
    };
    // The CRLF inside the second part's data is not followed by a delimiter and has to stay in the
    // data.
    const std::vector<SExpectedPart> twoParts = {
        {"title", "", "Hello"}, {"upload", "a.bin", std::string("\x01\x00\r\n\xFF", 5)}};
    // A part counts once the delimiter after its data is found, even if the body then fails.
    // Cutting 7 bytes from kTwoParts removes exactly "\r\n--XyZ", which leaves the second part
    // unterminated and only the first one expected. The delimiter takes just one CRLF with it:
    // data sent as "ab\r\r\n--XyZ--" yields "ab\r".
    const SCase cases[] = {
        {"closed with CRLF", kTwoParts + "--\r\n", true, twoParts},
        {"closed without CRLF", kTwoParts + "--", true, twoParts},
        {"closed with LF", kTwoParts + "--\n", true, twoParts},
        {"epilogue after the close", kTwoParts + "--\r\nepilogue\r\n", false, twoParts},
        {"a part after the close", kTwoParts + "--\r\n--XyZ\r\nContent-Disposition: form-data; name=\"late\"\r\n\r\nx\r\n--XyZ--",
         false, twoParts},
        {"a part after the close and bytes on its line",
         kTwoParts + "--x\r\nContent-Disposition: form-data; name=\"late\"\r\n\r\nx\r\n--XyZ--", false, twoParts},
        {"missing closing dashes", kTwoParts, false, twoParts},
        {"missing closing dashes, CRLF", kTwoParts + "\r\n", false, twoParts},
        {"ends inside the last part", kTwoParts.substr(0, kTwoParts.size() - 7), false, {twoParts[0]}},
        {"ends inside the headers", "--XyZ\r\nContent-Disposition: form-data; name=\"a\"", false, {}},
        {"preamble", "preamble\r\n" + kTwoParts + "--\r\n", false, {}},
        {"empty form", "--", true, {}},
        {"only the opening delimiter", "--XyZ", false, {}},
        {"too short", "-", false, {}},
        {"closed at once", "--XyZ--", true, {}},
        {"headers ending in LF alone",
         "--XyZ\nContent-Disposition: form-data; name=\"a\"\n\nvalue\r\n--XyZ--\n", true, {{"a", "", "value"}}},
        {"empty data", "--XyZ\r\nContent-Disposition: form-data; name=\"e\"\r\n\r\n\r\n--XyZ--", true,
         {{"e", "", ""}}},
        {"lower-case header is ignored",
         "--XyZ\r\ncontent-disposition: form-data; name=\"a\"\r\n\r\nv\r\n--XyZ--", true, {{"", "", "v"}}},
        {"header without a space after the colon",
         "--XyZ\r\nContent-Disposition:form-data; name=\"a\"\r\n\r\nv\r\n--XyZ--", true, {{"", "", "v"}}},
        {"no headers at all", "--XyZ\r\n\r\nraw\r\n--XyZ--", true, {{"", "", "raw"}}},
        // Delimiter-like bytes inside the data that are not a whole delimiter stay data.
        {"partial delimiters inside the data",
         "--XyZ\r\nContent-Disposition: form-data; name=\"d\"\r\n\r\n"
         "a\r\n--XyQ b--XyZ c\r\n-XyZ d\r\n--Xy\r\r\n\r\n--XyZ--",
         true, {{"d", "", "a\r\n--XyQ b--XyZ c\r\n-XyZ d\r\n--Xy\r\r\n"}}},
        {"data ending in CR", "--XyZ\r\nContent-Disposition: form-data; name=\"d\"\r\n\r\nab\r\r\n--XyZ--", true,
         {{"d", "", "ab\r"}}},
    };
    for (const auto& c : cases)
    {
        // A fresh parser for each case, since FromBuffer appends to the parts it already has.
        SParsed parsed;
        Parse(c.m_sBody, "XyZ", parsed);
        EXPECT_EQ(parsed.m_bResult, c.m_bResult) << c.m_pszLabel;
        ExpectParts(parsed, c.m_vParts, c.m_pszLabel);
    }
}

TEST(MultipartFormParser, ReadsNamesFromContentDisposition)
{
    struct SCase
    {
        const char* m_pszHeader;
        const char* m_pszName;
        const char* m_pszFileName;
    };
    // A missing, unclosed or differently cased parameter leaves the string empty but does not fail
    // the body. The value cut at an inner quote is three characters long: a, b and the backslash
    // before that quote.
    const SCase cases[] = {
        {"Content-Disposition: form-data; name=\"field\"", "field", ""},
        {"Content-Disposition: form-data; name=\"f\"; filename=\"x y.txt\"", "f", "x y.txt"},
        // The field name comes from its own parameter, not from the tail of "filename=".
        {"Content-Disposition: form-data; filename=\"doc.pdf\"; name=\"upload\"", "upload", "doc.pdf"},
        {"Content-Disposition: form-data; filename=\"doc.pdf\"", "", "doc.pdf"},
        {"Content-Disposition: form-data;filename=\"a\";name=\"b\"", "b", "a"},
        {"Content-Disposition: form-data; myname=\"x\"; name=\"y\"", "y", ""},
        // Parameter-like text inside a quoted value is not a parameter.
        {"Content-Disposition: form-data; filename=\"a; name=x.txt\"; name=\"real\"", "real", "a; name=x.txt"},
        // The value runs to the next quote character: a quote inside it cuts it.
        {"Content-Disposition: form-data; name=\"f\"; filename=\"ab\\\"cd.txt\"", "f", "ab\\"},
        {"Content-Disposition: form-data; name='single'", "single", ""},
        {"Content-Disposition: form-data; name=\"unclosed", "", ""},
        {"Content-Disposition: form-data; name=", "", ""},
        {"Content-Disposition: name=\"first\"", "first", ""},
        {"Content-Disposition: form-data; NAME=\"x\"", "", ""},
    };
    for (const auto& c : cases)
    {
        SParsed parsed;
        // Another header line follows the one under test, so a search for the end of an unclosed
        // or absent value has text to run into if it passes the line end. The data "v" shows that
        // the end of the headers was still found.
        Parse(std::string("--B\r\n") + c.m_pszHeader + "\r\nContent-Type: text/plain\r\n\r\nv\r\n--B--\r\n", "B",
              parsed);
        EXPECT_TRUE(parsed.m_bResult) << c.m_pszHeader;
        ExpectParts(parsed, {{c.m_pszName, c.m_pszFileName, "v"}}, c.m_pszHeader);
    }
}

TEST(MultipartFormParser, FindPartByNameAndAppending)
{
    CMultipartFormParser parser;
    EXPECT_EQ(parser.FindPartByName("title"), nullptr);

    // Has to stay unchanged to the end of the test: "Hello" is read through a part's pointer into
    // it after the second body was parsed.
    std::string body = kTwoParts + "--\r\n";
    ASSERT_TRUE(parser.FromBuffer(body.data(), int(body.size()), "XyZ"));
    SFormPart* part = parser.FindPartByName("upload");
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(part->m_sFileName, "a.bin");
    // The lookup is case-sensitive.
    EXPECT_EQ(parser.FindPartByName("Upload"), nullptr);
    EXPECT_EQ(parser.FindPartByName(""), nullptr);

    // A second body is appended; the first part of a name is found.
    std::string second = "--B\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nSecond\r\n--B--";
    ASSERT_TRUE(parser.FromBuffer(second.data(), int(second.size()), "B"));
    // Two parts plus one: the second "title" is kept as an entry of its own and does not replace
    // the first.
    EXPECT_EQ(parser.GetParts().size(), 3u);
    // Looked up afresh, because appending can move the parts and leave an earlier pointer
    // dangling.
    part = parser.FindPartByName("title");
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(std::string(part->m_pData, size_t(part->m_iDataLength)), "Hello");

    // Empties the one entry without removing it; the count is still 3 at the end.
    part->Reset();
    EXPECT_EQ(part->m_sName, "");
    EXPECT_EQ(part->m_sFileName, "");
    EXPECT_EQ(part->m_iDataLength, 0);
    EXPECT_EQ(part->m_pData, nullptr);

    // A null buffer with a nonzero length is refused, and the parts collected earlier survive the
    // failure.
    EXPECT_FALSE(parser.FromBuffer(nullptr, 10, "B"));
    EXPECT_EQ(parser.GetParts().size(), 3u);
}

// Every prefix of a valid body fails without reading past it; only the whole body succeeds
// (and "--", the empty form).
TEST(MultipartFormParser, EveryTruncationFailsCleanly)
{
    std::string body = kTwoParts + "--";
    // Runs from the empty body, which Parse passes as null, to the body lacking only its last
    // dash: "--XyZ-" at the end is not yet a close.
    for (size_t size = 0; size < body.size(); size++)
    {
        if (size == 2)
            continue;
        SParsed parsed;
        Parse(body.substr(0, size), "XyZ", parsed);
        EXPECT_FALSE(parsed.m_bResult) << size;
    }
}

// A body sent by curl: a plain field, a binary file full of line ends and dashes, an empty
// file and a renamed file, captured from the request curl sends to a local listener.
class CCurlCapture
{
public:
    // Also covers a Listen that failed after the socket was created, since the descriptor is
    // stored before the later steps.
    ~CCurlCapture()
    {
        if (m_iListener >= 0)
            close(m_iListener);
    }

    // Has to succeed before Post. The socket listens before curl starts, so a connection made
    // before accept4 is called waits in the queue.
    bool Listen()
    {
        // Close-on-exec keeps the spawned curl from inheriting the listener.
        m_iListener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_iListener < 0)
            return false;
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof(address);
        // The port is still 0 from the initialisation, so bind picks a free one, and getsockname
        // then writes the chosen port back into address.
        if (bind(m_iListener, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(m_iListener, 1) != 0 ||
            getsockname(m_iListener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            return false;
        m_iPort = ntohs(address.sin_port);
        return true;
    }

    // Runs curl with the form arguments and captures the request; false when anything failed.
    bool Post(const std::vector<std::string>& formArguments, std::string& headers, std::string& body)
    {
        // The empty "Expect:" stops curl from asking for an interim "100 Continue" reply, which
        // Receive does not send. The time limit keeps a stuck curl from hanging the test.
        std::vector<std::string> arguments = {"curl", "-s", "-S", "--max-time", "60", "-o", "/dev/null",
                                              "-H", "Expect:"};
        for (const auto& form : formArguments)
        {
            arguments.push_back("-F");
            arguments.push_back(form);
        }
        arguments.push_back("http://127.0.0.1:" + std::to_string(m_iPort) + "/upload");
        std::vector<char*> argv;
        // The pointers lead into the strings of arguments, so that vector must be complete before
        // this loop and stay unchanged until the spawn.
        for (auto& argument : arguments)
            argv.push_back(&argument[0]);
        argv.push_back(nullptr);
        pid_t pid;
        if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0)
            return false;
        // Comes before waitpid because curl exits only after getting its reply; waiting first
        // would block until curl's time limit. The wait follows even a failed receive, so that the
        // child is reaped.
        bool received = Receive(headers, body);
        int status = 0;
        waitpid(pid, &status, 0);
        return received && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    // Gives up after 60 seconds instead of blocking forever in accept4 or recv. A timeout (0) and
    // an error (-1) both count as not readable.
    static bool WaitReadable(int fd)
    {
        pollfd entry = {fd, POLLIN, 0};
        return poll(&entry, 1, 60000) == 1;
    }

    bool Receive(std::string& headers, std::string& body)
    {
        if (!WaitReadable(m_iListener))
            return false;
        int connection = accept4(m_iListener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            return false;
        std::string request;
        size_t headerEnd = std::string::npos;
        size_t total = std::string::npos;
        char buffer[65536];
        while (total == std::string::npos || request.size() < total)
        {
            if (!WaitReadable(connection))
                break;
            ssize_t count = recv(connection, buffer, sizeof(buffer), 0);
            if (count <= 0)
                break;
            request.append(buffer, size_t(count));
            // Searches everything received so far, so a blank line split between two reads is
            // found. Once found it is not searched again, and blank lines in the body cannot move
            // it.
            if (headerEnd == std::string::npos && (headerEnd = request.find("\r\n\r\n")) != std::string::npos)
            {
                // Keeps the CRLF of the last header line, so that a search for the end of any
                // header value finds one.
                headers = request.substr(0, headerEnd + 2);
                size_t field = headers.find("Content-Length: ");
                if (field == std::string::npos)
                    break;
                // 16 is the length of "Content-Length: " and 4 that of the blank line. With the
                // header end at 200 and a length of 50 the request is complete at 254 bytes.
                total = headerEnd + 4 + std::stoul(headers.substr(field + 16));
            }
        }
        bool complete = total != std::string::npos && request.size() == total;
        if (complete)
            body = request.substr(headerEnd + 4);
        const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        // Sent even for an incomplete request so that curl can finish. MSG_NOSIGNAL turns a
        // connection curl has already closed into an error return instead of a fatal SIGPIPE.
        send(connection, reply, sizeof(reply) - 1, MSG_NOSIGNAL);
        close(connection);
        return complete;
    }

    int m_iListener = -1;
    int m_iPort = 0;
};

TEST(MultipartFormParser, SplitsBodiesBuiltByCurl)
{
    REQUIRE_TOOL("curl", "curl");
    filetest::CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    std::string binary;
    // The i / 7 term shifts the pattern so that it does not simply repeat every 256 bytes. At this
    // size the body needs at least four reads of the 65536-byte buffer.
    for (int i = 0; i < 200000; i++)
        binary += static_cast<char>((i * 131 + i / 7) & 0xFF);
    // Line ends, dashes and a near-delimiter in the data.
    binary += "\r\n--\r\n----------------------------\r\n\r\n--";
    // The explicit length keeps the leading null. The data then ends in a CRLF right before the
    // delimiter's own, and only the latter may be removed.
    binary += std::string("\0\r\n", 3);
    const std::string text = "line one\nline two\r\n";
    ASSERT_TRUE(folder.WriteFile("blob.bin", binary));
    ASSERT_TRUE(folder.WriteFile("empty.txt", ""));
    ASSERT_TRUE(folder.WriteFile("notes.txt", text));

    CCurlCapture capture;
    ASSERT_TRUE(capture.Listen());
    std::string headers, body;
    // "=@" makes curl send the file's content. The quotes around the last file name keep its
    // semicolon from being taken as the start of another curl option.
    ASSERT_TRUE(capture.Post({"title=Hello world", "upload=@" + folder.Path("blob.bin") + ";type=application/octet-stream",
                              "empty=@" + folder.Path("empty.txt"),
                              "notes=@" + folder.Path("notes.txt") + ";filename=\"a; name=b.txt\""},
                             headers, body))
        << "curl must be installed and reach the local listener";

    const std::string marker = "multipart/form-data; boundary=";
    size_t at = headers.find(marker);
    ASSERT_NE(at, std::string::npos) << headers;
    // From behind the marker to the end of that header line: with the marker at 100, its 30
    // characters and the line end at 200, the boundary is 70 characters long.
    std::string boundary = headers.substr(at + marker.size(), headers.find("\r\n", at) - at - marker.size());

    SParsed parsed;
    Parse(body, boundary, parsed);
    EXPECT_TRUE(parsed.m_bResult);
    // curl sends the last component of the path as file name, not the scratch folder's full path.
    ExpectParts(parsed,
                {{"title", "", "Hello world"},
                 {"upload", "blob.bin", binary},
                 {"empty", "empty.txt", ""},
                 {"notes", "a; name=b.txt", text}},
                "curl");
    EXPECT_NE(parsed.m_mfpParser.FindPartByName("notes"), nullptr);
}
} // namespace
