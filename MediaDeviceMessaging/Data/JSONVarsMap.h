#pragma once

// The members of a JSON structure, ordered by name (wide character codes) and kept together
// in one sorted vector. No member holds a null value: storing a null or empty handle under a
// name removes the name. A name is never changed through an iterator.

#include <string>
#include <utility>
#include <vector>

#include "Data/JSONObjectPtr.h"

class CJSONVarsMap
{
public:
    typedef std::wstring key_type;
    typedef CJSONObjectPtr mapped_type;
    typedef std::pair<std::wstring, CJSONObjectPtr> value_type;
    typedef std::vector<value_type>::size_type size_type;
    typedef std::vector<value_type>::iterator iterator;
    typedef std::vector<value_type>::const_iterator const_iterator;

    CJSONVarsMap() = default;
    CJSONVarsMap(const CJSONVarsMap&) = default;
    CJSONVarsMap(CJSONVarsMap&&) = default;
    CJSONVarsMap& operator=(const CJSONVarsMap&) = default;
    CJSONVarsMap& operator=(CJSONVarsMap&&) = default;
    ~CJSONVarsMap();

    iterator begin() { return m_vMembers.begin(); }
    iterator end() { return m_vMembers.end(); }
    const_iterator begin() const { return m_vMembers.begin(); }
    const_iterator end() const { return m_vMembers.end(); }
    const_iterator cbegin() const { return m_vMembers.cbegin(); }
    const_iterator cend() const { return m_vMembers.cend(); }
    size_type size() const { return m_vMembers.size(); }
    bool empty() const { return m_vMembers.empty(); }
    void clear() { m_vMembers.clear(); }

    // The first member whose name is not before name.
    iterator lower_bound(const std::wstring& name);
    const_iterator lower_bound(const std::wstring& name) const;
    // The member named name, or end().
    iterator find(const std::wstring& name);
    const_iterator find(const std::wstring& name) const;
    size_type count(const std::wstring& name) const { return find(name) != end() ? 1 : 0; }
    // Removes the member named name; the number removed.
    size_type erase(const std::wstring& name);
    iterator erase(const_iterator member) { return m_vMembers.erase(member); }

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

private:
    friend class CJSONObject;

    std::vector<value_type> m_vMembers;
};
