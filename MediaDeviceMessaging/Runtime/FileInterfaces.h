#pragma once

// Byte-stream interfaces shared by files, memory blocks and compressed streams, so that
// one producer or consumer can work on any of them. None of them owns the object behind
// it: the destructors are protected and objects are destroyed through their own types.

class IFileReader
{
public:
    // Bytes read, 0 at the end, -1 on error.
    virtual int Read(void* buffer, int size) = 0;
    virtual bool SetPosition(unsigned long long position) = 0;
    virtual unsigned long long GetPosition() = 0;

protected:
    ~IFileReader() = default;
};

class IFileWriter
{
public:
    // Bytes written, -1 on error.
    virtual int Write(const void* data, int size) = 0;
    virtual bool Flush() = 0;

protected:
    ~IFileWriter() = default;
};

class IFileRW : public IFileReader, public IFileWriter
{
protected:
    ~IFileRW() = default;
};

class IRandomPositionWriter
{
public:
    // Writes the whole block at an absolute position.
    virtual bool WriteBlock(unsigned long long position, unsigned int length, const void* data) = 0;

protected:
    ~IRandomPositionWriter() = default;
};
