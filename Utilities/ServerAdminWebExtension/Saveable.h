#pragma once

// Something that writes its state to its file when asked (the server parameters file).
class ISaveable
{
public:
    // True when the file was written.
    virtual bool Save() = 0;

protected:
    ~ISaveable() = default;
};
