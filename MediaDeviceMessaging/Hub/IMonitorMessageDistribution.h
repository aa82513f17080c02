#pragma once

struct SMonitorMessage;

// A monitor message to the monitors it names (its chain), with the send flags.
class IMonitorMessageDistribution
{
public:
    // False when it reached no monitor.
    virtual bool DistributeMonitorMessage(SMonitorMessage& message, int sendFlags) = 0;

protected:
    ~IMonitorMessageDistribution() = default;
};
