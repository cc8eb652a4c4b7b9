// Small pieces shared by the stand-in's COM classes: a reference count, a class factory,
// and a smart pointer for the references they hold.
#pragma once
#include <windows.h>
#include <objbase.h>
#include <ocidl.h>

#include <atomic>
#include <new>
#include <utility>

#include "com.h"

namespace kq::win32 {

// Interfaces whose vtables a class implements pick their QueryInterface answers; this
// gives them the count. Objects start with one reference (the creator's).
#define KQ_COM_REFCOUNT(Class)                                             \
  std::atomic<ULONG> refs_{1};                                             \
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }            \
  ULONG STDMETHODCALLTYPE Release() override {                             \
    ULONG n = --refs_;                                                     \
    if (n == 0) delete this;                                               \
    return n;                                                              \
  }

// Returns the interface pointer with a new reference, or E_NOINTERFACE.
template <class I>
HRESULT answer(I* self, void** ppv) {
  self->AddRef();
  *ppv = self;
  return S_OK;
}

template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  // Takes over a reference.
  explicit ComPtr(T* p) : p_(p) {}
  ComPtr(const ComPtr& o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ComPtr& operator=(ComPtr o) {
    std::swap(p_, o.p_);
    return *this;
  }
  ~ComPtr() {
    if (p_) p_->Release();
  }
  static ComPtr share(T* p) {
    if (p) p->AddRef();
    return ComPtr(p);
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  T** put() {
    *this = ComPtr();
    return &p_;
  }
  T* detach() { return std::exchange(p_, nullptr); }

 private:
  T* p_ = nullptr;
};

// A class object that makes T (default-constructed, one reference) for CreateInstance;
// a T with an `HRESULT init()` is made only when that succeeds.
template <class T>
class ClassFactory final : public IClassFactory {
 public:
  KQ_COM_REFCOUNT(ClassFactory)
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) return answer(static_cast<IClassFactory*>(this), ppv);
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    T* object = new (std::nothrow) T;
    if (!object) return E_OUTOFMEMORY;
    if constexpr (requires { object->init(); }) {
      if (HRESULT made = object->init(); FAILED(made)) {
        object->Release();
        return made;
      }
    }
    HRESULT hr = object->QueryInterface(riid, ppv);
    object->Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

// A connection point living inside its container and sharing its reference count; the
// container's class supplies Advise and Unadvise.
template <class Owner>
class embedded_connection_point : public IConnectionPoint {
 public:
  embedded_connection_point(Owner* owner, const IID& iid) : owner_(owner), iid_(iid) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_IConnectionPoint) return answer(static_cast<IConnectionPoint*>(this), ppv);
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return owner_->AddRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return owner_->Release(); }
  HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* out) override {
    if (!out) return E_POINTER;
    *out = iid_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetConnectionPointContainer(IConnectionPointContainer** out) override {
    if (!out) return E_POINTER;
    return answer(static_cast<IConnectionPointContainer*>(owner_), reinterpret_cast<void**>(out));
  }
  HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections** out) override {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }

 protected:
  Owner* owner_;
  const IID iid_;
};

}  // namespace kq::win32
