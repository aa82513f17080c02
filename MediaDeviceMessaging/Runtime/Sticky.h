#pragma once

// Intrusive reference counting: the object carries its own count and the last Release
// deletes it. Objects are only destroyed by their implementation template, which knows
// the concrete type, so the interface has no virtual destructor.
class ISticky
{
public:
    virtual int AddRef() = 0;
    virtual int Release() = 0;

protected:
    ~ISticky() = default;
};
