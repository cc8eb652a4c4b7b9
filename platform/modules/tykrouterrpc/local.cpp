#include "local.h"

#include <windows.h>

#include <stdexcept>

namespace rpcx {

namespace {

template <class F>
F export_of(const wchar_t* library, const char* name) {
  HMODULE module = LoadLibraryW(library);
  F found = module ? reinterpret_cast<F>(GetProcAddress(module, name)) : nullptr;
  if (!found) throw std::runtime_error("tykrouterrpc: " + std::string(name) + " cannot be found");
  return found;
}

// A data object of a type this process does not know: its name and bytes, passed on.
class raw_data final : public tyk::sdk::implements<raw_data, tyk::serialization::IData> {
 public:
  raw_data(std::string type, std::string bytes) : type_(std::move(type)), bytes_(bytes.begin(), bytes.end()) {}
  std::string TypeName() const override { return type_; }
  bool IsSerializable() const override { return true; }
  void GetSerializedData(const unsigned char** data, size_t* size) override {
    static const unsigned char empty = 0;
    *data = bytes_.empty() ? &empty : bytes_.data();
    *size = bytes_.size();
  }
  void SetSerializedData(const void* data, size_t size) override {
    const auto* begin = static_cast<const unsigned char*>(data);
    bytes_.assign(begin, begin + size);
  }

 private:
  std::string type_;
  std::vector<unsigned char> bytes_;
};

class raw_holder final : public tyk::sdk::implements<raw_holder, tyk::serialization::IDataHolder> {
 public:
  explicit raw_holder(std::shared_ptr<raw_data> data) : data_(std::move(data)) {}
  tyk::serialization::IData* GetData() const override { return data_.get(); }

 private:
  std::shared_ptr<raw_data> data_;
};

}  // namespace

std::shared_ptr<IModule> routing_module() {
  static auto create = export_of<decltype(&::tyk_event_routing_detail_CreateModule)>(
      L"tykrouter.dll", "tyk_event_routing_detail_CreateModule");
  return create();
}

std::shared_ptr<tyk::serialization::IBinSerializationModule> serialization_module() {
  static auto create = export_of<decltype(&::tyk_serialization_detail_bin_ser_CreateBinSerializationModule)>(
      L"tykserdes.dll", "tyk_serialization_detail_bin_ser_CreateBinSerializationModule");
  return create();
}

std::shared_ptr<IEventRouting> event_router(const std::string& name) {
  std::shared_ptr<IEventRouting> router;
  routing_module()->GetNamedEventRouting(router, name);
  return router;
}

std::shared_ptr<IRequestRouting> request_router() {
  std::shared_ptr<IRequestRouting> router;
  routing_module()->GetRequestRouting(router);
  return router;
}

std::shared_ptr<ISnowballRouting> snowball_router() {
  std::shared_ptr<ISnowballRouting> router;
  routing_module()->GetSnowballRouting(router);
  return router;
}

wire_holder to_wire(const data_holder& holder) {
  wire_holder wire;
  if (!holder) return wire;
  tyk::serialization::IData* data = holder->GetData();
  if (!data->IsSerializable()) throw std::runtime_error("'" + data->TypeName() + "' data cannot be serialized");
  const unsigned char* bytes = nullptr;
  size_t size = 0;
  data->GetSerializedData(&bytes, &size);
  wire.present = true;
  wire.type = data->TypeName();
  wire.bytes.assign(reinterpret_cast<const char*>(bytes), size);
  return wire;
}

mutable_data_holder from_wire(const wire_holder& wire) {
  if (!wire.present) return nullptr;
  mutable_data_holder holder;
  serialization_module()->CreateDataHolder(holder, wire.type);
  if (!holder) return std::make_shared<raw_holder>(std::make_shared<raw_data>(wire.type, wire.bytes));
  holder->GetData()->SetSerializedData(wire.bytes.data(), wire.bytes.size());
  return holder;
}

mutable_data_holder text_holder(const std::string& text) {
  mutable_data_holder holder;
  serialization_module()->CreateDataHolder(holder, tyk::serialization::string_data_t::type_name);
  auto* data = tyk::serialization::data_of<tyk::serialization::string_data_t>(holder.get());
  if (!data) return nullptr;
  data->SetValue(text);
  return holder;
}

}  // namespace rpcx
