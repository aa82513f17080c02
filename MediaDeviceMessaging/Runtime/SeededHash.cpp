#include "Runtime/SeededHash.h"

#include "Runtime/Randomizer.h"

CSeededHash::SKey CSeededHash::DrawKey()
{
    SKey key;
    // Aborts when the secure generator cannot be read: a fixed key is no key.
    mu::GetSecretBytes(&key, sizeof(key));
    return key;
}
