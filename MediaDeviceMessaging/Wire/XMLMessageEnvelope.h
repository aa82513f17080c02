#pragma once

// The "vuz:Message" envelope of the XML protocol messages. One message text holds the root
// "vuz:Message" (the document's only namespace declaration) with one or more record elements
// (IXMLAble, Data/XMLAble.h). A record with extra binary data is sent as the UTF-8 text, one
// 0x00 byte, then exactly the announced number of bytes.
//
// Message types by root element of their record:
//   1 "vuz:CaptureDeviceCommand"   2 "vuz:CaptureDeviceEvent"   3 "vuz:CaptureDeviceConfig"
//   4 "vuz:CaptureDeviceStatus" (also read as "vuz:CaptureDeviceStatusUpdate")
//   5 "vuz:CaptureDeviceRules"     6 "vuz:LoggingParameters"    7 "vuz:MaintenanceMessage"
//   8 "vuz:MediaRecorderConfig"    9 "vuz:MonitorIdentification" 10 "vuz:MonitorCommand"
//   11 "vuz:SoftwareUpdatesConfig" 12 "vuz:DevicesSummary"      14 "vuz:CaptureDeviceStatusExtension"

#include <string>

#include "Data/EasyXML.h"
#include "Runtime/LoggerInterfaces.h"
#include "Data/XMLAble.h"
#include "Runtime/MemBlockPtr.h"

enum EXMLMessageType : int
{
    XMT_UNDEFINED = 0,
    XMT_CAPTURE_DEVICE_COMMAND = 1,
    XMT_CAPTURE_DEVICE_EVENT = 2,
    XMT_CAPTURE_DEVICE_CONFIG = 3,
    XMT_CAPTURE_DEVICE_STATUS = 4,
    XMT_CAPTURE_DEVICE_RULES = 5,
    XMT_LOGGING_PARAMETERS = 6,
    XMT_MAINTENANCE_MESSAGE = 7,
    XMT_MEDIA_RECORDER_CONFIG = 8,
    XMT_MONITOR_IDENTIFICATION = 9,
    XMT_MONITOR_MESSAGE = 10,
    XMT_SOFTWARE_UPDATES_CONFIG = 11,
    XMT_DEVICES_SUMMARY = 12,
    XMT_CAPTURE_DEVICE_STATUS_EXTENSION = 14
};

// The root element and the end of every message text.
extern const wchar_t g_wszXMLMessageRootName[];    // "vuz:Message"
extern const char g_szXMLMessageTerminator[];      // "</vuz:Message>"

struct SXMLMessageElementEnumeration
{
    EXMLMessageType m_eValue;
    const wchar_t* m_szName;
};

// The record elements that a received message is dispatched by, in the receiver's order.
extern const SXMLMessageElementEnumeration g_XMLMessageDispatchedElements[10];

namespace mu
{
// Makes the root "vuz:Message" of an empty message document, declaring the product namespace.
CEasyXMLNode CreateXMLMessage(CEasyXML& document);

// The UTF-8 text of a message that holds the record (a record that writes nothing leaves the
// envelope empty).
void CreateXMLMessageString(IXMLAble& record, std::string& text);

// The bytes to send for the record: text is its message text; when the record has extra binary
// data (pointer set and size not 0) the text, a 0x00 byte and the data are assembled in block,
// else data and length describe the text itself. False, with nothing to send, when the block
// cannot be allocated ("Failed to allocate memory for message", Error) or the record announces
// a negative size ("Invalid message data size", Error).
bool PrepareXMLMessage(IXMLAble& record, std::string& text, CMemBlockPtr& block, const char** data, int* length,
                       IXMLLogger* logger);

// Parses one received message text (from its first "<" to the end of "</vuz:Message>") into
// the document and returns its root through root. False when the text does not parse
// ("Invalid message (1)") or the root is not named exactly "vuz:Message" ("Invalid message
// (2)"); both are logged with Status severity.
bool ParseXMLMessage(CEasyXML& document, const char* text, int length, IXMLLogger* logger, CEasyXMLNode& root);

// The message type that a child of "vuz:Message" is dispatched as; XMT_UNDEFINED for any name
// that is not handled (names are compared exactly, prefix included).
EXMLMessageType GetDispatchedXMLMessageType(const CEasyXMLNode& element);

// The extra binary data of a message in a buffered frame: the bytes after the first 0x00 at or
// after textEnd. Returns how many bytes follow that 0x00 (0, with *data null, when there is
// none).
int FindXMLMessageExtraData(const char* frame, int frameLength, int textEnd, const char** data);

// A record's announced data size is accepted only when 0 <= size <= bytesLeft, the bytes
// actually left behind the message.
bool IsExtraDataSizeAcceptable(long long size, long long bytesLeft);

// Completes a record read with FromXML: when it announces extra binary data, copies that many
// bytes from data (available bytes there) into block and points the record's data pointer at
// the block. True when the record needs no data or got all of it; false, with the record's
// pointer unchanged, when the size is out of bounds (logged "Invalid message data size",
// Warning) or the block cannot be allocated (logged "Failed to allocate memory for message",
// Error).
bool ReadXMLMessageExtraData(IXMLAble& record, const char* data, int available, CMemBlockPtr& block,
                             IXMLLogger* logger);

// Empties, in place, the values of elements and attributes that hold secrets: every name
// containing "Password" or "PassPhrase", the SMS command authorisation code and the SIM codes
// (local names PIN, PIN2, PHPIN, PUK, PUK2, PHPUK) (ASCII letters compared without case). Works
// on any text, also one that does not parse.
void BlankXMLSecrets(std::string& text);

// Logs "Message not handled." (Warning) with the parameter "Message": the text with its secrets
// blanked.
void LogXMLMessageNotHandled(IXMLLogger* logger, const char* text, int length);
} // namespace mu
