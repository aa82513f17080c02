#pragma once

// An ordered map from a token to a record it owns. Tokens compare code unit by code unit, a
// shorter one first when it is a prefix of the other ("0" < "1" < "10" < "2"). The map frees
// its records when it is destroyed and whenever an entry is replaced or removed; Take hands a
// record over to the caller instead. Not copyable; not guarded (its owner locks).

#include <map>
#include <string>

template <class T>
class COwnedRecordsMap : private std::map<std::wstring, T*>
{
    typedef std::map<std::wstring, T*> Base;

public:
    using typename Base::const_iterator;
    using typename Base::iterator;
    using Base::begin;
    using Base::count;
    using Base::empty;
    using Base::end;
    using Base::find;
    using Base::size;

    COwnedRecordsMap() = default;
    COwnedRecordsMap(const COwnedRecordsMap&) = delete;
    COwnedRecordsMap& operator=(const COwnedRecordsMap&) = delete;
    ~COwnedRecordsMap() { Clear(); }

    // The record under token, still owned by the map; null when there is none.
    T* Find(const std::wstring& token) const
    {
        typename Base::const_iterator it = Base::find(token);
        return it == Base::end() ? nullptr : it->second;
    }

    // Stores record (made with new; the map owns it from now on) under token; a record stored
    // there before is freed.
    void Set(const std::wstring& token, T* record)
    {
        T*& slot = Base::operator[](token);
        if (slot != record)
            delete slot;
        slot = record;
    }

    // Stores a copy of value under token.
    void SetCopy(const std::wstring& token, const T& value)
    {
        if (T* record = Find(token))
            *record = value;
        else
            Set(token, new T(value));
    }

    // Removes the entry and frees its record; false when there was none.
    bool Remove(const std::wstring& token)
    {
        typename Base::iterator it = Base::find(token);
        if (it == Base::end())
            return false;
        delete it->second;
        Base::erase(it);
        return true;
    }

    // Removes the entry and hands its record to the caller; null when there was none.
    T* Take(const std::wstring& token)
    {
        typename Base::iterator it = Base::find(token);
        if (it == Base::end())
            return nullptr;
        T* record = it->second;
        Base::erase(it);
        return record;
    }

    // Frees every record, then the entries.
    void Clear()
    {
        for (typename Base::iterator it = Base::begin(); it != Base::end(); ++it)
            delete it->second;
        Base::clear();
    }
};
