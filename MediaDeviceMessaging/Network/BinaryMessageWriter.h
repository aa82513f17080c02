#pragma once

// The outside side of an external-messaging connection context: it carries the context's
// messages to its peer by its own means.
class IBinaryMessageWriter
{
public:
    // Hands over one message payload (a compressed XML message or a binary packet); true when
    // the writer took it.
    virtual bool WriteBinaryMessage(const void* data, int length) = 0;

protected:
    ~IBinaryMessageWriter() = default;
};
