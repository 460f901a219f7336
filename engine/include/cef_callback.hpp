#pragma once

// Callbacks through which the host answers the engine later: a request that
// waits (certificate errors), and a page's file dialog.

#include <vector>

#include "cef_base.hpp"
#include "cef_string.hpp"

class CefCallback : public virtual CefBaseRefCounted {
public:
    virtual void Continue() = 0;
    virtual void Cancel() = 0;
};

class CefFileDialogCallback : public virtual CefBaseRefCounted {
public:
    // The chosen files, as full paths; the page's file input receives them.
    virtual void Continue(const std::vector<CefString>& filePaths) = 0;
    // No file chosen.
    virtual void Cancel() = 0;
};
