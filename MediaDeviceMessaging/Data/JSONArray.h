#pragma once

// The elements of a JSON array; an element may be an empty handle, read and printed as null.

#include <string>
#include <vector>

#include "Data/JSONObjectPtr.h"

class CJSONArray : public std::vector<CJSONObjectPtr>
{
public:
    CJSONArray() = default;
    CJSONArray(const CJSONArray&) = default;
    CJSONArray(CJSONArray&&) = default;
    CJSONArray& operator=(const CJSONArray&) = default;
    CJSONArray& operator=(CJSONArray&&) = default;
    ~CJSONArray();

    // The element shared, or an empty handle when index is negative or out of range.
    CJSONObjectPtr GetValue(int index) const;
    bool GetValue(int index, int& value) const;
    bool GetValue(int index, double& value) const;
    bool GetValue(int index, bool& value) const;
    bool GetValue(int index, std::wstring& value) const;
    bool GetValue(int index, std::string& value) const;

    // A negative index does nothing; an index at or past the end first grows the array to
    // index + 1 elements with empty handles. The element then shares value.
    void SetValue(int index, const CJSONObjectPtr& value);
    // Store a new value holding the scalar.
    void SetValue(int index, int value);
    void SetValue(int index, double value);
    void SetValue(int index, bool value);
    void SetValue(int index, const std::wstring& value);
    void SetValue(int index, const std::string& value);
    void SetValue(int index, const wchar_t* value);
    void SetValue(int index, const char* value);

    // "[ ", the elements separated by ", ", then " ]".
    void AppendText(std::wstring& text) const;
    void AppendText(std::string& text) const;  // UTF-8
    // Reads the elements from just behind "[" up to and over the closing "]". depth counts
    // the structures and arrays around this one.
    bool ReadArray(const wchar_t** position, int depth = 0);
};
