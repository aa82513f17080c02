/*
 * Turns a run of named values into a list and back. Reading alternates name and value until a
 * value reports the object end; writing emits the pairs in order and closes with the three marker
 * bytes. A position is handed from call to call, and a negative one means failure.
 */
#include "Wire/RTMPPropertiesVector.h"

#include <cstring>

void CRTMPPropertiesVector::Free() { clear(); }

int CRTMPPropertiesVector::Read(const unsigned char* data, int position, unsigned int end)
{
    // Depth 0 marks a list with no container around it.
    return ReadProperties(data, position, end, 0);
}

int CRTMPPropertiesVector::ReadProperties(const unsigned char* data, int position, unsigned int end, int depth)
{
    while (true)
    {
        if (position < 0)
            return -1;
        // Some writers leave the end marker out at the very end of a message.
        if (static_cast<unsigned int>(position) == end)
            return position;
        std::string name;
        position = SRTMPValue::ReadString(data, position, end, name);
        if (position < 0)
            return -1;
        SRTMPValue value;
        position = value.Read(data, position, end, depth);
        // The end marker parses as an empty name and a value of type object end; it ends the list
        // and is not stored.
        if (position >= 0 && value.m_eType == SRTMPValue::RVT_OBJECT_END)
            return position;
        // Stored before the failure check, so a property whose value was cut short stays in the
        // list too.
        emplace_back(std::move(name), std::move(value));
        if (position < 0)
            return position;
    }
}

int CRTMPPropertiesVector::Write(unsigned char* data, int position, unsigned int end) const
{
    for (const auto& property : *this)
    {
        position = SRTMPValue::WriteString(data, position, end, property.first);
        if (position < 0)
            return position;
        position = property.second.Write(data, position, end);
        if (position < 0)
            return position;
    }
    // A list without its end marker would swallow whatever follows it.
    if (data == nullptr || position < 0 || static_cast<unsigned int>(position) > end || end - position < 3)
        return -1;
    // Three bytes must remain: with end 10, position 7 fits and 10 is returned, while position 8
    // fails.
    data[position] = 0;
    data[position + 1] = 0;
    data[position + 2] = SRTMPValue::RVT_OBJECT_END;
    return position + 3;
}

void CRTMPPropertiesVector::SetValue(const char* name, const SRTMPValue& value)
{
    // A null name becomes an empty one, as a std::string must not be built from null.
    emplace_back(name != nullptr ? name : "", value);
}

void CRTMPPropertiesVector::SetValue(const char* name, SRTMPValue&& value)
{
    emplace_back(name != nullptr ? name : "", std::move(value));
}

const SRTMPValue* CRTMPPropertiesVector::Find(const char* name) const
{
    if (name == nullptr)
        return nullptr;
    // With duplicate names the earliest added wins. The pointer refers into the vector, so adding
    // or freeing properties can invalidate it.
    for (const auto& property : *this)
        if (property.first == name)
            return &property.second;
    return nullptr;
}
