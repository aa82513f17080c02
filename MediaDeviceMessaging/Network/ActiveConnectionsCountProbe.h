#pragma once

// Told the number of live connections that count as up whenever it changes.
class IActiveConnectionsCountProbe
{
public:
    virtual void HandleActiveConnectionsCountChange(int count) = 0;

protected:
    ~IActiveConnectionsCountProbe() = default;
};
