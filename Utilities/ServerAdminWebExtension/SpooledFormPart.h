#pragma once

// A part of a multipart/form-data body that lies in a file (a large upload written to disk as
// it arrived): found by reading the file in pieces, so that memory does not grow with the
// body. The parts are read as CMultipartFormParser reads a body held in memory.

#include <string>

struct SSpooledFormPart
{
    std::string m_sName;
    std::string m_sFileName;
    // Where the part's data lie in the file.
    long long m_llDataOffset = 0;
    long long m_llDataLength = 0;

    // The first part with the field name in the body of length bytes at the start of the
    // open file; false when the body is no multipart body of the boundary or has no such part.
    // piece: the bytes read at a time.
    static bool Find(int descriptor, long long length, const std::string& boundary, const std::string& name,
                     SSpooledFormPart& part, int piece = 65536);
};
