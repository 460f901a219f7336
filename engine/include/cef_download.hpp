#pragma once

// A download as the download handler sees it, and the callbacks that start
// and cancel it.

#include <cstdint>

#include "cef_base.hpp"
#include "cef_string.hpp"

class CefDownloadItem : public virtual CefBaseRefCounted {
public:
    virtual bool IsValid() = 0;
    virtual bool IsInProgress() = 0;
    virtual bool IsComplete() = 0;
    virtual bool IsCanceled() = 0;
    virtual bool IsInterrupted() = 0;
    // 0 to 100, or -1 when the total size is not known.
    virtual int GetPercentComplete() = 0;
    virtual int64_t GetReceivedBytes() = 0;
    virtual int64_t GetTotalBytes() = 0;
    // Unique among the downloads of one engine run.
    virtual uint32_t GetId() = 0;
    virtual CefString GetURL() = 0;
    virtual CefString GetSuggestedFileName() = 0;
    virtual CefString GetFullPath() = 0;
    virtual CefString GetMimeType() = 0;
};

class CefBeforeDownloadCallback : public virtual CefBaseRefCounted {
public:
    // Starts the download into the file at downloadPath. A callback released
    // without this call cancels the download.
    virtual void Continue(const CefString& downloadPath, bool showDialog) = 0;
};

class CefDownloadItemCallback : public virtual CefBaseRefCounted {
public:
    virtual void Cancel() = 0;
    virtual void Pause() = 0;
    virtual void Resume() = 0;
};
