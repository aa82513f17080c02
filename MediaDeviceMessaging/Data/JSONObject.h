#pragma once

// One JSON value of any kind, and its text form. Code normally holds values through
// CJSONObjectPtr; structures and arrays hold their members and elements the same way, so
// values are shared, never copied. A value is never stored into itself or anything it holds.

#include <cstddef>
#include <string>

#include "Data/JSONArray.h"
#include "Data/JSONObjectPtr.h"
#include "Data/JSONVarsMap.h"

// Value types.
enum EJSONType
{
    JT_NULL = 0,
    JT_INTEGER = 1,
    JT_REAL = 2,
    JT_BOOLEAN = 3,
    JT_STRING = 4,
    JT_STRUCTURE = 5,
    JT_ARRAY = 6
};

// Structures and arrays nested deeper than this in a text are refused by the parser.
const int kJSONMaxDepth = 256;

class CJSONObject
{
public:
    CJSONObject() : m_dValue(0.0) {}
    ~CJSONObject();
    CJSONObject(const CJSONObject&) = delete;
    CJSONObject& operator=(const CJSONObject&) = delete;

    int GetType() const { return m_iType; }

    // Make the value a structure or an array, keeping its members or elements when it
    // already is one and freeing the other kind's.
    CJSONVarsMap* SetStructure();
    CJSONArray* SetArray();

    // True only when the type is exactly the output's; no conversion between types.
    bool GetValue(int& value) const;
    bool GetValue(double& value) const;
    bool GetValue(bool& value) const;
    bool GetValue(std::wstring& value) const;
    bool GetValue(std::string& value) const;
    // False unless the value is an array.
    bool GetValue(int index, int& value) const;
    bool GetValue(int index, double& value) const;
    bool GetValue(int index, bool& value) const;
    bool GetValue(int index, std::wstring& value) const;
    bool GetValue(int index, std::string& value) const;
    // False unless the value is a structure.
    bool GetValue(const std::wstring& name, int& value) const;
    bool GetValue(const std::wstring& name, double& value) const;
    bool GetValue(const std::wstring& name, bool& value) const;
    bool GetValue(const std::wstring& name, std::wstring& value) const;
    bool GetValue(const std::wstring& name, std::string& value) const;

    // Scalar setters free any members or elements.
    void SetValue(int value);
    void SetValue(double value);
    void SetValue(bool value);
    void SetValue(const std::wstring& value);
    void SetValue(const std::string& value);
    void SetValue(const wchar_t* value);
    void SetValue(const char* value);
    // Turn the value into an array, then set the element.
    void SetValue(int index, int value);
    void SetValue(int index, double value);
    void SetValue(int index, bool value);
    void SetValue(int index, const std::wstring& value);
    void SetValue(int index, const std::string& value);
    void SetValue(int index, const wchar_t* value);
    void SetValue(int index, const char* value);
    void SetValue(int index, const CJSONObjectPtr& value);
    // Turn the value into a structure, then set the member.
    void SetValue(const std::wstring& name, int value);
    void SetValue(const std::wstring& name, double value);
    void SetValue(const std::wstring& name, bool value);
    void SetValue(const std::wstring& name, const std::wstring& value);
    void SetValue(const std::wstring& name, const std::string& value);
    void SetValue(const std::wstring& name, const wchar_t* value);
    void SetValue(const std::wstring& name, const char* value);
    void SetValue(const std::wstring& name, const CJSONObjectPtr& value);

    // ---- Text form ----
    void AppendText(std::wstring& text) const;
    void AppendText(std::string& text) const;  // UTF-8
    // The string value, quoted and escaped.
    void AppendEscapeStringToText(std::wstring& text) const;
    // value, quoted and escaped.
    static void AppendEscapeStringToText(std::wstring& text, const std::wstring& value);

    // One value and nothing but white space after it. Problems are logged as warnings.
    bool FromText(const wchar_t* text);
    // One value from *position, leaving *position behind it (null when the text ended
    // inside the value). depth counts the structures and arrays around the value.
    bool FromText(const wchar_t** position, int depth = 0);
    // A string from just behind its opening quote.
    bool ReadString(const wchar_t** position);
    // null, true, false or a number, at the token's first character.
    bool ReadNonStringValues(const wchar_t** position);

private:
    friend class CJSONObjectPtr;
    friend class CJSONVarsMap;
    friend class CJSONArray;

    // The text form, for wide text and for UTF-8: the parser (JSONParser.cpp) and the
    // printer (JSONPrinter.cpp).
    template <class C>
    struct STextReader;
    template <class C>
    struct STextWriter;

    // length bytes of text are UTF-8 without a NUL; logs the problem when not.
    static bool CheckUtf8Text(const char* text, int length);
    // The whole text, length bytes of checked UTF-8.
    bool FromUtf8Text(const char* text, size_t length);
    // Frees the text, members or elements, if any, and sets a type without them.
    void BecomeScalar(int type);
    // The text of the value, made a string (an empty one unless it was a string).
    std::wstring& BecomeString();

    // Only what the type makes meaningful is kept, all in one room: a scalar, the text of a
    // string, the members of a structure or the elements of an array. The type comes last so
    // that the counted wrapper keeps its count in the padding behind it.
    union
    {
        double m_dValue;
        int m_iValue;
        bool m_bValue;
        std::wstring m_wsValue;     // while a string
        CJSONVarsMap m_jvmMembers;  // while a structure
        CJSONArray m_jaElements;    // while an array
    };
    int m_iType = JT_NULL;
};
