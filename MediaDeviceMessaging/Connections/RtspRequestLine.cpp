#include "Connections/RtspRequestLine.h"

#include <cstring>

#include "Connections/HttpReadContext.h"

namespace
{

bool StartsWith(const std::string& text, const char* prefix)
{
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

bool EndsWith(const std::string& text, const char* suffix)
{
    size_t length = std::strlen(suffix);
    return text.size() >= length && text.compare(text.size() - length, length, suffix) == 0;
}

} // namespace

bool CRtspRequestLine::IsRequestLine(const std::string& line)
{
    return line.size() > 9 && EndsWith(line, " RTSP/1.0");
}

bool CRtspRequestLine::Parse(const std::string& line, int& kind, std::string& subject, std::string& url)
{
    static const struct
    {
        const char* m_pszMethod;
        int m_iKind;
    } RTSP_METHODS[] = {{"DESCRIBE rtsp://", SHttpReadContext::RK_DESCRIBE},
                        {"SETUP rtsp://", SHttpReadContext::RK_SETUP},
                        {"TEARDOWN rtsp://", SHttpReadContext::RK_TEARDOWN},
                        {"PLAY rtsp://", SHttpReadContext::RK_PLAY},
                        {"GET_PARAMETER rtsp://", SHttpReadContext::RK_GET_PARAMETER},
                        {"SET_PARAMETER rtsp://", SHttpReadContext::RK_SET_PARAMETER}};
    subject.clear();
    url.clear();
    if (StartsWith(line, "OPTIONS "))
    {
        kind = SHttpReadContext::RK_OPTIONS;
        subject = line.substr(std::strlen("OPTIONS "));
        return false;
    }
    kind = SHttpReadContext::RK_UNKNOWN;
    for (const char* method : {"ANNOUNCE ", "PAUSE ", "RECORD ", "REDIRECT "})
        if (StartsWith(line, method))
            kind = SHttpReadContext::RK_NOT_ALLOWED;
    for (const auto& method : RTSP_METHODS)
    {
        if (!StartsWith(line, method.m_pszMethod))
            continue;
        kind = method.m_iKind;
        GetQuerySubject(line, std::strlen(method.m_pszMethod), subject, url);
        return true;
    }
    return false;
}

void CRtspRequestLine::GetQuerySubject(const std::string& line, size_t offset, std::string& subject, std::string& url)
{
    subject.clear();
    if (offset > line.size())
        offset = line.size();
    size_t slash = line.find('/', offset);
    if (slash == std::string::npos)
        subject = line.substr(offset);
    else
    {
        size_t space = line.find(' ', slash);
        subject = line.substr(slash, space == std::string::npos ? std::string::npos : space - slash);
    }
    // The full URL runs from the scheme to the end of the subject.
    size_t scheme = offset >= 7 ? offset - 7 : 0;
    size_t end = slash == std::string::npos ? line.size() : slash + subject.size();
    url = line.substr(scheme, end - scheme);
}
