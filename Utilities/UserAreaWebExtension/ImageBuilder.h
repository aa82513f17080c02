#pragma once

// A named marker-image builder: a small PNG with a transparent background, drawn from the
// parameters of a request. A builder draws once; each request uses fresh builders.

#include <string>

class CURLParamsMap;
class IFileWriter;

// One entry of a builder's static parameter table; it only fills the parameters form.
struct SImageBuildParameterDef
{
    enum EType
    {
        EIBPT_NUMBER = 0,
        EIBPT_TEXT = 1,
        EIBPT_YES_NO = 2,
        EIBPT_COLOR = 3
    };

    char m_szName[16];         // may hold spaces; the form field replaces them by '_'
    int m_iType;               // EType
    char m_szDefaultValue[12];
};

// The name of the entry's form field, which SetParameters reads: every character up to code
// 128 other than an ASCII letter or digit becomes '_' ("body color" gives "body_color").
inline std::string ImageBuildFieldName(const char* name)
{
    std::string field(name);
    for (char& c : field)
    {
        unsigned char code = static_cast<unsigned char>(c);
        bool keep = (code >= '0' && code <= '9') || (code >= 'a' && code <= 'z') || (code >= 'A' && code <= 'Z') ||
                    code > 128;
        if (!keep)
            c = '_';
    }
    return field;
}

// The bounds a request cannot exceed: a picture is never larger than 512 x 512 pixels.
// Larger values are taken as the bound, smaller as the lower one.
const int kMaxImageBuildSize = 511;    // "size": the larger side becomes size + 1 pixels
const int kMaxImageBuildRadius = 255;  // "radius" of "circle": a square of 2 x radius + 2 pixels
const int kMaxImageBuildSpikes = 64;   // "spikes" of "star"

class IImageBuilder
{
public:
    virtual const char* GetName() = 0;
    // Points out at the static parameter table; returns its number of entries.
    virtual int GetParametersDef(const SImageBuildParameterDef** out) = 0;
    // Reads the builder's parameters by their form field names; an absent one takes the
    // builder's default ("size" 0: the natural size).
    virtual void SetParameters(const CURLParamsMap& params) = 0;
    // Writes the PNG and returns 0; returns 1 with nothing written when there is nothing to draw.
    virtual int Draw(IFileWriter* writer) = 0;

    virtual ~IImageBuilder() = default;
};
