#pragma once

// Secrets held in strings (passwords, keys) are overwritten before the text is emptied, so that
// the freed or reused buffer does not keep them.

namespace mu
{

template <class TText>
void WipeText(TText& text)
{
    volatile typename TText::value_type* characters = &text[0];
    for (typename TText::size_type i = 0; i < text.size(); ++i)
        characters[i] = typename TText::value_type(0);
    text.clear();
}

} // namespace mu
