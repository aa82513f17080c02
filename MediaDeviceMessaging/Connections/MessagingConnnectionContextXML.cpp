// The VUZ XML reader: message texts cut out of the stream, parsed and dispatched to the hub by
// their record elements, and the binary data that follows a message.

#include "Connections/MessagingConnnectionContext.h"

#include <algorithm>
#include <cstring>

#include "Data/VariablesTree.h"
#include "Data/XMLLogMessage.h"
#include "Connections/ConnectionsHub.h"
#include "Network/BufferedConnectionReader.h"
#include "Runtime/StateReport.h"
#include "Wire/XMLMessageEnvelope.h"

// Collects message texts from the stream in the first channel, parses each complete one and hands
// its child elements to the hub by type. A text may arrive over several calls: the unfinished part
// stays in the channel until the terminator is found. While a hub handler runs, the channel holds
// the current element, and the handler can fetch the binary data that follows the message through
// ReadAdditionalData. Messages that arrive as a whole buffer enter through HandleExternalXML and
// share the same dispatch. Size and nesting limits are applied before parsing, and exceeding
// either one ends the conversation.
bool CMessagingConnnectionContext::ReadXML()
{
    CFunctionSwitch fs("MCC::RXML");
    SConnectionChannelContext& channel = m_vccChannels[0];
    for (;;)
    {
        // A handler may have ended the conversation.
        if (!m_bAlive.load() || !m_pbcrReader)
            return m_bAlive.load();
        // Bytes before a "<" are skipped only between messages. A non-empty text means that an
        // earlier call stopped inside a message, and skipping then would lose part of it.
        if (channel.m_sMessageText.empty())
        {
            int skipped = 0;
            if (!m_pbcrReader->ReadUntilChar('<', false, skipped))
            {
                LogWithMinimalConnectionParameters(L"Looking for XML", IBaseLogger::SEV_STATUS);
                return true;
            }
        }
        m_ezelReadState = RS_READING_TEXT;
        // Remembered so that a read without a terminator can still be recognised as progress when
        // it has added some bytes.
        size_t before = channel.m_sMessageText.size();
        CBufferedConnectionReader::EFindTokenResult result = m_pbcrReader->ReadStringEndingWith(
            channel.m_sMessageText, XML_MESSAGE_TERMINATOR, true, MAX_XML_MESSAGE_SIZE);
        // Input of the connection maintenance, also in the middle of a long message.
        if (result == CBufferedConnectionReader::FTR_FOUND || channel.m_sMessageText.size() > before)
            HandleTCPProgress();
        if (result == CBufferedConnectionReader::FTR_FOUND)
        {
            m_ezelReadState = RS_DISPATCHING;
            HandleXML(&channel);
            m_ezelReadState = RS_READY;
            // Emptied only after the handlers are done. The empty text makes the next pass look
            // for a new "<", and the loop goes on because several messages may already be
            // buffered.
            channel.m_sMessageText.clear();
            continue;
        }
        if (result == CBufferedConnectionReader::FTR_BUFFER_TOO_SMALL)
        {
            // Never grown without end: the peer is not speaking the protocol.
            channel.m_sMessageText.clear();
            m_ezelReadState = RS_READY;
            EndConversation(L"XML message too long", IBaseLogger::SEV_ERROR);
            return false;
        }
        if (LoggerTakes(IBaseLogger::SEV_STATUS))
        {
            CXMLLogMessage record(L"XML String token search");
            record.AddParameter(L"Result", static_cast<int>(result));
            AppendMinimalConnectionParameters(record);
            record.Send(m_pxlLogger, IBaseLogger::SEV_STATUS);
        }
        // The message is incomplete, which is no error: the text stays in the channel and the next
        // call continues it.
        return true;
    }
}

// Scans the raw text without building a document and returns the deepest level of elements. For
// "<a><b/></a>", a raises the deepest level to 1, b raises it to 2 without staying open, and the
// closing tag brings the depth back to 0; the result is 2.
int CMessagingConnnectionContext::MeasureNestingDepth(const std::string& text)
{
    int depth = 0;
    int deepest = 0;
    size_t size = text.size();
    size_t i = 0;
    while (i < size)
    {
        if (text[i] != '<')
        {
            ++i;
            continue;
        }
        const char* close = ">";
        size_t from = i + 1;
        // Comments and CDATA sections may contain ">" and "<", so each is skipped to its own
        // terminator. The search starts behind the opening mark, so that the dashes of "<!-->" are
        // not taken for the end of the comment.
        if (text.compare(i, 4, "<!--") == 0)
        {
            close = "-->";
            from = i + 4;
        }
        else if (text.compare(i, 9, "<![CDATA[") == 0)
        {
            close = "]]>";
            from = i + 9;
        }
        // Comments, CDATA, processing instructions, declarations and closing tags open no level.
        // Of these only a closing tag changes the depth.
        if (close[0] != '>' || (i + 1 < size && (text[i + 1] == '?' || text[i + 1] == '!' || text[i + 1] == '/')))
        {
            // A closing tag without an opening one must not take the depth below zero, or it would
            // hide levels that follow.
            if (i + 1 < size && text[i + 1] == '/' && depth > 0)
                --depth;
            size_t end = text.find(close, from);
            // An unterminated construct ends the scan, and the result is the deepest level found
            // up to there.
            if (end == std::string::npos)
                break;
            i = end + std::strlen(close);
            continue;
        }
        // An opening tag: its end is the first ">" outside a quoted attribute value.
        char quote = 0;
        size_t j = i + 1;
        for (; j < size; ++j)
        {
            char c = text[j];
            // Inside quotes only the same quote character ends the value. In title="it's > 1"
            // neither the apostrophe nor the ">" ends anything.
            if (quote)
            {
                if (c == quote)
                    quote = 0;
            }
            else if (c == '"' || c == '\'')
                quote = c;
            else if (c == '>')
                break;
        }
        if (j >= size)
            break;
        // Counted before the test for "/", so that a self-closing element counts as a level of its
        // own although it leaves none open.
        deepest = std::max(deepest, depth + 1);
        if (text[j - 1] != '/')
            ++depth;
        i = j + 1;
    }
    return deepest;
}

// Returns true when at least one child element had a known type; what the handlers made of it does
// not enter the result. False means no hub or channel, a refused or unparsable text, or no known
// element.
bool CMessagingConnnectionContext::HandleXML(SConnectionChannelContext* channel)
{
    CFunctionSwitch fs("MCC::HXML");
    CStickyScope hubScope;
    IConnectionsHub* hub = GetHub(hubScope);
    if (!hub || !channel)
        return false;
    // Handed over before the depth check and the parsing, so a text that is refused below has been
    // passed on as well.
    channel->KeepReceivedText(m_uiLastReceivedMessageNumber, channel->m_sMessageText);
    // Measured on the raw text, so a message beyond the limit never reaches the parser.
    if (MeasureNestingDepth(channel->m_sMessageText) > MAX_XML_NESTING_DEPTH)
    {
        EndConversation(L"XML message nested too deeply", IBaseLogger::SEV_ERROR);
        return false;
    }
    CEasyXML document;
    CEasyXMLNode root;
    if (!mu::ParseXMLMessage(document, channel->m_sMessageText.data(),
                             static_cast<int>(channel->m_sMessageText.size()), m_pxlLogger, root))
        return false;
    bool dispatched = false;
    // The alive flag is checked again before each child, because the handler of the previous one
    // may have ended the conversation. The remaining elements are then left out.
    for (CEasyXMLNode child = root.GetFirstChild(); child.IsValid() && m_bAlive.load(); child = child.GetNextSibling())
    {
        EXMLMessageType type = mu::GetDispatchedXMLMessageType(child);
        if (type == XMT_UNDEFINED)
        {
            if (LoggerTakes(IBaseLogger::SEV_WARNING))
            {
                std::wstring name;
                child.GetName(name);
                CXMLLogMessage record(L"Unknown message element skipped");
                record.AddParameter(L"Element", name.c_str());
                AppendMinimalConnectionParameters(record);
                record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
            }
            continue;
        }
        // Has to be set before the hub is called, since handlers get their element from the
        // channel through GetMessageChildNode.
        channel->m_exnCurrentChild = child;
        LogValidMessage(child);
        switch (type)
        {
        case XMT_CAPTURE_DEVICE_CONFIG:
            hub->HandleCaptureDeviceConfigMessage(*this, channel);
            break;
        case XMT_CAPTURE_DEVICE_STATUS:
            hub->HandleCaptureDeviceStatusMessage(*this, channel);
            break;
        case XMT_CAPTURE_DEVICE_RULES:
            hub->HandleCaptureDeviceRulesMessage(*this, channel);
            break;
        case XMT_CAPTURE_DEVICE_EVENT:
            hub->HandleCaptureDeviceEvent(*this, channel);
            break;
        case XMT_MONITOR_IDENTIFICATION:
            hub->HandleMonitorIdentificationMessage(*this, channel);
            break;
        case XMT_CAPTURE_DEVICE_COMMAND:
            hub->HandleCaptureDeviceCommandMessage(*this, channel);
            break;
        case XMT_MONITOR_MESSAGE:
            hub->HandleMonitorMessage(*this, channel);
            break;
        case XMT_MAINTENANCE_MESSAGE:
            hub->HandleMaintenanceMessage(*this, channel);
            break;
        case XMT_CAPTURE_DEVICE_STATUS_EXTENSION:
            hub->HandleCaptureDeviceStatusExtensionMessage(*this, channel);
            break;
        // A type that is defined but has no case here goes to no handler, yet it counts as
        // dispatched.
        default:
            break;
        }
        dispatched = true;
    }
    // The element lives in this call's document only.
    channel->m_exnCurrentChild = CEasyXMLNode();
    return dispatched;
}

// Takes one complete message, optionally followed by a zero byte and binary data. For the seven
// bytes "<m/>", zero, "AB", the text becomes "<m/>" and the additional data the last three bytes,
// so its end is 3.
bool CMessagingConnnectionContext::HandleExternalXML(const char* data, int length)
{
    SConnectionChannelContext& channel = m_vccChannels[0];
    // Cleared before the input is checked, so data of the previous message cannot be read as
    // belonging to this one, even when this one is refused.
    channel.m_iAdditionalDataPosition = 0;
    channel.m_iAdditionalDataEnd = 0;
    channel.m_sAdditionalData.clear();
    if (!data || length <= 0)
        return false;
    const char* nul = static_cast<const char*>(std::memchr(data, 0, static_cast<size_t>(length)));
    if (nul)
    {
        channel.m_sMessageText.assign(data, static_cast<size_t>(nul - data));
        // The zero byte is kept as the first byte of the additional data, because
        // ReadAdditionalData looks for it to find the start of a block.
        channel.m_sAdditionalData.assign(nul, static_cast<size_t>(data + length - nul));
        channel.m_iAdditionalDataEnd = static_cast<int>(channel.m_sAdditionalData.size());
    }
    else
    {
        channel.m_sMessageText.assign(data, static_cast<size_t>(length));
    }
    bool result = HandleXML(&channel);
    channel.m_sMessageText.clear();
    return result;
}

// Copies the binary block behind the current message into the buffer and returns the number of
// bytes, or 0 when there is none. A stream connection takes it from the reader; the formats
// delivered as a whole take it from the channel's stored data.
int CMessagingConnnectionContext::ReadAdditionalData(SConnectionChannelContext* channel, void* buffer, int size)
{
    if (!channel || !buffer || size <= 0)
        return 0;
    switch (m_cfConnectionFormat)
    {
    case ECF_VUZ_XML:
    {
        if (!m_pbcrReader)
            return 0;
        int skipped = 0;
        // The data begins behind a zero byte, so the stream is advanced to that byte first. If it
        // is not found, nothing is read.
        if (!m_pbcrReader->ReadUntilChar('\0', true, skipped))
            return 0;
        return m_pbcrReader->Read(buffer, size, false);
    }
    case ECF_VUZ_BINARY_ZLIB:
    case ECF_FCM:
    case ECF_EXT_MSG:
    {
        // The recorded end is limited to the real size of the stored data, so the search and the
        // copy below stay inside the string.
        int end = std::min(channel->m_iAdditionalDataEnd, static_cast<int>(channel->m_sAdditionalData.size()));
        int position = channel->m_iAdditionalDataPosition;
        if (position < 0 || position >= end)
            return 0;
        const char* start = channel->m_sAdditionalData.data();
        const void* nul = std::memchr(start + position, 0, static_cast<size_t>(end - position));
        if (!nul)
            return 0;
        // Moves past the zero byte. With the stored bytes zero, "AB" and a buffer of 10, the
        // position becomes 1, the count is min(10, 2) = 2, and the position ends at 3.
        position = static_cast<int>(static_cast<const char*>(nul) - start) + 1;
        channel->m_iAdditionalDataPosition = position;
        int count = std::min(size, end - position);
        if (count <= 0)
            return 0;
        std::memcpy(buffer, start + position, static_cast<size_t>(count));
        // The next call searches for another zero byte from here, so the rest of a block larger
        // than the buffer is not continued; a caller should ask for the whole block at once.
        channel->m_iAdditionalDataPosition = position + count;
        return count;
    }
    default:
        return 0;
    }
}

// Gives an element only while HandleXML is dispatching it. Afterwards, or for a null channel, the
// node is an empty one.
CEasyXMLNode CMessagingConnnectionContext::GetMessageChildNode(SConnectionChannelContext* channel)
{
    return channel ? channel->m_exnCurrentChild : CEasyXMLNode();
}

void CMessagingConnnectionContext::LogValidMessage(CEasyXMLNode& child)
{
    // Tested before anything is built, because this runs for each dispatched element: the name and
    // the record are made only when the logger's lowest severity is SEV_UNDEFINED.
    if (!m_pxlLogger || m_pxlLogger->GetLowestLoggerServerity() != IBaseLogger::SEV_UNDEFINED)
        return;
    std::wstring name;
    child.GetName(name);
    CXMLLogMessage record((L"Received: " + name).c_str());
    std::wstring type;
    // The attribute is optional, and an element without it is logged by name alone.
    if (child.GetAttributeValue(L"vuz:Type", type))
        record.AddParameter(L"Type", type.c_str());
    AppendMinimalConnectionParameters(record);
    record.Send(m_pxlLogger, IBaseLogger::SEV_UNDEFINED);
}
