#pragma once

// The one choice of a file-format writer by recording format.

#include "Recording/AVIFileFormatWriter.h"
#include "Recording/FLVFileFormatWriter.h"
#include "Recording/FileFormatStreamWriter.h"
#include "Recording/MP4FileFormatWriter.h"
#include "Recording/RawFileFormatWriter.h"
#include "Recording/WAVFileFormatWriter.h"
#include "Runtime/Sticky.h"
#include "Wire/MessagingEnumerations.h"

class CFileFormatWriterFactory
{
public:
    // The writer class itself, for CreateWrappedWriter.
    template <class W>
    using TPlain = W;

    // A new writer of the format with no reference taken; null for a format without one.
    static CFileFormatStreamWriter* CreateWriter(EMediaFileFormat format);

    // The same with the format's writer class W made as Wrapper<W> (a class derived from W)
    // from the given constructor arguments.
    template <template <class> class Wrapper, class... Args>
    static CFileFormatStreamWriter* CreateWrappedWriter(EMediaFileFormat format, const Args&... args)
    {
        switch (format)
        {
        case EMFF_RAW:
            return new AutoDeleteThreadObjectImpl<Wrapper<CRawFileFormatWriter>>(args...);
        case EMFF_AVI:
            return new AutoDeleteThreadObjectImpl<Wrapper<CAVIFileFormatWriter>>(args...);
        case EMFF_FLV:
            return new AutoDeleteThreadObjectImpl<Wrapper<CFLVFileFormatWriter>>(args...);
        case EMFF_WAV:
            return new AutoDeleteThreadObjectImpl<Wrapper<CWAVFileFormatWriter>>(args...);
        case EMFF_MP4:
            return new AutoDeleteThreadObjectImpl<Wrapper<CMP4FileFormatWriter>>(args...);
        default:
            return nullptr;
        }
    }
};
