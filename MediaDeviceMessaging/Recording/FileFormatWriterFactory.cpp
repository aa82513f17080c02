/*
 * Creates unwrapped writers by passing the identity template to the shared format switch.
 */
#include "Recording/FileFormatWriterFactory.h"

CFileFormatStreamWriter* CFileFormatWriterFactory::CreateWriter(EMediaFileFormat format)
{
    return CreateWrappedWriter<TPlain>(format);
}
