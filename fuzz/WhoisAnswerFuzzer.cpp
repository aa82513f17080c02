// Reads a WHOIS answer as the lookup thread does: the referral fields, whether the referral
// may be followed, and, as a final answer, the organisation and country (the country code
// then named as the lookup names it).
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "Runtime/Sticky.h"
#include "Support/AddressInformationEntryProbe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static CAddressInformationEntry* entry = new AutoDeleteThreadObjectImpl<CAddressInformationEntry>();
    if (size == 0 || size > CAddressInformationEntry::ANSWER_BUFFER_SIZE)
        return 0;
    // A copy of exactly the answer's size, so that any read past it is seen.
    const std::vector<char> answer(data, data + size);
    const char* text = answer.data();
    const int length = static_cast<int>(size);
    std::string referral;
    const bool referred = CAddressInformationEntry::FindTextFieldValue(text, length, "ReferralServer", referral) ||
                          CAddressInformationEntry::FindTextFieldValue(text, length, "refer", referral) ||
                          CAddressInformationEntry::FindTextFieldValue(text, length, "whois", referral);
    std::string next;
    if (referred)
    {
        CAddressInformationEntry::AcceptReferral(referral, CAddressInformationMap::DEFAULT_ROOT_SERVER, next);
        CAddressInformationEntry::AcceptReferral(referral, "127.0.0.1", next);
    }
    entry->m_sOrganisation.clear();
    entry->m_sCountry.clear();
    CAddressInformationEntryProbe::ParseFinalAnswer(*entry, text, length);
    // Values are single trimmed lines.
    for (const std::string* value : {&entry->m_sOrganisation, &entry->m_sCountry, &referral})
        if (value->find_first_of("\r\n") != std::string::npos || value->size() > size)
            __builtin_trap();
    std::string upper;
    for (char c : entry->m_sCountry)
        upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const char* country = CAddressInformationMap::FindCountryName(upper);
    if (country != nullptr && *country == '\0')
        __builtin_trap();
    return 0;
}
