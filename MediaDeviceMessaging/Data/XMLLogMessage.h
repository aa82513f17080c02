#pragma once

// The structured log record: a "vuz:Message" document with a text and named parameters,
// built on the sender's stack, sent to an IXMLLogger and dropped. A logger that keeps it
// keeps its own handle on the same document.
//
// Calling order: test the logger (not null, severity at least its lowest) before building
// the record, so that unwanted records cost nothing.

#include <string>
#include <type_traits>

#include "Data/EasyXML.h"
#include "Runtime/LoggerInterfaces.h"
#include "Data/SyncXML.h"

class CXMLLogMessage : public CEasyXML
{
public:
    // text must not be null.
    explicit CXMLLogMessage(const wchar_t* text);
    ~CXMLLogMessage();

    // Appends a "vuz:Parameter" with the name and the value as text: integers and
    // enumerations in decimal, booleans "True"/"False", narrow texts as UTF-8, wide texts
    // unchanged. Names may repeat. name must not be null.
    template <class T>
    void AddParameter(const wchar_t* name, T value)
    {
        static_assert(!std::is_floating_point<T>::value, "convert floating-point values to text first");
        static_assert(!std::is_pointer<T>::value || IsTextPointer<T>(),
                      "use AddPointerParameter for pointers other than texts");
        SetValue(AppendParameter(name), value);
    }

    // "vuz:Value" is "0x" followed by the platform's "%p" text.
    void AddPointerParameter(const wchar_t* name, const void* pointer);

    // Hands the record to the logger (nothing when null); no severity test.
    void Send(IXMLLogger* logger, IBaseLogger::Severity severity);
    // A record of the text alone, sent; no severity test.
    static void SendText(IXMLLogger* logger, IBaseLogger::Severity severity, const wchar_t* text);
    // As SendText, only when the logger is there and takes the severity.
    static void SendSevereText(IXMLLogger* logger, IBaseLogger::Severity severity, const wchar_t* text);

private:
    CEasyXMLNode AppendParameter(const wchar_t* name);

    template <class T>
    static constexpr bool IsTextPointer()
    {
        typedef typename std::remove_cv<typename std::remove_pointer<T>::type>::type TChar;
        return std::is_same<TChar, char>::value || std::is_same<TChar, wchar_t>::value;
    }

    // Writes "vuz:Value" through the attribute setter of the value's type: enumerations and
    // integers that fit an int as int, wider integers as long long; texts and booleans as
    // they are.
    template <class T>
    static void SetValue(CEasyXMLNode parameter, const T& value)
    {
        if constexpr (std::is_same<T, bool>::value)
            parameter.SetAttributeValue(L"vuz:Value", g_wszProductNamespaceURI, value);
        else if constexpr (std::is_enum<T>::value)
            parameter.SetAttributeValue(L"vuz:Value", g_wszProductNamespaceURI, static_cast<int>(value));
        else if constexpr (std::is_integral<T>::value)
        {
            if constexpr (sizeof(T) < sizeof(int) || (sizeof(T) == sizeof(int) && std::is_signed<T>::value))
                parameter.SetAttributeValue(L"vuz:Value", g_wszProductNamespaceURI, static_cast<int>(value));
            else
                parameter.SetAttributeValue(L"vuz:Value", g_wszProductNamespaceURI, static_cast<long long>(value));
        }
        else if constexpr (std::is_pointer<T>::value)
            parameter.SetAttributeValue(
                L"vuz:Value", g_wszProductNamespaceURI,
                static_cast<const typename std::remove_cv<typename std::remove_pointer<T>::type>::type*>(value));
        else
            parameter.SetAttributeValue(L"vuz:Value", g_wszProductNamespaceURI, value);
    }

    CEasyXMLNode m_xnRoot; // "vuz:Message"
};
