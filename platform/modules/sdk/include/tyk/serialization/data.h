// Payloads of event routing: a data object (IData) knows its type name, keeps its value
// and its serialized bytes side by side and converts between them lazily, at most once;
// a holder (IDataHolder, made by the serialization module) owns one data object.
//
// The data classes whose values both sides read are defined here, inline, so the program
// and the maker's libraries see one class each (a holder made in a library is recognised
// by the program with dynamic_cast): ConcreteData<T>, string_data_t ("string"),
// blob_data_t ("binary") and wstring_data_t ("wstring"); json_data_t is in json_data.h.
//
// Failures of the lazy conversions are thrown by detail::throw_data_error, which every
// binary using these classes defines once: the program throws its framework error.
#pragma once
#include <windows.h>

#include <cxxabi.h>

#include <atomic>
#include <cstdlib>
#include <cstdint>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "tyk/sdk/section_hold.h"
#include "tyk/version_check.h"

namespace tyk::serialization {

class IData : public tyk::InterfaceBase {
 public:
  static constexpr int version = 3;
  // The key under which the serialization modules know the type (UTF-8).
  virtual std::string TypeName() const = 0;
  virtual bool IsSerializable() const = 0;
  // The serialized form, made once from the value when needed; never a null pointer
  // (an empty form points at a static byte). Throws on an object without data.
  virtual void GetSerializedData(const unsigned char** data, size_t* size) = 0;
  // Replaces the serialized form; the value no longer counts.
  virtual void SetSerializedData(const void* data, size_t size) = 0;
};

class IDataHolder : public tyk::InterfaceBase {
 public:
  static constexpr int version = 1;
  // The data object the holder owns; never null.
  virtual IData* GetData() const = 0;
};

namespace detail {

// Defined once by every binary that uses the data classes; never returns.
[[noreturn]] void throw_data_error(const std::string& message);

// The type name of T as the platform's type information spells it, undecorated.
inline std::string platform_type_name(const std::type_info& type) {
  int status = 0;
  char* readable = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && readable ? readable : type.name();
  std::free(readable);
  return name;
}

// The class name that the data classes' messages carry.
template <class T>
std::string data_class_name() {
  return "tyk::serialization::ConcreteData<" + platform_type_name(typeid(T)) + ">";
}
template <>
inline std::string data_class_name<std::string>() {
  return "tyk::serialization::ConcreteData<class std::basic_string<char,struct std::char_traits<char>,class "
         "std::allocator<char> > >";
}
template <>
inline std::string data_class_name<std::vector<unsigned char>>() {
  return "tyk::serialization::ConcreteData<class std::vector<unsigned char,class std::allocator<unsigned char> > >";
}
template <>
inline std::string data_class_name<std::wstring>() {
  return "tyk::serialization::ConcreteData<class std::basic_string<wchar_t,struct std::char_traits<wchar_t>,class "
         "std::allocator<wchar_t> > >";
}

}  // namespace detail

// A data object of value type T. State: bit 0 the value is valid, bit 1 the bytes are;
// 0 holds no data. Putting a value in or setting bytes takes no lock (a holder is filled
// by one thread before it is handed on); the lazy conversions are double-checked.
template <class T>
class ConcreteData : public IData {
 public:
  using value_type = T;
  static constexpr uint32_t value_valid = 1;
  static constexpr uint32_t bytes_valid = 2;

  ConcreteData() { InitializeCriticalSection(&lock_); }
  ~ConcreteData() override { DeleteCriticalSection(&lock_); }
  ConcreteData(const ConcreteData&) = delete;
  ConcreteData& operator=(const ConcreteData&) = delete;

  const void* implementation_tag() const override { return &tyk::sdk::tag_of<ConcreteData<T>>::value; }
  int interface_version() const override { return IData::version; }
  std::string TypeName() const override { return detail::platform_type_name(typeid(T)); }
  bool IsSerializable() const override { return true; }

  void GetSerializedData(const unsigned char** data, size_t* size) override {
    uint32_t state = state_.load(std::memory_order_acquire);
    if (!state) detail::throw_data_error(detail::data_class_name<T>() + "::GetSerializedData: Invalid data.");
    if (!(state & bytes_valid)) {
      if (!IsSerializable())
        detail::throw_data_error(detail::data_class_name<T>() + "::GetSerializedData: Not a serializeable data.");
      lock hold(lock_);
      if (!(state_.load(std::memory_order_acquire) & bytes_valid)) {
        bytes_.clear();
        SerializeValue(value_, bytes_);
        state_.fetch_or(bytes_valid, std::memory_order_acq_rel);
      }
    }
    static const unsigned char empty = 0;
    *data = bytes_.empty() ? &empty : bytes_.data();
    *size = bytes_.size();
  }

  void SetSerializedData(const void* data, size_t size) override {
    const auto* begin = static_cast<const unsigned char*>(data);
    bytes_.assign(begin, begin + (begin ? size : 0));
    state_.store(bytes_valid, std::memory_order_release);
  }

  // Value to bytes, and back.
  virtual void SerializeValue(const T& value, std::vector<unsigned char>& bytes) = 0;
  virtual void DeserializeValue(const std::vector<unsigned char>& bytes, T& value) = 0;

  // The value, decoded once from the bytes when only they are valid.
  T* Value() {
    uint32_t state = state_.load(std::memory_order_acquire);
    if (!state) detail::throw_data_error(detail::data_class_name<T>() + "::Value: Invalid data.");
    if (!(state & value_valid)) {
      lock hold(lock_);
      if (!(state_.load(std::memory_order_acquire) & value_valid)) {
        DeserializeValue(bytes_, value_);
        state_.fetch_or(value_valid, std::memory_order_acq_rel);
      }
    }
    return &value_;
  }

  // The value for the one thread that fills the object: from now on only the value
  // counts (state 1), so a stale byte form is dropped.
  T* PrepareValue() {
    state_.store(value_valid, std::memory_order_release);
    return &value_;
  }
  void SetValue(T value) {
    value_ = std::move(value);
    state_.store(value_valid, std::memory_order_release);
  }
  uint32_t State() const { return state_.load(std::memory_order_acquire); }

 private:
  using lock = tyk::sdk::section_hold;

  CRITICAL_SECTION lock_;
  std::atomic<uint32_t> state_{0};
  T value_{};
  std::vector<unsigned char> bytes_;
};

// "string": the characters, no length and no terminator.
class string_data_t final : public ConcreteData<std::string> {
 public:
  static constexpr const char* type_name = "string";
  std::string TypeName() const override { return type_name; }
  void SerializeValue(const std::string& value, std::vector<unsigned char>& bytes) override {
    bytes.assign(value.begin(), value.end());
  }
  void DeserializeValue(const std::vector<unsigned char>& bytes, std::string& value) override {
    value.assign(bytes.begin(), bytes.end());
  }
};

// "binary": the bytes themselves.
class blob_data_t final : public ConcreteData<std::vector<unsigned char>> {
 public:
  static constexpr const char* type_name = "binary";
  std::string TypeName() const override { return type_name; }
  void SerializeValue(const std::vector<unsigned char>& value, std::vector<unsigned char>& bytes) override {
    bytes = value;
  }
  void DeserializeValue(const std::vector<unsigned char>& bytes, std::vector<unsigned char>& value) override {
    value = bytes;
  }
};

// "wstring": UTF-16LE code units, no terminator (the form Windows code exchanges); wide
// text holds those units already (a whole character above U+FFFF becomes its pair).
class wstring_data_t final : public ConcreteData<std::wstring> {
 public:
  static constexpr const char* type_name = "wstring";
  std::string TypeName() const override { return type_name; }
  void SerializeValue(const std::wstring& value, std::vector<unsigned char>& bytes) override {
    bytes.clear();
    bytes.reserve(value.size() * 2);
    auto unit = [&bytes](uint32_t u) {
      bytes.push_back(static_cast<unsigned char>(u & 0xFF));
      bytes.push_back(static_cast<unsigned char>(u >> 8));
    };
    for (wchar_t c : value) {
      auto code = static_cast<uint32_t>(c);
      if (code >= 0x10000 && code <= 0x10FFFF) {
        code -= 0x10000;
        unit(0xD800 | (code >> 10));
        unit(0xDC00 | (code & 0x3FF));
      } else {
        unit(code & 0xFFFF);
      }
    }
  }
  void DeserializeValue(const std::vector<unsigned char>& bytes, std::wstring& value) override {
    value.assign(bytes.size() / 2, L'\0');
    for (size_t i = 0; i < value.size(); ++i)
      value[i] = static_cast<wchar_t>(bytes[2 * i] | (uint32_t(bytes[2 * i + 1]) << 8));
  }
};

// The data object of a holder as class D (null when it is another class or no holder).
template <class D>
D* data_of(const IDataHolder* holder) {
  return holder ? dynamic_cast<D*>(holder->GetData()) : nullptr;
}

}  // namespace tyk::serialization
