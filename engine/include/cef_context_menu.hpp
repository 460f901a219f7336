#pragma once

// Context menus: headless Chromium shows none, so the model is always empty.

#include "cef_base.hpp"

class CefContextMenuParams : public virtual CefBaseRefCounted {};

class CefMenuModel : public virtual CefBaseRefCounted {
public:
    virtual bool Clear() = 0;
    virtual size_t GetCount() = 0;
};
