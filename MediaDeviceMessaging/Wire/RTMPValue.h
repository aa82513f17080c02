#pragma once

// One AMF0 value as RTMP commands and stream metadata carry it: a type and a payload by type.
// Every value on the wire is its type byte followed by the payload; numbers, lengths and
// counts are big-endian. A value owns what its payload points to: copies are deep, moves
// hand the payload over, and the destructor frees it.

#include <string>

class CRTMPValuesVector;
class CRTMPPropertiesVector;

struct SRTMPValue
{
    // The AMF0 markers handled; any other marker is refused.
    enum ERTMPValueType : int
    {
        RVT_NUMBER = 0,        // 8-byte IEEE double
        RVT_BOOLEAN = 1,       // 1 byte
        RVT_STRING = 2,        // 2-byte length and the bytes
        RVT_OBJECT = 3,        // properties, then 00 00 09
        RVT_NULL = 5,
        RVT_UNDEFINED = 6,
        RVT_ECMA_ARRAY = 8,    // 4-byte count, properties, then 00 00 09
        RVT_OBJECT_END = 9,
        RVT_STRICT_ARRAY = 10, // 4-byte count, then that many values
        RVT_UNSUPPORTED = 13
    };

    // The payload of an ECMA array: unnamed values (none are ever read from the wire) and the
    // named properties; either may be null.
    struct SMixedPropsValues
    {
        SMixedPropsValues();
        SMixedPropsValues(CRTMPValuesVector* values, CRTMPPropertiesVector* properties);
        SMixedPropsValues(const SMixedPropsValues& other);
        SMixedPropsValues& operator=(const SMixedPropsValues& other);
        ~SMixedPropsValues();

        // Deletes both lists.
        void Free();

        CRTMPValuesVector* m_prvvValues;
        CRTMPPropertiesVector* m_prpvProperties;
    };

    // Containers nested deeper than this are refused when read.
    static constexpr int MAX_NESTING = 32;

    SRTMPValue();
    explicit SRTMPValue(const char* text);
    explicit SRTMPValue(const std::string& text);
    explicit SRTMPValue(double number);
    explicit SRTMPValue(int number);
    explicit SRTMPValue(bool flag);
    // The containers passed in become owned by the value.
    explicit SRTMPValue(CRTMPPropertiesVector* object);
    explicit SRTMPValue(CRTMPValuesVector* strictArray);
    SRTMPValue(CRTMPValuesVector* values, CRTMPPropertiesVector* properties);
    // A value of that type without payload (null, undefined, object end, unsupported).
    explicit SRTMPValue(ERTMPValueType type);

    SRTMPValue(const SRTMPValue& other);
    SRTMPValue(SRTMPValue&& other) noexcept;
    SRTMPValue& operator=(const SRTMPValue& other);
    SRTMPValue& operator=(SRTMPValue&& other) noexcept;
    ~SRTMPValue();

    // Releases what the value owns and makes it undefined.
    void Free();

    // Reads one value at position (data up to end); depth counts the containers around it.
    // Returns the position after the value, or a negative value on a short buffer, an unknown
    // marker or too deep a nesting. On failure the value keeps what was read so far.
    int Read(const unsigned char* data, int position, unsigned int end, int depth = 0);
    // Writes the value at position; returns the position after it or a negative value when it
    // does not fit or cannot be written.
    int Write(unsigned char* data, int position, unsigned int end) const;

    // The payloads without their type byte.
    static int ReadString(const unsigned char* data, int position, unsigned int end, std::string& text);
    static int WriteString(unsigned char* data, int position, unsigned int end, const std::string& text);
    static int ReadFloat(const unsigned char* data, int position, unsigned int end, double& number);
    static int WriteFloat(unsigned char* data, int position, unsigned int end, double number);
    static int ReadBool(const unsigned char* data, int position, unsigned int end, bool& flag);
    static int WriteBool(unsigned char* data, int position, unsigned int end, bool flag);

    // Typed views: null (or the default) when the value has another type.
    const std::string* GetString() const { return m_eType == RVT_STRING ? m_psString : nullptr; }
    const CRTMPPropertiesVector* GetObject() const { return m_eType == RVT_OBJECT ? m_prpvObject : nullptr; }
    double GetNumber(double otherwise = 0) const { return m_eType == RVT_NUMBER ? m_dNumber : otherwise; }

    // Any integer read from the wire stays here, known or not, so that Free knows what to release.
    ERTMPValueType m_eType;
    union
    {
        double m_dNumber;
        bool m_bBoolean;
        std::string* m_psString;
        CRTMPPropertiesVector* m_prpvObject;
        SMixedPropsValues* m_pmpvECMAArray;
        CRTMPValuesVector* m_prvvStrictArray;
    };

private:
    void CopyFrom(const SRTMPValue& other);
    void TakeFrom(SRTMPValue& other);
};
