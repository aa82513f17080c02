#pragma once

#include "Runtime/FileInterfaces.h"

// A byte block that is either owned (malloc/realloc/free) or borrowed (foreign memory
// that is never grown or freed), with one position for reading and writing. Used as an
// in-memory file by writers built for files. One thread at a time.
class CMemBlockPtr : public IRandomPositionWriter, public IFileRW
{
public:
    struct StaticBlock
    {
    };

    CMemBlockPtr();
    CMemBlockPtr(StaticBlock, void* data, unsigned int size);
    explicit CMemBlockPtr(unsigned int size);
    CMemBlockPtr(const void* data, unsigned int size);
    CMemBlockPtr(const CMemBlockPtr& other);
    CMemBlockPtr& operator=(const CMemBlockPtr& other);

    // Copies the bytes only when they fit inside the block; never grows it and leaves
    // the position alone.
    bool WriteBlock(unsigned long long position, unsigned int length, const void* data) override;

    virtual ~CMemBlockPtr();

    // Copies from the position without moving it.
    int Read(void* buffer, int size) override;
    // Fails beyond the end (the end itself is allowed).
    bool SetPosition(unsigned long long position) override;
    unsigned long long GetPosition() override;
    // Copies at the position and advances it; an owned block grows as needed.
    int Write(const void* data, int size) override;
    bool Flush() override;

    // Makes the block owned with `size` bytes (null for 0).
    bool Create(unsigned int size);
    void Destroy();
    void Clear();
    void AssignStaticBlock(void* data, unsigned int size);
    bool AssignData(const void* data, unsigned int size);
    // Reallocates to exactly `size` bytes; a borrowed block gets fresh owned memory whose
    // contents are not copied. Null on failure, the block then unchanged.
    unsigned char* Resize(unsigned int size);
    unsigned char* ResizeIfNeeded(unsigned int size);

    unsigned char* GetData() const { return m_pbData; }
    unsigned int GetSize() const { return m_uiSize; }
    unsigned int GetPos() const { return m_uiPosition; }
    bool IsStatic() const { return m_bStatic; }

private:
    unsigned char* m_pbData;
    unsigned int m_uiSize;
    unsigned int m_uiPosition;
    bool m_bStatic;
};
