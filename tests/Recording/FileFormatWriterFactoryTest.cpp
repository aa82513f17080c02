/*
 * Checks which writer class the factory returns for each media file format, once plain and once
 * inside a wrapper template. Both tests walk the same table of format and expected kind, which
 * ends with values that yield no writer. KindOf compares by dynamic_cast, so a wrapped writer
 * counts as the kind of its base class. A returned writer is handed to a CStickyScope once it is
 * known not to be null.
 */
#include "Recording/FileFormatWriterFactory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// Which writer class a writer is.
std::string KindOf(CFileFormatStreamWriter* writer)
{
    if (!writer)
        return "none";
    if (dynamic_cast<CMP4FileFormatWriter*>(writer))
        return "MP4";
    if (dynamic_cast<CAVIFileFormatWriter*>(writer))
        return "AVI";
    if (dynamic_cast<CFLVFileFormatWriter*>(writer))
        return "FLV";
    if (dynamic_cast<CWAVFileFormatWriter*>(writer))
        return "WAV";
    if (dynamic_cast<CRawFileFormatWriter*>(writer))
        return "raw";
    return "other";
}

// Takes over a new writer and gives its kind.
std::string TakeKind(CFileFormatStreamWriter* writer)
{
    if (!writer)
        return "none";
    CStickyScope hold(writer);
    return KindOf(writer);
}

// A writer class with a note of what it was made with.
template <class W>
class TNotedWriter : public W
{
public:
    TNotedWriter(const std::string& note, int number) : m_sNote(note + std::to_string(number)) {}
    std::string m_sNote;

protected:
    // With the destructor protected, a test can neither delete a wrapper nor put it on the stack;
    // it goes through CStickyScope instead.
    ~TNotedWriter() = default;
};

struct SCase
{
    EMediaFileFormat m_emffFormat;
    const char* m_pszKind;
};

const SCase CASES[] = {
    {EMFF_RAW, "raw"}, {EMFF_AVI, "AVI"}, {EMFF_FLV, "FLV"}, {EMFF_WAV, "WAV"}, {EMFF_MP4, "MP4"},
    {EMFF_ANY, "none"}, {NUM_MEDIA_FILE_FORMATS, "none"}, {static_cast<EMediaFileFormat>(-1), "none"},
};

} // namespace

TEST(FileFormatWriterFactory, EachFormatGetsItsWriter)
{
    for (const SCase& c : CASES)
        EXPECT_EQ(c.m_pszKind, TakeKind(CFileFormatWriterFactory::CreateWriter(c.m_emffFormat))) << c.m_emffFormat;
}

TEST(FileFormatWriterFactory, AWrappedWriterIsTheFormatsWriterMadeWithTheArguments)
{
    for (const SCase& c : CASES)
    {
        CFileFormatStreamWriter* writer =
            CFileFormatWriterFactory::CreateWrappedWriter<TNotedWriter>(c.m_emffFormat, std::string("made "), 7);
        EXPECT_EQ(c.m_pszKind, KindOf(writer)) << c.m_emffFormat;
        // The rows of kind none end here, after KindOf has confirmed the null.
        if (!writer)
            continue;
        CStickyScope hold(writer);
        std::string note;
        // Each cast names the full wrapper type, so a writer of the right kind made without the
        // wrapper leaves the note empty and fails below.
        if (auto* mp4 = dynamic_cast<TNotedWriter<CMP4FileFormatWriter>*>(writer))
            note = mp4->m_sNote;
        else if (auto* avi = dynamic_cast<TNotedWriter<CAVIFileFormatWriter>*>(writer))
            note = avi->m_sNote;
        else if (auto* flv = dynamic_cast<TNotedWriter<CFLVFileFormatWriter>*>(writer))
            note = flv->m_sNote;
        else if (auto* wav = dynamic_cast<TNotedWriter<CWAVFileFormatWriter>*>(writer))
            note = wav->m_sNote;
        else if (auto* raw = dynamic_cast<TNotedWriter<CRawFileFormatWriter>*>(writer))
            note = raw->m_sNote;
        EXPECT_EQ("made 7", note) << c.m_emffFormat;
    }
}
