#pragma once

// Reads the CR LF terminated lines of a history file through a buffer. A line longer than the
// limit is passed over whole; a last line without CR LF is left unread, so that it is read once
// the writer completes it. Every refill reads at the reader's own position, so writes to the
// same file in between do not disturb it. Not thread-safe.

#include <string>
#include <vector>

class CFileAccess;

class CHistoryLineReader
{
public:
    enum EReadResult
    {
        HLR_LINE = 1,     // a line, without its CR LF
        HLR_TOO_LONG = 2, // a line over the limit, passed over
        HLR_END = 3       // no complete line left
    };

    explicit CHistoryLineReader(unsigned int bufferSize);

    CHistoryLineReader(const CHistoryLineReader&) = delete;
    CHistoryLineReader& operator=(const CHistoryLineReader&) = delete;

    // Reads from the file's current position on; the file stays the caller's.
    void Attach(CFileAccess* file);
    // Drops the buffer and reads on from the position.
    void Seek(unsigned long long position);
    // Position of the next unread byte.
    unsigned long long GetPosition() const { return m_ullPosition; }
    // One line of at most maxLength bytes (terminator not counted).
    EReadResult ReadLine(std::string& line, size_t maxLength);

    // Ends a last line that an interrupted write left without CR LF, so that a line appended
    // after it stays readable; false when the file cannot be read or written.
    static bool EndTornLine(CFileAccess& file);

private:
    // Appends what the file has after the held bytes; false when nothing more came.
    bool Fill(size_t maxLength);

    CFileAccess* m_pfaFile;
    std::vector<char> m_vBuffer;
    size_t m_stBegin;               // first unread byte
    size_t m_stEnd;                 // end of the held bytes
    unsigned long long m_ullPosition; // file position of m_stBegin
    bool m_bSkipping;               // inside a line over the limit
};
