#pragma once

// Told when the hub's verdict on the recordings volume changes (the local capture-device
// handlers take it).

#include "Wire/MessagingEnumerations.h"

class IStorageFunctionalStateHandler
{
public:
    virtual void HandleStorageFunctionalState(EStorageFunctionalState state) = 0;

protected:
    ~IStorageFunctionalStateHandler() = default;
};
