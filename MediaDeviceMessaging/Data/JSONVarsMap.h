#pragma once

// The members of a JSON structure, ordered by name (wide character codes). No member
// holds a null value: storing a null or empty handle under a name removes the name.

#include <map>
#include <string>

#include "Data/JSONObjectPtr.h"

class CJSONVarsMap : public std::map<std::wstring, CJSONObjectPtr>
{
public:
    // The member shared, or an empty handle.
    CJSONObjectPtr GetValue(const std::wstring& name) const;
    bool GetValue(const std::wstring& name, int& value) const;
    bool GetValue(const std::wstring& name, double& value) const;
    bool GetValue(const std::wstring& name, bool& value) const;
    bool GetValue(const std::wstring& name, std::wstring& value) const;
    bool GetValue(const std::wstring& name, std::string& value) const;

    // Inserts or replaces name, sharing value; an empty or null value removes name.
    void SetValue(const std::wstring& name, const CJSONObjectPtr& value);
    // Store a new value holding the scalar.
    void SetValue(const std::wstring& name, int value);
    void SetValue(const std::wstring& name, double value);
    void SetValue(const std::wstring& name, bool value);
    void SetValue(const std::wstring& name, const std::wstring& value);
    void SetValue(const std::wstring& name, const std::string& value);
    void SetValue(const std::wstring& name, const wchar_t* value);
    void SetValue(const std::wstring& name, const char* value);

    // "{ ", the members as "name":value separated by ", ", then " }".
    void AppendText(std::wstring& text) const;
    void AppendText(std::string& text) const;  // UTF-8
    // Reads the members from just behind "{" up to and over the closing "}". depth counts
    // the structures and arrays around this one.
    bool ReadStruct(const wchar_t** position, int depth = 0);
};
