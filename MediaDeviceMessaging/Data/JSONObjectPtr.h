#pragma once

// The handle through which code uses JSON values: shares one counted value, or is empty.
// An empty handle reads as null; every setter creates the value first. Counts are plain
// integers: a value and all handles that reach it belong to one thread at a time.

#include <string>

class CJSONObject;
class CJSONObjectRefCountWrapper;

class CJSONObjectPtr
{
public:
    // Adopts object (adding 1 to its count); a null pointer makes an empty handle.
    CJSONObjectPtr(CJSONObjectRefCountWrapper* object = nullptr);
    CJSONObjectPtr(const CJSONObjectPtr& other);
    CJSONObjectPtr(CJSONObjectPtr&& other) noexcept;
    // A new value of the scalar's type; 8-bit texts are UTF-8.
    explicit CJSONObjectPtr(bool value);
    explicit CJSONObjectPtr(int value);
    explicit CJSONObjectPtr(double value);
    explicit CJSONObjectPtr(const std::wstring& value);
    explicit CJSONObjectPtr(const std::string& value);
    // Texts given as pointers are texts, never booleans; null is the empty text.
    explicit CJSONObjectPtr(const wchar_t* value);
    explicit CJSONObjectPtr(const char* value);
    ~CJSONObjectPtr();

    CJSONObjectPtr& operator=(const CJSONObjectPtr& other);
    CJSONObjectPtr& operator=(CJSONObjectPtr&& other) noexcept;

    // 0 (null) for an empty handle, else the value's type.
    int GetType() const;
    // The value, created as null when the handle is empty.
    CJSONObject* CreateOrUse();

    // The array element or structure member shared; empty when missing or of another kind.
    CJSONObjectPtr GetObject(int index) const;
    CJSONObjectPtr GetObject(const std::wstring& name) const;

    // Getters: false (output unchanged) for an empty handle or a value of another type.
    bool GetValue(int& value) const;
    bool GetValue(double& value) const;
    bool GetValue(bool& value) const;
    bool GetValue(std::wstring& value) const;
    bool GetValue(std::string& value) const;
    bool GetValue(int index, int& value) const;
    bool GetValue(int index, double& value) const;
    bool GetValue(int index, bool& value) const;
    bool GetValue(int index, std::wstring& value) const;
    bool GetValue(int index, std::string& value) const;
    bool GetValue(const std::wstring& name, int& value) const;
    bool GetValue(const std::wstring& name, double& value) const;
    bool GetValue(const std::wstring& name, bool& value) const;
    bool GetValue(const std::wstring& name, std::wstring& value) const;
    bool GetValue(const std::wstring& name, std::string& value) const;

    void SetValue(int value);
    void SetValue(double value);
    void SetValue(bool value);
    void SetValue(const std::wstring& value);
    void SetValue(const std::string& value);
    void SetValue(const wchar_t* value);
    void SetValue(const char* value);
    void SetValue(int index, int value);
    void SetValue(int index, double value);
    void SetValue(int index, bool value);
    void SetValue(int index, const std::wstring& value);
    void SetValue(int index, const std::string& value);
    void SetValue(int index, const wchar_t* value);
    void SetValue(int index, const char* value);
    void SetValue(int index, const CJSONObjectPtr& value);
    void SetValue(const std::wstring& name, int value);
    void SetValue(const std::wstring& name, double value);
    void SetValue(const std::wstring& name, bool value);
    void SetValue(const std::wstring& name, const std::wstring& value);
    void SetValue(const std::wstring& name, const std::string& value);
    void SetValue(const std::wstring& name, const wchar_t* value);
    void SetValue(const std::wstring& name, const char* value);
    void SetValue(const std::wstring& name, const CJSONObjectPtr& value);

    // JSON text. ToText replaces text; AppendText adds to it ("null" for an empty handle).
    void ToText(std::wstring& text) const;
    void ToText(std::string& text) const;
    void AppendText(std::wstring& text) const;
    // The same as UTF-8.
    void AppendText(std::string& text) const;
    // Parse the whole text (one value and white space) into the value, created when empty.
    bool FromText(const wchar_t* text);
    // length bytes of UTF-8.
    bool FromText(const char* text, int length);
    // One value from *position; *position ends behind it, or null when the text ended
    // inside the value.
    bool FromText(const wchar_t** position);

private:
    friend class CJSONObject;
    friend class CJSONVarsMap;
    friend class CJSONArray;

    CJSONObjectRefCountWrapper* m_pjorcwObject;
};
