#pragma once

// One-shot compression and decompression of whole buffers in the zlib format (RFC 1950).
// Results are zlib codes: 0 on success, a negative zlib error as zlib gives it.

class CMemBlockPtr;

extern "C"
{
    // Deflates at level 1 (fastest) into destination of *destinationLength bytes and sets
    // *destinationLength to the compressed length. 1 when the result does not fit.
    int ZlibCompressBuffer(void* destination, int* destinationLength, const void* source, int sourceLength);
}

// Inflates into the block, which is grown as needed (its size is a capacity; its
// position is not used) up to maxOutputLength bytes, and sets *outputLength to the
// decompressed length. Data that would inflate beyond maxOutputLength give Z_BUF_ERROR;
// a block that cannot grow gives -1. A stream cut before its end is accepted with what
// it produced.
int ZlibUncompressBuffer(const void* source, unsigned int sourceLength, CMemBlockPtr& output,
                         unsigned int* outputLength, unsigned int maxOutputLength);

// Inflates into destination of *destinationLength bytes and sets *destinationLength to the
// decompressed length. Z_BUF_ERROR when the data do not fit; a stream cut before its end
// is accepted with what it produced.
int ZlibUncompressBuffer(const void* source, int sourceLength, void* destination, int* destinationLength);
