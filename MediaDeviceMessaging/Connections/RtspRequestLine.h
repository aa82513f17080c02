#pragma once

// The request line of an RTSP request a player sends: which method it names and the path
// and full URL of its target. Wire text only; the connection context dispatches the request.

#include <cstddef>
#include <string>

class CRtspRequestLine
{
public:
    // Whether the line is an RTSP request line: longer than 9 characters, ending in " RTSP/1.0".
    static bool IsRequestLine(const std::string& line);
    // The RTSP kind of a request line (SHttpReadContext::RK_*) and its target. OPTIONS takes
    // the rest of the line after the method as its target; the methods the server answers
    // take the path of their URL, with the full URL in url, and return true; a method the
    // live streams do not allow, or an unknown one, leaves both empty.
    static bool Parse(const std::string& line, int& kind, std::string& subject, std::string& url);
    // The path of an RTSP URL whose host starts at offset: from the first "/" after it up to
    // the next space (the rest of the line without a "/"); url is the full URL, from the
    // scheme to the end of the path.
    static void GetQuerySubject(const std::string& line, size_t offset, std::string& subject, std::string& url);
};
