/*
 * Serves reads from one block of bytes received ahead of the caller. The held bytes fill the block
 * from index 0 to m_uiBufferedSize, the unread ones begin at m_uiClientPosition, and one byte of
 * capacity stays reserved for a closing zero. Refill alone receives into the block. Plain reads
 * use up what is held and then refill from offset 0, while the terminator and token searches go
 * through HoldAtLeast, which keeps the unread tail so that a match may span two refills.
 * m_uiFilePosition counts bytes received, not bytes delivered.
 */
#include "Network/BufferedConnectionReader.h"

#include <climits>
#include <cstring>
#include <new>

#include "Runtime/LoggerInterfaces.h"
#include "Runtime/StateReport.h"
#include "Runtime/TextSearch.h"

namespace
{
// Adds to a caller's int counter without passing INT_MAX.
void AddSaturated(int& counter, unsigned long long amount)
{
    // A negative counter counts as 0, so -5 plus 3 gives 3. The sum is formed in 64 bits, so it
    // cannot wrap before it is compared with INT_MAX.
    unsigned long long sum = static_cast<unsigned long long>(counter < 0 ? 0 : counter) + amount;
    counter = sum > static_cast<unsigned long long>(INT_MAX) ? INT_MAX : static_cast<int>(sum);
}

unsigned int Smaller(unsigned int a, unsigned long long b)
{
    // The result never exceeds a, so the narrowing cast loses nothing even when b needs 64 bits.
    return b < a ? static_cast<unsigned int>(b) : a;
}
} // namespace

CBufferedConnectionReader::CBufferedConnectionReader(IConnection* connection, unsigned int size)
    : m_pConnection(connection),
      m_pchReceiveBuffer(nullptr),
      m_bBufferEnabled(true),
      m_bAutoDisconnect(false),
      m_uiBufferSize(0),
      m_uiBufferedSize(0),
      m_uiClientPosition(0),
      m_uiFilePosition(0)
{
    if (m_pConnection != nullptr)
        m_pConnection->AddRef();
    if (size == 0)
        return;
    m_pchReceiveBuffer = new (std::nothrow) char[size];
    if (m_pchReceiveBuffer == nullptr)
    {
        // Without a buffer the reader passes reads straight to the connection.
        LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_ERROR,
                        "Failed to allocate a read buffer of %u bytes for a connection", size);
        return;
    }
    // The capacity is set only once the memory is there. A nonzero m_uiBufferSize therefore
    // implies a buffer, which the length checks of the searches rely on.
    m_uiBufferSize = size;
    m_pchReceiveBuffer[0] = 0;
}

CBufferedConnectionReader::~CBufferedConnectionReader()
{
    if (m_pConnection != nullptr)
    {
        // Disconnecting has to come before Release, which may give up the last reference to the
        // connection.
        if (m_bAutoDisconnect)
            m_pConnection->Disconnect();
        m_pConnection->Release();
    }
    delete[] m_pchReceiveBuffer;
}

void CBufferedConnectionReader::Reset()
{
    DropHeld();
    m_bBufferEnabled = true;
    m_uiFilePosition = 0;
}

// Held bytes and the stream position survive the change, so unread bytes of the previous
// connection are still delivered first. Reset drops them.
void CBufferedConnectionReader::SetConnection(IConnection* connection)
{
    if (connection == m_pConnection)
        return;
    if (connection != nullptr)
        connection->AddRef();
    IConnection* previous = m_pConnection;
    m_pConnection = connection;
    if (previous != nullptr)
        previous->Release();
}

void CBufferedConnectionReader::SetBufferSize(unsigned int size)
{
    // The stream position is left alone, so unread bytes freed here count as passed.
    if (size == 0)
    {
        delete[] m_pchReceiveBuffer;
        m_pchReceiveBuffer = nullptr;
        m_uiBufferSize = 0;
        m_uiBufferedSize = 0;
        m_uiClientPosition = 0;
        return;
    }
    // Unread bytes are never dropped to make a buffer smaller.
    unsigned int unread = Unread();
    // One byte is kept for the closing zero: with 10 unread bytes a size of 10 is refused and 11
    // is accepted.
    if (unread > size - 1)
        return;
    char* buffer = new (std::nothrow) char[size];
    if (buffer == nullptr)
        return;
    if (unread > 0)
        memcpy(buffer, m_pchReceiveBuffer + m_uiClientPosition, unread);
    buffer[unread] = 0;
    delete[] m_pchReceiveBuffer;
    m_pchReceiveBuffer = buffer;
    m_uiBufferSize = size;
    m_uiBufferedSize = unread;
    m_uiClientPosition = 0;
}

// Offset 0 overwrites everything held, so callers use it when nothing is unread or when the bytes
// are to be dropped. To append, the offset is m_uiBufferedSize and the unread bytes must already
// start at index 0, because the read position is set to 0 here and consumed bytes would otherwise
// become unread again. The early returns leave the held bytes as they were.
unsigned int CBufferedConnectionReader::Refill(unsigned int offset)
{
    if (m_pConnection == nullptr || m_pchReceiveBuffer == nullptr || m_uiBufferSize < 2 ||
        offset >= m_uiBufferSize - 1)
        return 0;
    int available = m_pConnection->GetAvailableReadQueueLength();
    if (available <= 0)
        return 0;
    // With a capacity of 8 and an offset of 3, at most 4 bytes are requested, which leaves index 7
    // for the zero.
    unsigned int request = Smaller(m_uiBufferSize - 1 - offset, static_cast<unsigned long long>(available));
    if (request > static_cast<unsigned int>(INT_MAX))
        request = INT_MAX;
    int received = m_pConnection->Receive(m_pchReceiveBuffer + offset, static_cast<int>(request));
    // An error counts as no bytes, and a count above the request is cut to it, so the indexes stay
    // inside the buffer.
    unsigned int count = received <= 0 ? 0 : Smaller(request, static_cast<unsigned long long>(received));
    m_uiBufferedSize = offset + count;
    m_uiClientPosition = 0;
    m_pchReceiveBuffer[m_uiBufferedSize] = 0;
    m_uiFilePosition += count;
    return count;
}

void CBufferedConnectionReader::Compact()
{
    unsigned int unread = Unread();
    // Source and target may overlap, hence memmove. With 10 bytes held and the read position at 6,
    // the 4 unread bytes move to indexes 0 to 3.
    if (m_uiClientPosition > 0 && unread > 0)
        memmove(m_pchReceiveBuffer, m_pchReceiveBuffer + m_uiClientPosition, unread);
    m_uiBufferedSize = unread;
    m_uiClientPosition = 0;
    if (m_pchReceiveBuffer != nullptr)
        m_pchReceiveBuffer[unread] = 0;
}

// The stream position needs no change: bytes dropped unread count as passed, since GetFilePosition
// subtracts only what is still unread.
void CBufferedConnectionReader::DropHeld()
{
    m_uiBufferedSize = 0;
    m_uiClientPosition = 0;
    if (m_pchReceiveBuffer != nullptr)
        m_pchReceiveBuffer[0] = 0;
}

// On failure the unread bytes stay held, so the caller can try again when more input arrives. A
// length above capacity - 1 could never be met, because Refill returns 0 on a full buffer; the
// searches reject such lengths beforehand.
bool CBufferedConnectionReader::HoldAtLeast(unsigned int length)
{
    while (Unread() < length)
    {
        if (m_uiClientPosition > 0)
            Compact();
        if (Refill(m_uiBufferedSize) == 0)
            return false;
    }
    return true;
}

int CBufferedConnectionReader::Read(void* destination, int count, bool waitAll)
{
    CFunctionSwitch fs("BCR::Read");
    if (count < 1 || destination == nullptr)
        return 0;
    char* out = static_cast<char*>(destination);
    unsigned int wanted = static_cast<unsigned int>(count);
    // Held bytes go out first to keep the stream order. If they do not satisfy the request,
    // nothing is left unread, and the refills from offset 0 below lose nothing.
    unsigned int delivered = Smaller(Unread(), wanted);
    if (delivered > 0)
    {
        memcpy(out, m_pchReceiveBuffer + m_uiClientPosition, delivered);
        m_uiClientPosition += delivered;
    }
    if (delivered == wanted || m_pConnection == nullptr)
        return static_cast<int>(delivered);

    // The choice depends on what is still missing, not on the whole request. With a capacity of
    // 64, 30 bytes held and 100 wanted, the missing 70 bypass the buffer; with 80 wanted, the
    // missing 50 go through it and any surplus stays held for the next read.
    if (wanted - delivered < m_uiBufferSize && m_bBufferEnabled)
    {
        do
        {
            if (Refill(0) == 0)
                break;
            unsigned int take = Smaller(Unread(), wanted - delivered);
            memcpy(out + delivered, m_pchReceiveBuffer, take);
            m_uiClientPosition = take;
            delivered += take;
        } while (waitAll && delivered < wanted);
        return static_cast<int>(delivered);
    }

    // A request larger than the buffer, or buffering disabled: straight from the connection.
    if (waitAll)
    {
        while (delivered < wanted)
        {
            int received = m_pConnection->Receive(out + delivered, static_cast<int>(wanted - delivered));
            if (received <= 0)
                break;
            unsigned int got = Smaller(wanted - delivered, static_cast<unsigned long long>(received));
            delivered += got;
            // These bytes never pass through Refill, so the stream position is advanced here.
            m_uiFilePosition += got;
        }
    }
    else
    {
        int available = m_pConnection->GetAvailableReadQueueLength();
        if (available > 0)
        {
            unsigned int request = Smaller(wanted - delivered, static_cast<unsigned long long>(available));
            int received = m_pConnection->Receive(out + delivered, static_cast<int>(request));
            if (received > 0)
            {
                unsigned int got = Smaller(request, static_cast<unsigned long long>(received));
                delivered += got;
                m_uiFilePosition += got;
            }
        }
    }
    return static_cast<int>(delivered);
}

int CBufferedConnectionReader::ReadWithoutAdvance(void* destination, int count)
{
    if (count < 1 || destination == nullptr)
        return 0;
    // A refill happens only when nothing is held. With 3 bytes held and 10 asked for, the result
    // is 3 even if the connection has more; calling UpdateInternalBuffer first gathers as much as
    // fits.
    if (Unread() == 0 && Refill(0) == 0)
        return 0;
    unsigned int take = Smaller(Unread(), static_cast<unsigned long long>(count));
    memcpy(destination, m_pchReceiveBuffer + m_uiClientPosition, take);
    return static_cast<int>(take);
}

int CBufferedConnectionReader::Skip(int count, bool waitAll)
{
    if (count < 1)
        return 0;
    unsigned int wanted = static_cast<unsigned int>(count);
    unsigned int skipped = 0;
    for (;;)
    {
        unsigned int take = Smaller(Unread(), wanted - skipped);
        m_uiClientPosition += take;
        skipped += take;
        // Without waitAll only held bytes are skipped and the connection is not asked. With 5 held
        // and a count of 8 the result is 5; with waitAll a refill may supply the other 3.
        if (skipped == wanted || !waitAll)
            break;
        if (Refill(0) == 0)
            break;
    }
    return static_cast<int>(skipped);
}

int CBufferedConnectionReader::SkipInternalBuffer()
{
    unsigned int unread = Unread();
    DropHeld();
    return static_cast<int>(unread);
}

// The counter is added to and not reset, so after false the caller can repeat the call with the
// same counter once more input has come. The character itself is not counted: for "ab;c" and ';'
// the counter grows by 2, and "c" or ";c" stays unread depending on consume.
bool CBufferedConnectionReader::ReadUntilChar(char c, bool consume, int& counted)
{
    CFunctionSwitch fs("BCR::RUC");
    for (;;)
    {
        unsigned int unread = Unread();
        const char* start = m_pchReceiveBuffer + m_uiClientPosition;
        const void* found = unread > 0 ? memchr(start, c, unread) : nullptr;
        if (found != nullptr)
        {
            unsigned int index = static_cast<unsigned int>(static_cast<const char*>(found) - start);
            AddSaturated(counted, index);
            m_uiClientPosition += index + (consume ? 1 : 0);
            return true;
        }
        AddSaturated(counted, unread);
        DropHeld();
        if (Refill(0) == 0)
            return false;
    }
}

CBufferedConnectionReader::EFindTokenResult CBufferedConnectionReader::ReadStringEndingWith(
    std::string& text, const char* terminator, bool includeTerminator, int maxLength)
{
    CFunctionSwitch fs("BCR::RSEW");
    size_t length = terminator != nullptr ? strlen(terminator) : 0;
    // The terminator must fit beside the reserved zero byte, or it could never be held whole. This
    // check also turns away a reader without a buffer.
    if (length == 0 || length >= m_uiBufferSize)
        return FTR_INVALID_TOKEN_LENGTH;
    unsigned int terminatorLength = static_cast<unsigned int>(length);
    for (;;)
    {
        // Text appended by earlier passes stays in text at the end of input, and a possible start
        // of the terminator stays unread, so repeating the call with the same text continues the
        // search.
        if (!HoldAtLeast(terminatorLength))
            return FTR_END_OF_INPUT;
        const char* start = m_pchReceiveBuffer + m_uiClientPosition;
        unsigned int unread = Unread();
        // Byte search: a zero byte in the input does not hide a terminator behind it.
        int index = mu::FindTokenInBuffer(start, static_cast<int>(unread), terminator,
                                          static_cast<int>(terminatorLength));
        if (index >= 0)
        {
            unsigned int taken = static_cast<unsigned int>(index) + (includeTerminator ? terminatorLength : 0);
            m_uiClientPosition += taken;
            // The limit applies to the whole of text, including what it held before the call.
            if (maxLength > 0 && text.size() + taken > static_cast<size_t>(maxLength))
                return FTR_BUFFER_TOO_SMALL;
            text.append(start, taken);
            return FTR_FOUND;
        }
        if (maxLength > 0 && text.size() + unread > static_cast<size_t>(maxLength))
        {
            text.clear();
            DropHeld();
            return FTR_BUFFER_TOO_SMALL;
        }
        // The last bytes may begin a terminator that the next refill completes.
        unsigned int passed = unread - (terminatorLength - 1);
        // With the terminator "\r\n" and "abc\r" held, 3 bytes are passed and "\r" stays.
        // HoldAtLeast ensured at least terminatorLength unread bytes, so each pass moves on by one
        // byte or more.
        text.append(start, passed);
        m_uiClientPosition += passed;
    }
}

// Common search of ReadUntilToken and ReadBufferUntilToken. A null destination means the bytes
// passed are dropped and size is ignored; otherwise they are copied without a closing zero. The
// token itself stays unread, and passed starts again from 0 on each call.
CBufferedConnectionReader::EFindTokenResult CBufferedConnectionReader::ScanForToken(
    char* destination, int size, const void* token, int tokenLength, int& passed)
{
    if (tokenLength < 0 || static_cast<unsigned int>(tokenLength) >= m_uiBufferSize ||
        (tokenLength > 0 && token == nullptr))
        return FTR_INVALID_TOKEN_LENGTH;
    passed = 0;
    unsigned int length = static_cast<unsigned int>(tokenLength);
    unsigned long long room = size > 0 ? static_cast<unsigned long long>(size) : 0;
    for (;;)
    {
        if (!HoldAtLeast(length))
            return FTR_END_OF_INPUT;
        const char* start = m_pchReceiveBuffer + m_uiClientPosition;
        unsigned int unread = Unread();
        int index = mu::FindTokenInBuffer(start, static_cast<int>(unread), token, tokenLength);
        // Without a match, the last length - 1 bytes stay unread because they may begin the token:
        // with 10 unread bytes and a token of 4, the step is 7.
        unsigned int step = index >= 0 ? static_cast<unsigned int>(index) : unread - (length - 1);
        if (destination != nullptr)
        {
            // Only the bytes that fit are consumed, so the caller can go on with another
            // destination without a gap. With room for 4 and a step of 7, 4 are copied and the
            // other 3 stay unread before the token or tail.
            if (step > room)
            {
                unsigned int fits = static_cast<unsigned int>(room);
                memcpy(destination, start, fits);
                m_uiClientPosition += fits;
                AddSaturated(passed, fits);
                return FTR_BUFFER_TOO_SMALL;
            }
            memcpy(destination, start, step);
            destination += step;
            room -= step;
        }
        m_uiClientPosition += step;
        AddSaturated(passed, step);
        if (index >= 0)
            return FTR_FOUND;
    }
}

CBufferedConnectionReader::EFindTokenResult CBufferedConnectionReader::ReadUntilToken(const void* token,
                                                                                     int tokenLength, int& skipped)
{
    CFunctionSwitch fs("BCR::RUT");
    return ScanForToken(nullptr, 0, token, tokenLength, skipped);
}

CBufferedConnectionReader::EFindTokenResult CBufferedConnectionReader::ReadBufferUntilToken(
    void* destination, int size, const void* token, int tokenLength, int& copied)
{
    CFunctionSwitch fs("BCR::RBUT");
    if (destination == nullptr)
        size = 0;
    // A null destination would tell ScanForToken to drop bytes. The dummy keeps it copying with no
    // room, so bytes before the token give FTR_BUFFER_TOO_SMALL and stay unread, while a token
    // right at the front is still found.
    char dummy = 0;
    return ScanForToken(destination != nullptr ? static_cast<char*>(destination) : &dummy, size, token,
                        tokenLength, copied);
}

CBufferedConnectionReader::EReadLineResult CBufferedConnectionReader::ReadLine(std::string& line, int maxLength)
{
    CFunctionSwitch fs("BCR::RL");
    // Past this point at least one byte is held, and so a buffer exists; without one, Refill
    // returns 0 and the call ends here.
    if (Unread() == 0 && Refill(0) == 0)
        return ERLR_END_OF_INPUT;
    for (;;)
    {
        const char* start = m_pchReceiveBuffer + m_uiClientPosition;
        unsigned int unread = Unread();
        const char* cr = static_cast<const char*>(memchr(start, '\r', unread));
        const char* lf = static_cast<const char*>(memchr(start, '\n', unread));
        // The earlier of the two ends the line: in "a\nb\r" the LF at index 1 wins over the CR at
        // index 3.
        const char* end = cr == nullptr ? lf : (lf == nullptr || cr < lf ? cr : lf);
        if (end != nullptr)
        {
            line.append(start, static_cast<size_t>(end - start));
            m_uiClientPosition += static_cast<unsigned int>(end - start) + 1;
            if (*end == '\n')
                return ERLR_LF;
            // A CR that ends the held bytes: its LF may already wait at the connection.
            if (Unread() == 0 && Refill(0) == 0)
                return ERLR_CR;
            // Only an LF directly after the CR belongs to the same line end; another byte stays
            // unread as the start of the next line.
            if (m_pchReceiveBuffer[m_uiClientPosition] == '\n')
            {
                m_uiClientPosition++;
                return ERLR_CRLF;
            }
            return ERLR_CR;
        }
        if (maxLength > 0 && line.size() + unread > static_cast<size_t>(maxLength))
        {
            line.clear();
            DropHeld();
            return ERLR_BUFFER_TOO_SMALL;
        }
        line.append(start, unread);
        DropHeld();
        // The partial line stays in line although its bytes are consumed, so a repeated call with
        // the same string appends the rest.
        if (Refill(0) == 0)
            return ERLR_END_OF_INPUT;
    }
}

bool CBufferedConnectionReader::ReadUntilNoMore(int refills)
{
    CFunctionSwitch fs("BCR::RUNM");
    bool drained = false;
    for (int made = 0;;)
    {
        // Each refill overwrites the one before, which is how the input is discarded, unread held
        // bytes included. With refills at 2 and input still coming, two blocks are dropped and the
        // result is false.
        if (Refill(0) == 0)
        {
            drained = true;
            break;
        }
        if (refills > 0 && ++made >= refills)
            break;
    }
    DropHeld();
    return drained;
}

IConnection::EConnectionStatus CBufferedConnectionReader::GetConnectionStatus()
{
    return m_pConnection != nullptr ? m_pConnection->GetConnectionStatus() : IConnection::CS_CONNECTION_CLOSED;
}

IConnection::EReadQueueStatus CBufferedConnectionReader::GetReadQueueStatus()
{
    if (Unread() > 0)
        return IConnection::ERQS_NOT_EMPTY;
    if (m_pConnection == nullptr)
        return IConnection::ERQS_ERROR;
    IConnection::EReadQueueStatus status = m_pConnection->GetReadQueueStatus();
    if (status != IConnection::ERQS_NOT_EMPTY)
        return status;
    // The connection's report is confirmed by really receiving, so ERQS_NOT_EMPTY from here means
    // that at least one byte is held.
    return Refill(0) > 0 ? IConnection::ERQS_NOT_EMPTY : IConnection::ERQS_ERROR;
}

int CBufferedConnectionReader::GetAvailableReadQueueLength()
{
    unsigned int unread = Unread();
    if (m_pConnection == nullptr)
        return static_cast<int>(unread);
    int available = m_pConnection->GetAvailableReadQueueLength();
    if (unread > 0)
    {
        int total = static_cast<int>(unread);
        AddSaturated(total, available > 0 ? static_cast<unsigned long long>(available) : 0);
        return total;
    }
    // The number was taken before this refill and so already includes the bytes it moves into the
    // buffer; adding them again would count them twice. If 500 were waiting and 500 are now held,
    // the result is 500.
    if (available != 0 && Refill(0) == 0)
        return 0;
    return available;
}

unsigned long long CBufferedConnectionReader::GetFilePosition() const
{
    // With 1000 bytes received and 200 of them unread, the next byte to deliver is at position
    // 800.
    return m_uiFilePosition - Unread();
}

void CBufferedConnectionReader::SetFilePosition(unsigned long long position)
{
    // Reset must come first because it sets the position to 0. It also leaves nothing unread, so
    // GetFilePosition then returns exactly the given position.
    Reset();
    m_uiFilePosition = position;
}

void CBufferedConnectionReader::UpdateInternalBuffer()
{
    if (Unread() == 0)
    {
        Refill(0);
        return;
    }
    // Refill moves the read position to 0, so the unread bytes have to be at the front before
    // anything is appended.
    if (m_uiClientPosition > 0)
        Compact();
    while (m_uiBufferedSize + 1 < m_uiBufferSize && Refill(m_uiBufferedSize) > 0)
    {
    }
}

int CBufferedConnectionReader::GetInternalCachedBlock(char** block) const
{
    // The pointer leads into the reader's own buffer, so a later refill, compaction or resize
    // makes it stale. Nothing is consumed here; Skip does that.
    if (block != nullptr)
        *block = m_pchReceiveBuffer != nullptr ? m_pchReceiveBuffer + m_uiClientPosition : nullptr;
    return static_cast<int>(Unread());
}
