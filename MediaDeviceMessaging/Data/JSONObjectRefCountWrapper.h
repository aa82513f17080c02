#pragma once

#include "Data/JSONObject.h"

// A JSON value with its reference count. Created with count 0 by CJSONObjectPtr, whose
// handles add and remove references; the handle that takes the count to 0 deletes it.
class CJSONObjectRefCountWrapper : public CJSONObject
{
public:
    int m_iRefCount = 0;
};
