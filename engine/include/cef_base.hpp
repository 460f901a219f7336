#pragma once

// Reference counting as CEF's objects use it: every engine object that the host
// holds derives from CefBaseRefCounted and is held through CefRefPtr.

#include <atomic>
#include <cstddef>
#include <type_traits>
#include <utility>

// The interface of every reference-counted engine object. The count starts at
// zero; the first CefRefPtr takes the first reference.
class CefBaseRefCounted {
public:
    virtual void AddRef() const = 0;
    // Drops one reference; true when it was the last one and the object is gone.
    virtual bool Release() const = 0;
    virtual bool HasOneRef() const = 0;
    virtual bool HasAtLeastOneRef() const = 0;

protected:
    virtual ~CefBaseRefCounted() = default;
};

// A thread-safe reference count, used by IMPLEMENT_REFCOUNTING.
class CefRefCount {
public:
    CefRefCount() = default;
    CefRefCount(const CefRefCount&) = delete;
    CefRefCount& operator=(const CefRefCount&) = delete;

    void AddRef() const { count_.fetch_add(1, std::memory_order_relaxed); }
    // True when the count has dropped to zero.
    bool Release() const { return count_.fetch_sub(1, std::memory_order_acq_rel) == 1; }
    bool HasOneRef() const { return count_.load(std::memory_order_acquire) == 1; }
    bool HasAtLeastOneRef() const { return count_.load(std::memory_order_acquire) >= 1; }

private:
    mutable std::atomic<int> count_{0};
};

// Implements CefBaseRefCounted in a concrete class; the object deletes itself
// when its last reference goes. Use inside the class body, followed by ';'.
#define IMPLEMENT_REFCOUNTING(ClassName) \
public: \
    void AddRef() const override { refCount_.AddRef(); } \
    bool Release() const override { \
        if(refCount_.Release()) { \
            delete static_cast<const ClassName*>(this); \
            return true; \
        } \
        return false; \
    } \
    bool HasOneRef() const override { return refCount_.HasOneRef(); } \
    bool HasAtLeastOneRef() const override { return refCount_.HasAtLeastOneRef(); } \
\
private: \
    CefRefCount refCount_

// A strong reference to a reference-counted engine object (or none).
template <class T>
class CefRefPtr {
public:
    CefRefPtr() = default;
    CefRefPtr(std::nullptr_t) {}
    CefRefPtr(T* ptr) : ptr_(ptr) {
        if(ptr_ != nullptr) {
            ptr_->AddRef();
        }
    }
    CefRefPtr(const CefRefPtr& other) : CefRefPtr(other.ptr_) {}
    CefRefPtr(CefRefPtr&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    CefRefPtr(const CefRefPtr<U>& other) : CefRefPtr(other.get()) {}
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    CefRefPtr(CefRefPtr<U>&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}

    ~CefRefPtr() {
        if(ptr_ != nullptr) {
            ptr_->Release();
        }
    }

    CefRefPtr& operator=(CefRefPtr other) noexcept {
        swap(other);
        return *this;
    }

    T* get() const { return ptr_; }
    T* operator->() const { return ptr_; }
    T& operator*() const { return *ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }

    void swap(CefRefPtr& other) noexcept { std::swap(ptr_, other.ptr_); }

    template <class U>
    bool operator==(const CefRefPtr<U>& other) const { return ptr_ == other.get(); }
    bool operator==(std::nullptr_t) const { return ptr_ == nullptr; }

private:
    template <class U>
    friend class CefRefPtr;

    T* ptr_ = nullptr;
};
