#pragma once

class CEasyXMLNode;

// A record that is sent and received as XML. Implementations bind their fields in one
// SyncXML(CEasyXMLNode&, bool bSave) routine that serves both directions. Records are value
// objects destroyed through their own types, never through this interface.
class IXMLAble
{
public:
    // Appends the record's own element under parent and writes the record into it.
    virtual void ToXML(CEasyXMLNode& parent) = 0;
    // Reads the record from its own element.
    virtual void FromXML(CEasyXMLNode& element) = 0;
    // For a record that carries a block of bytes besides its XML: stores in *data the address
    // of the record's pointer to the block and returns the block's length; 0 when there is none.
    virtual int GetExtraBinaryData(void*** data) = 0;
    // The message type number (1 command, 2 event, 3 device configuration, 4 device status,
    // 5 device rules, 6 logging parameters, 7 maintenance message, 8 recorder configuration,
    // 9 monitor identification, 10 monitor message, 11 software updates configuration,
    // 12 devices summary, 14 status extension).
    virtual int GetXMLMessageType() = 0;

protected:
    ~IXMLAble() = default;
};
