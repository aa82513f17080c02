#include "Runtime/SecretText.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

// The characters are overwritten in the buffer the text keeps, not only forgotten.
template <class TText>
void ExpectWiped(TText text)
{
    const size_t size = text.size();
    const typename TText::value_type* buffer = text.data();
    mu::WipeText(text);
    EXPECT_TRUE(text.empty());
    ASSERT_EQ(buffer, text.data()); // clear() keeps the buffer
    for (size_t i = 0; i < size; ++i)
        EXPECT_EQ(typename TText::value_type(0), buffer[i]) << i;
}

TEST(SecretText, TheBufferIsOverwrittenBeforeTheTextEmpties)
{
    ExpectWiped(std::string("a password long enough to live on the heap"));
    ExpectWiped(std::string("short"));
    ExpectWiped(std::wstring(L"a wide password long enough to live on the heap"));
    ExpectWiped(std::string());
}

} // namespace
