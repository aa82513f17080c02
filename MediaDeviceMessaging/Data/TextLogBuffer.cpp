/*
 * Turns log messages into terminated lines in a job's own stream buffer, and keeps such buffers in
 * a map under random numbers. Messages that pass the severity and null checks end in WriteLine,
 * which escapes the text in HTML mode and adds the terminator. A job gets its buffer from
 * CreateLogBuffer, a page finds the same one with GetLogBuffer, and both give it back through
 * ReturnLogBuffer. The map's lock guards the entries and the taking of references, so a buffer
 * cannot vanish between lookup and AddRef.
 */
#include "Data/TextLogBuffer.h"

#include <cstdio>
#include <cstring>

#include "Data/XMLEscapes.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/Randomizer.h"
#include "Runtime/Sticky.h"

namespace
{
const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;
const int LOG_BUFFER_SIZE = 4096;
const int LINE_BUFFER_SIZE = 512;
const int CREATE_ATTEMPTS = 3;
} // namespace

CTextLogBuffer::CTextLogBuffer() : m_eLowestSeverity(IBaseLogger::SEV_STATUS), m_sLineTerminator("\r\n"), m_bHTMLMode(false)
{
}

CTextLogBuffer::~CTextLogBuffer() = default;

IBaseLogger::Severity CTextLogBuffer::GetLowestLoggerServerity()
{
    return m_eLowestSeverity;
}

void CTextLogBuffer::SetHTMLMode()
{
    // Affects only lines written from now on, so it belongs before the first message.
    m_sLineTerminator = "<br/>";
    m_bHTMLMode = true;
}

void CTextLogBuffer::WriteLine(const char* text, size_t length)
{
    if (m_bHTMLMode)
    {
        // Lines name files and devices, which peers choose: never let them become markup.
        std::string escaped(text, length);
        mu::EscapeXML(escaped);
        Write(escaped.data(), static_cast<int>(escaped.size()));
    }
    else
        Write(text, static_cast<int>(length));
    // The terminator goes out unescaped, because in HTML mode it is markup itself.
    Write(m_sLineTerminator.data(), static_cast<int>(m_sLineTerminator.size()));
}

void CTextLogBuffer::LogMessage(IBaseLogger::Severity severity, const char* text)
{
    if (severity < m_eLowestSeverity || text == nullptr)
        return;
    size_t length = std::strlen(text);
    if (length > 0x3FFFFFFF)
        return;
    WriteLine(text, length);
}

void CTextLogBuffer::LogMessageF(IBaseLogger::Severity severity, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    LogMessageV(severity, format, arguments);
    va_end(arguments);
}

void CTextLogBuffer::LogMessageV(IBaseLogger::Severity severity, const char* format, va_list arguments)
{
    if (severity < m_eLowestSeverity || format == nullptr)
        return;
    char line[LINE_BUFFER_SIZE];
    int length = std::vsnprintf(line, sizeof(line), format, arguments);
    // vsnprintf returns the length the whole line needs, so 512 or more means it was cut; 511
    // bytes and the terminating null just fit.
    if (length < 0 || length >= LINE_BUFFER_SIZE)
        return;
    WriteLine(line, static_cast<size_t>(length));
}

CTextLogBuffersMap::CTextLogBuffersMap() = default;

CTextLogBuffersMap::~CTextLogBuffersMap()
{
    CMutexProtection lock(m_meLock, WAIT_FOREVER);
    for (auto& entry : m_mBuffers)
        entry.second->Release();
    m_mBuffers.clear();
}

CTextLogBuffer* CTextLogBuffersMap::CreateLogBuffer(int& id, const std::wstring& owner)
{
    CMutexProtection lock(m_meLock, WAIT_FOREVER);
    for (int attempt = 0; attempt < CREATE_ATTEMPTS; ++attempt)
    {
        // The number is all a poll needs to read a job's log: it must not be guessable.
        id = static_cast<int>(mu::GetSecureRandomNumber() & 0x7FFFFFFFu);
        // A number already in use costs one attempt; replacing its entry would lose the reference
        // that entry holds.
        if (m_mBuffers.count(id) != 0)
            continue;
        CTextLogBuffer* buffer = new AutoDeleteThreadObjectImpl<CTextLogBuffer>();
        buffer->AddRef(); // the entry's
        buffer->SetBufferSize(LOG_BUFFER_SIZE);
        buffer->SetOwner(owner);
        m_mBuffers[id] = buffer;
        buffer->AddRef(); // the caller's
        return buffer;
    }
    return nullptr;
}

CTextLogBuffer* CTextLogBuffersMap::GetLogBuffer(int id)
{
    CMutexProtection lock(m_meLock, WAIT_FOREVER);
    auto found = m_mBuffers.find(id);
    if (found == m_mBuffers.end())
        return nullptr;
    // Taken under the lock, since DeleteLogBuffer could otherwise drop the entry's reference
    // first.
    found->second->AddRef();
    return found->second;
}

void CTextLogBuffersMap::ReturnLogBuffer(int id, CTextLogBuffer* buffer)
{
    if (buffer == nullptr)
        return;
    {
        CMutexProtection lock(m_meLock, WAIT_FOREVER);
        auto found = m_mBuffers.find(id);
        // Only the entry's own buffer leaves the map: a stray pointer must not end another job's entry.
        if (found != m_mBuffers.end() && found->second == buffer && !buffer->IsStreaming())
        {
            m_mBuffers.erase(found);
            // Not the last reference: the caller's is still held and goes below, after the lock is
            // released.
            buffer->Release();
        }
    }
    buffer->Release();
}

void CTextLogBuffersMap::DeleteLogBuffer(int id)
{
    CTextLogBuffer* buffer = nullptr;
    {
        CMutexProtection lock(m_meLock, WAIT_FOREVER);
        auto found = m_mBuffers.find(id);
        if (found == m_mBuffers.end())
            return;
        buffer = found->second;
        m_mBuffers.erase(found);
    }
    // Released outside the lock, so if this is the last reference, the buffer's destruction does
    // not hold up other users of the map.
    buffer->Release();
}
