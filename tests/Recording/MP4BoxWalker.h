#pragma once

// A small ISO base media file reader for the tests: the box tree of a file (or of a file's
// boxes read at their offsets), with the fields the MP4 tests look at.

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace mp4test
{
typedef std::vector<unsigned char> TBytes;

inline unsigned long long BE(const unsigned char* p, int bytes)
{
    unsigned long long value = 0;
    for (int i = 0; i < bytes; ++i)
        value = (value << 8) | p[i];
    return value;
}

struct SBox
{
    std::string m_sType;
    unsigned long long m_ullOffset = 0; // of the box in the file
    unsigned long long m_ullSize = 0;
    int m_iHeader = 8;                  // 16 with a large size
    TBytes m_vBody;                     // the body of a leaf (containers keep theirs empty)
    std::vector<SBox> m_vChildren;

    const SBox* Find(const std::string& path) const
    {
        size_t slash = path.find('/');
        std::string first = path.substr(0, slash);
        for (const SBox& child : m_vChildren)
            if (child.m_sType == first)
                return slash == std::string::npos ? &child : child.Find(path.substr(slash + 1));
        return nullptr;
    }
    std::vector<const SBox*> All(const std::string& type) const
    {
        std::vector<const SBox*> boxes;
        for (const SBox& child : m_vChildren)
            if (child.m_sType == type)
                boxes.push_back(&child);
        return boxes;
    }
    unsigned long long U(size_t at, int bytes) const { return BE(m_vBody.data() + at, bytes); }
};

// Bytes in front of the children of a container (after its own header).
inline int ChildrenStart(const std::string& type)
{
    static const char* plain[] = {"moov", "trak", "mdia", "minf", "dinf", "stbl", "edts"};
    for (const char* t : plain)
        if (type == t)
            return 0;
    if (type == "stsd")
        return 8;
    if (type == "avc1")
        return 78;
    if (type == "mp4a")
        return 28;
    return -1;
}

// Parses the boxes of bytes [from, to) at file offset base; false when a size is broken
// (the boxes do not tile the range exactly).
inline bool ParseBoxes(const TBytes& bytes, size_t from, size_t to, unsigned long long base, std::vector<SBox>& out)
{
    size_t o = from;
    while (o < to)
    {
        if (to - o < 8)
            return false;
        SBox box;
        box.m_ullOffset = base + o;
        box.m_ullSize = BE(&bytes[o], 4);
        box.m_sType.assign(reinterpret_cast<const char*>(&bytes[o + 4]), 4);
        if (box.m_ullSize == 1)
        {
            if (to - o < 16)
                return false;
            box.m_ullSize = BE(&bytes[o + 8], 8);
            box.m_iHeader = 16;
        }
        if (box.m_ullSize < static_cast<unsigned long long>(box.m_iHeader) || box.m_ullSize > to - o)
            return false;
        size_t end = o + static_cast<size_t>(box.m_ullSize);
        int start = ChildrenStart(box.m_sType);
        size_t body = o + static_cast<size_t>(box.m_iHeader);
        if (start >= 0)
        {
            box.m_vBody.assign(bytes.begin() + static_cast<long>(body), bytes.begin() + static_cast<long>(body + start));
            if (!ParseBoxes(bytes, body + static_cast<size_t>(start), end, base, box.m_vChildren))
                return false;
        }
        else if (box.m_sType != "mdat")
            box.m_vBody.assign(bytes.begin() + static_cast<long>(body), bytes.begin() + static_cast<long>(end));
        out.push_back(box);
        o = end;
    }
    return true;
}

// The top-level boxes of a file read through reader(offset, length) (which may unscramble);
// the moov is read whole and parsed, the mdat is only located. False when broken.
inline bool ParseFile(unsigned long long fileSize, const std::function<TBytes(unsigned long long, size_t)>& reader,
                      SBox& root)
{
    root = SBox();
    root.m_sType = "file";
    unsigned long long o = 0;
    while (o < fileSize)
    {
        if (fileSize - o < 8)
            return false;
        TBytes header = reader(o, 16 <= fileSize - o ? 16 : 8);
        unsigned long long size = BE(header.data(), 4);
        int headerSize = 8;
        if (size == 1)
        {
            if (header.size() < 16)
                return false;
            size = BE(header.data() + 8, 8);
            headerSize = 16;
        }
        if (size < static_cast<unsigned long long>(headerSize) || size > fileSize - o)
            return false;
        std::string type(reinterpret_cast<const char*>(header.data() + 4), 4);
        if (type == "mdat")
        {
            SBox box;
            box.m_sType = type;
            box.m_ullOffset = o;
            box.m_ullSize = size;
            box.m_iHeader = headerSize;
            root.m_vChildren.push_back(box);
        }
        else
        {
            TBytes bytes = reader(o, static_cast<size_t>(size));
            if (!ParseBoxes(bytes, 0, bytes.size(), o, root.m_vChildren))
                return false;
        }
        o += size;
    }
    return true;
}

inline bool ParseBytes(const TBytes& file, SBox& root)
{
    return ParseFile(file.size(),
                     [&file](unsigned long long at, size_t length) {
                         return TBytes(file.begin() + static_cast<long>(at),
                                       file.begin() + static_cast<long>(at + length));
                     },
                     root);
}

// {count, delta} entries of an stts.
inline std::vector<std::pair<unsigned, unsigned>> SttsEntries(const SBox& stts)
{
    std::vector<std::pair<unsigned, unsigned>> entries;
    unsigned n = static_cast<unsigned>(stts.U(4, 4));
    for (unsigned i = 0; i < n; ++i)
        entries.emplace_back(static_cast<unsigned>(stts.U(8 + 8 * i, 4)), static_cast<unsigned>(stts.U(12 + 8 * i, 4)));
    return entries;
}

inline std::vector<unsigned> StszSizes(const SBox& stsz)
{
    std::vector<unsigned> sizes;
    unsigned n = static_cast<unsigned>(stsz.U(8, 4));
    for (unsigned i = 0; i < n; ++i)
        sizes.push_back(static_cast<unsigned>(stsz.U(12 + 4 * i, 4)));
    return sizes;
}

// Chunk offsets of stco or co64 in the stbl.
inline std::vector<unsigned long long> ChunkOffsets(const SBox& stbl, bool* wide = nullptr)
{
    std::vector<unsigned long long> offsets;
    const SBox* box = stbl.Find("co64");
    if (wide)
        *wide = box != nullptr;
    int bytes = 8;
    if (!box)
    {
        box = stbl.Find("stco");
        bytes = 4;
    }
    if (!box)
        return offsets;
    unsigned n = static_cast<unsigned>(box->U(4, 4));
    for (unsigned i = 0; i < n; ++i)
        offsets.push_back(box->U(8 + static_cast<size_t>(bytes) * i, bytes));
    return offsets;
}

// The trak whose handler is "vide" or "soun".
inline const SBox* Track(const SBox& root, const char* handler)
{
    const SBox* moov = root.Find("moov");
    if (!moov)
        return nullptr;
    for (const SBox* trak : moov->All("trak"))
    {
        const SBox* hdlr = trak->Find("mdia/hdlr");
        if (hdlr && hdlr->m_vBody.size() >= 12 && std::memcmp(hdlr->m_vBody.data() + 8, handler, 4) == 0)
            return trak;
    }
    return nullptr;
}

// An MPEG-4 descriptor at o: tag, body start and length; false when torn.
inline bool Descriptor(const TBytes& b, size_t o, int& tag, size_t& body, size_t& length)
{
    if (o >= b.size())
        return false;
    tag = b[o++];
    length = 0;
    for (int i = 0; i < 4 && o < b.size(); ++i)
    {
        unsigned char c = b[o++];
        length = (length << 7) | (c & 0x7F);
        if (!(c & 0x80))
        {
            body = o;
            return body + length <= b.size();
        }
    }
    return false;
}
} // namespace mp4test
