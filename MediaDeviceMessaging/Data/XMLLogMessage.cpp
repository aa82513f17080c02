/*
 * Builds a log record as a small XML document, with the message text on the root element and one
 * child for each parameter, and hands it to a logger. The static senders build a temporary record
 * and pass it on through Send.
 */
#include "Data/XMLLogMessage.h"

#include "Runtime/TextConversions.h"


CXMLLogMessage::CXMLLogMessage(const wchar_t* text)
{
    m_xnRoot = AddRoot(L"vuz:Message", g_wszProductNamespaceURI);
    m_xnRoot.SetAttributeValue(L"vuz:Text", g_wszProductNamespaceURI, text);
}

CXMLLogMessage::~CXMLLogMessage() = default;

CEasyXMLNode CXMLLogMessage::AppendParameter(const wchar_t* name)
{
    CEasyXMLNode parameter = m_xnRoot.AppendChild(L"vuz:Parameter", g_wszProductNamespaceURI);
    parameter.SetAttributeValue(L"vuz:Name", g_wszProductNamespaceURI, name);
    return parameter;
}

void CXMLLogMessage::AddPointerParameter(const wchar_t* name, const void* pointer)
{
    // When "%p" gives 16 digits, the text takes 2 + 16 characters and a terminator, 19 of the 20.
    wchar_t text[20];
    mu::SWPrintF(text, 20, L"0x%p", pointer);
    AppendParameter(name).SetAttributeValue(L"vuz:Value", g_wszProductNamespaceURI, text);
}

void CXMLLogMessage::Send(IXMLLogger* logger, IBaseLogger::Severity severity)
{
    if (logger)
        logger->LogMessage(severity, *this);
}

void CXMLLogMessage::SendText(IXMLLogger* logger, IBaseLogger::Severity severity, const wchar_t* text)
{
    CXMLLogMessage record(text);
    record.Send(logger, severity);
}

void CXMLLogMessage::SendSevereText(IXMLLogger* logger, IBaseLogger::Severity severity, const wchar_t* text)
{
    if (logger && severity >= logger->GetLowestLoggerServerity())
        SendText(logger, severity, text);
}
