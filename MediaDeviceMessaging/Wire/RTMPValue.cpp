/*
 * Turns single AMF0 values into bytes and back, and manages the memory behind their payloads. Read
 * drops the old content, takes the marker byte and passes the rest to a typed helper or to a
 * container list; strict arrays come back to Read through CRTMPValuesVector::ReadValues with a
 * greater depth. Each step takes a position and returns the next one, and a negative result is
 * passed up to the caller. m_eType says which union member is live, so copying, freeing and
 * writing switch on it, and it has to change together with the payload.
 */
#include "Wire/RTMPValue.h"

#include <climits>
#include <cstring>

#include "Runtime/BytePacking.h"
#include "Runtime/StateReport.h"
#include "Wire/RTMPPropertiesVector.h"
#include "Wire/RTMPValuesVector.h"

namespace
{
// Bytes left between position and end; -1 for a position outside the data. Positions are
// ints, so nothing beyond INT_MAX counts.
long long Left(int position, unsigned int end)
{
    if (end > static_cast<unsigned int>(INT_MAX))
        end = INT_MAX;
    // The -1 is below every length the callers ask for, so their one comparison also refuses a bad
    // position. With end 10, position 10 gives 0 and position 11 gives -1.
    if (position < 0 || static_cast<unsigned int>(position) > end)
        return -1;
    return static_cast<long long>(end) - position;
}

// These are the types whose payload holds further values, so reading them recurses and counts
// against MAX_NESTING.
bool IsContainer(int type)
{
    return type == SRTMPValue::RVT_OBJECT || type == SRTMPValue::RVT_ECMA_ARRAY ||
           type == SRTMPValue::RVT_STRICT_ARRAY;
}
} // namespace

// ---- SMixedPropsValues ----

SRTMPValue::SMixedPropsValues::SMixedPropsValues() : m_prvvValues(nullptr), m_prpvProperties(nullptr)
{
}

// Takes over both pointers without copying; Free deletes them later, so the caller must not.
SRTMPValue::SMixedPropsValues::SMixedPropsValues(CRTMPValuesVector* values, CRTMPPropertiesVector* properties)
    : m_prvvValues(values), m_prpvProperties(properties)
{
}

// Copies each list that exists and keeps a null as null, so the two objects share nothing and each
// can free its own.
SRTMPValue::SMixedPropsValues::SMixedPropsValues(const SMixedPropsValues& other)
    : m_prvvValues(other.m_prvvValues != nullptr ? new CRTMPValuesVector(*other.m_prvvValues) : nullptr),
      m_prpvProperties(other.m_prpvProperties != nullptr ? new CRTMPPropertiesVector(*other.m_prpvProperties)
                                                         : nullptr)
{
}

SRTMPValue::SMixedPropsValues& SRTMPValue::SMixedPropsValues::operator=(const SMixedPropsValues& other)
{
    if (this != &other)
    {
        // The copy is made before anything is freed: if an allocation throws, this object is
        // unchanged. After the swaps the local holds the two nulls Free left behind, so its
        // destructor deletes nothing.
        SMixedPropsValues copy(other);
        Free();
        std::swap(m_prvvValues, copy.m_prvvValues);
        std::swap(m_prpvProperties, copy.m_prpvProperties);
    }
    return *this;
}

SRTMPValue::SMixedPropsValues::~SMixedPropsValues() { Free(); }

void SRTMPValue::SMixedPropsValues::Free()
{
    // Setting the pointers to null makes a second call harmless, which matters because the
    // destructor calls this again after an explicit Free.
    delete m_prvvValues;
    m_prvvValues = nullptr;
    delete m_prpvProperties;
    m_prpvProperties = nullptr;
}

// ---- Construction and ownership ----

SRTMPValue::SRTMPValue() : m_eType(RVT_UNDEFINED), m_dNumber(0) {}

// A null text becomes an empty string, since std::string must not be built from a null pointer.
SRTMPValue::SRTMPValue(const char* text) : m_eType(RVT_STRING), m_psString(new std::string(text != nullptr ? text : ""))
{
}

SRTMPValue::SRTMPValue(const std::string& text) : m_eType(RVT_STRING), m_psString(new std::string(text)) {}

SRTMPValue::SRTMPValue(double number) : m_eType(RVT_NUMBER), m_dNumber(number) {}

SRTMPValue::SRTMPValue(int number) : m_eType(RVT_NUMBER), m_dNumber(static_cast<double>(number)) {}

// The number is zeroed first so that all eight bytes of the union are defined; the flag sets only
// one of them, and TakeFrom copies them all.
SRTMPValue::SRTMPValue(bool flag) : m_eType(RVT_BOOLEAN), m_dNumber(0) { m_bBoolean = flag; }

SRTMPValue::SRTMPValue(CRTMPPropertiesVector* object) : m_eType(RVT_OBJECT), m_prpvObject(object) {}

SRTMPValue::SRTMPValue(CRTMPValuesVector* strictArray) : m_eType(RVT_STRICT_ARRAY), m_prvvStrictArray(strictArray)
{
}

SRTMPValue::SRTMPValue(CRTMPValuesVector* values, CRTMPPropertiesVector* properties)
    : m_eType(RVT_ECMA_ARRAY), m_pmpvECMAArray(new SMixedPropsValues(values, properties))
{
}

SRTMPValue::SRTMPValue(ERTMPValueType type) : m_eType(type), m_dNumber(0)
{
    // A string or a container without payload is written empty.
    if (type == RVT_STRING)
        m_psString = nullptr;
    else if (type == RVT_OBJECT)
        m_prpvObject = nullptr;
    else if (type == RVT_ECMA_ARRAY)
        m_pmpvECMAArray = nullptr;
    else if (type == RVT_STRICT_ARRAY)
        m_prvvStrictArray = nullptr;
}

// Starts as an undefined value that owns nothing, which is the state CopyFrom needs because it
// overwrites the payload without freeing it.
SRTMPValue::SRTMPValue(const SRTMPValue& other) : m_eType(RVT_UNDEFINED), m_dNumber(0) { CopyFrom(other); }

SRTMPValue::SRTMPValue(SRTMPValue&& other) noexcept : m_eType(RVT_UNDEFINED), m_dNumber(0) { TakeFrom(other); }

SRTMPValue& SRTMPValue::operator=(const SRTMPValue& other)
{
    if (this != &other)
    {
        // Copying first keeps this value intact if an allocation throws. It also allows the source
        // to lie inside this value's own tree, which Free would otherwise destroy before it was
        // copied.
        SRTMPValue copy(other);
        Free();
        TakeFrom(copy);
    }
    return *this;
}

SRTMPValue& SRTMPValue::operator=(SRTMPValue&& other) noexcept
{
    if (this != &other)
    {
        // TakeFrom overwrites the union blindly, so the old payload has to be released first or it
        // would leak.
        Free();
        TakeFrom(other);
    }
    return *this;
}

SRTMPValue::~SRTMPValue() { Free(); }

// Must be called on a value that owns nothing. Containers are copied through their own copy
// constructors, which come back here for every value in a list, so the whole tree is duplicated. A
// null payload stays null.
void SRTMPValue::CopyFrom(const SRTMPValue& other)
{
    m_eType = other.m_eType;
    m_dNumber = 0;
    switch (other.m_eType)
    {
    case RVT_STRING:
        m_psString = other.m_psString != nullptr ? new std::string(*other.m_psString) : nullptr;
        break;
    case RVT_OBJECT:
        m_prpvObject = other.m_prpvObject != nullptr ? new CRTMPPropertiesVector(*other.m_prpvObject) : nullptr;
        break;
    case RVT_ECMA_ARRAY:
        m_pmpvECMAArray = other.m_pmpvECMAArray != nullptr ? new SMixedPropsValues(*other.m_pmpvECMAArray) : nullptr;
        break;
    case RVT_STRICT_ARRAY:
        m_prvvStrictArray =
            other.m_prvvStrictArray != nullptr ? new CRTMPValuesVector(*other.m_prvvStrictArray) : nullptr;
        break;
    case RVT_BOOLEAN:
        m_bBoolean = other.m_bBoolean;
        break;
    // Covers numbers, the types without payload and unknown markers, none of which own memory.
    default:
        m_dNumber = other.m_dNumber;
        break;
    }
}

// Moves the payload without allocating, which lets the move operations be noexcept. The target
// must own nothing when this is called.
void SRTMPValue::TakeFrom(SRTMPValue& other)
{
    m_eType = other.m_eType;
    // Copies the raw bytes of the union, so whichever member is live comes across without a switch
    // on the type.
    memcpy(static_cast<void*>(&m_dNumber), static_cast<const void*>(&other.m_dNumber), sizeof(m_dNumber));
    // The source gives up its payload here; if it kept its type, both values would delete the same
    // pointer.
    other.m_eType = RVT_UNDEFINED;
    other.m_dNumber = 0;
}

// Deleting a container runs the destructors of the values in it, so a nested tree is released from
// here recursively.
void SRTMPValue::Free()
{
    switch (m_eType)
    {
    case RVT_STRING:
        delete m_psString;
        break;
    case RVT_OBJECT:
        delete m_prpvObject;
        break;
    case RVT_ECMA_ARRAY:
        delete m_pmpvECMAArray;
        break;
    case RVT_STRICT_ARRAY:
        delete m_prvvStrictArray;
        break;
    default:
        break;
    }
    // With the type undefined, a repeated Free or the destructor finds nothing left to delete.
    m_eType = RVT_UNDEFINED;
    m_dNumber = 0;
}

// ---- Typed payloads ----

int SRTMPValue::ReadString(const unsigned char* data, int position, unsigned int end, std::string& text)
{
    if (data == nullptr || Left(position, end) < 2)
        return -1;
    int length = mu::TwoBytesToIntBE(data + position);
    position += 2;
    // The length comes from the data, so it is checked against what is left before any byte is
    // used. A length of 0 at the very end passes and gives an empty text.
    if (Left(position, end) < length)
        return -1;
    text.assign(reinterpret_cast<const char*>(data + position), static_cast<size_t>(length));
    return position + length;
}

int SRTMPValue::WriteString(unsigned char* data, int position, unsigned int end, const std::string& text)
{
    // A longer text cannot be told in the 2-byte length.
    if (data == nullptr || text.size() > 0xFFFF || Left(position, end) < 2 + static_cast<long long>(text.size()))
        return -1;
    // The text "abc" goes out as 00 03 61 62 63: it needs 5 bytes and the result is position + 5.
    mu::IntToTwoBytesBE(static_cast<unsigned int>(text.size()), data + position);
    if (!text.empty())
        memcpy(data + position + 2, text.data(), text.size());
    return position + 2 + static_cast<int>(text.size());
}

int SRTMPValue::ReadFloat(const unsigned char* data, int position, unsigned int end, double& number)
{
    if (data == nullptr || Left(position, end) < 8)
        return -1;
    unsigned long long bits = mu::EightBytesToIntBE(data + position);
    // Copying the bits reinterprets them as a double without breaking the aliasing rules; the
    // bytes 3F F0 and six zeros give 1.0.
    memcpy(&number, &bits, sizeof(number));
    return position + 8;
}

int SRTMPValue::WriteFloat(unsigned char* data, int position, unsigned int end, double number)
{
    if (data == nullptr || Left(position, end) < 8)
        return -1;
    unsigned long long bits;
    memcpy(&bits, &number, sizeof(bits));
    mu::IntToEightBytesBE(bits, data + position);
    return position + 8;
}

int SRTMPValue::ReadBool(const unsigned char* data, int position, unsigned int end, bool& flag)
{
    if (data == nullptr || Left(position, end) < 1)
        return -1;
    // Any nonzero byte reads as true, while WriteBool writes only 0 or 1, so a flag read as 7 goes
    // out again as 1.
    flag = data[position] != 0;
    return position + 1;
}

int SRTMPValue::WriteBool(unsigned char* data, int position, unsigned int end, bool flag)
{
    if (data == nullptr || Left(position, end) < 1)
        return -1;
    data[position] = flag ? 1 : 0;
    return position + 1;
}

// ---- Whole values ----

int SRTMPValue::Read(const unsigned char* data, int position, unsigned int end, int depth)
{
    CFunctionSwitch fs("RV::Read");
    // Read may be used on a value that already holds something; the old payload has to go before
    // the type is overwritten, as the type tells how to delete it.
    Free();
    if (data == nullptr || Left(position, end) < 1)
        return -1;
    m_eType = static_cast<ERTMPValueType>(data[position]);
    ++position;
    // Bounds the recursion by depth, because a strict array costs only 5 bytes per level and the
    // data length alone would allow very deep nesting. The outermost container has depth 0, so
    // depth 31 is the last one accepted.
    if (IsContainer(m_eType) && depth >= MAX_NESTING)
    {
        m_eType = RVT_UNDEFINED;
        return -1;
    }
    switch (m_eType)
    {
    case RVT_NUMBER:
        return ReadFloat(data, position, end, m_dNumber);
    case RVT_BOOLEAN:
        return ReadBool(data, position, end, m_bBoolean);
    case RVT_STRING:
        // The payload is attached to the value before it is filled, so after a failed read Free
        // still finds and deletes it. The container cases do the same.
        m_psString = new std::string();
        return ReadString(data, position, end, *m_psString);
    case RVT_OBJECT:
        m_prpvObject = new CRTMPPropertiesVector();
        return m_prpvObject->ReadProperties(data, position, end, depth + 1);
    case RVT_NULL:
    case RVT_UNDEFINED:
    case RVT_OBJECT_END:
    case RVT_UNSUPPORTED:
        return position;
    case RVT_ECMA_ARRAY:
    {
        // The count is only a hint: the properties run to the end marker.
        m_pmpvECMAArray = new SMixedPropsValues(new CRTMPValuesVector(), new CRTMPPropertiesVector());
        if (Left(position, end) < 4)
            return -1;
        position += 4;
        return m_pmpvECMAArray->m_prpvProperties->ReadProperties(data, position, end, depth + 1);
    }
    case RVT_STRICT_ARRAY:
    {
        m_prvvStrictArray = new CRTMPValuesVector();
        if (Left(position, end) < 4)
            return -1;
        unsigned int count = mu::FourBytesToIntBE(data + position);
        position += 4;
        // ReadValues stops without an error when the data runs out, so the size has to be compared
        // as well. A count of 3 followed by only two values returns a valid position with size 2
        // and is refused here.
        position = m_prvvStrictArray->ReadValues(data, position, end, count, depth + 1);
        // An array that ends before all its values came is cut short.
        if (position >= 0 && m_prvvStrictArray->size() != count)
            return -1;
        return position;
    }
    default:
        return -1;
    }
}

int SRTMPValue::Write(unsigned char* data, int position, unsigned int end) const
{
    CFunctionSwitch fs("RV::Write");
    if (data == nullptr || Left(position, end) < 1)
        return -1;
    // Types that cannot be written, such as an unknown marker kept by Read, are refused before the
    // buffer is touched.
    switch (m_eType)
    {
    case RVT_NUMBER:
    case RVT_BOOLEAN:
    case RVT_STRING:
    case RVT_OBJECT:
    case RVT_NULL:
    case RVT_UNDEFINED:
    case RVT_OBJECT_END:
    case RVT_UNSUPPORTED:
    case RVT_ECMA_ARRAY:
    case RVT_STRICT_ARRAY:
        break;
    default:
        return -1;
    }
    // From here on a failure leaves the marker, and perhaps part of the payload, in the buffer, so
    // callers have to go by the result and not by the bytes.
    data[position] = static_cast<unsigned char>(m_eType);
    ++position;
    switch (m_eType)
    {
    case RVT_NUMBER:
        return WriteFloat(data, position, end, m_dNumber);
    case RVT_BOOLEAN:
        return WriteBool(data, position, end, m_bBoolean);
    case RVT_STRING:
        return WriteString(data, position, end, m_psString != nullptr ? *m_psString : std::string());
    case RVT_OBJECT:
        if (m_prpvObject == nullptr)
            return CRTMPPropertiesVector().Write(data, position, end);
        return m_prpvObject->Write(data, position, end);
    case RVT_ECMA_ARRAY:
    {
        const CRTMPValuesVector* values = m_pmpvECMAArray != nullptr ? m_pmpvECMAArray->m_prvvValues : nullptr;
        const CRTMPPropertiesVector* properties =
            m_pmpvECMAArray != nullptr ? m_pmpvECMAArray->m_prpvProperties : nullptr;
        if (Left(position, end) < 4)
            return -1;
        unsigned int count = values != nullptr ? static_cast<unsigned int>(values->size()) : 0;
        mu::IntToFourBytesBE(count, data + position);
        position += 4;
        // Unnamed values go out as properties named by their index, so that every reader
        // finds named properties up to the end marker.
        CRTMPPropertiesVector all;
        // Two unnamed values become the properties "0" and "1", placed ahead of the named ones.
        // The list is a temporary, so the value itself stays unchanged.
        for (unsigned int i = 0; i < count; ++i)
            all.SetValue(std::to_string(i).c_str(), (*values)[i]);
        if (properties != nullptr)
            all.insert(all.end(), properties->begin(), properties->end());
        return all.Write(data, position, end);
    }
    case RVT_STRICT_ARRAY:
    {
        if (Left(position, end) < 4)
            return -1;
        unsigned int count = m_prvvStrictArray != nullptr ? static_cast<unsigned int>(m_prvvStrictArray->size()) : 0;
        mu::IntToFourBytesBE(count, data + position);
        position += 4;
        // A missing list was counted as 0 above, so the array is complete after its count.
        if (m_prvvStrictArray == nullptr)
            return position;
        return m_prvvStrictArray->Write(data, position, end);
    }
    // Null, undefined, object end and unsupported consist of the marker alone.
    default:
        return position;
    }
}
