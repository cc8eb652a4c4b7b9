// The cross-product module's object: registration in the registry, the public
// endpoint, discovery of the other products and the handlers that forward "public.*"
// messages (see cross_product.h for the contract).
#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "event_routing/src/cross_product/cross_product.h"
#include "event_routing/src/cross_product/product_sender.h"
#include "mi/module.h"
#include "tasklib/registrations.h"
#include "tasklib/task_queue.h"

namespace tyk::cross_product::detail {

// The object g_module holds behind ICrossProduct. Its methods are called from the caller's thread,
// from routing handlers and from queue_, which is why the sender list and the endpoint go through
// lock_.
class CrossProductModule final : public tyk::mi::Module<ICrossProduct> {
 public:
  CrossProductModule();
  // Removes the product's registration value; a failure is logged.
  ~CrossProductModule() override;

  void InitPublicRpc(const std::wstring& product_id, std::function<bool(unsigned long)> filter) override;
  void UninitPublicRpc() override;
  void GetProducts(std::set<std::wstring>& products) override;
  void SetProductsKey(const std::wstring& registry_path) override;
  void AddExtraProduct(const std::wstring& product_id) override;
  std::wstring GetPublicEndpointName() override;
  endpoint_descr GetPublicEndpointDescr() override;
  void AddNotificationFilter(const endpoint_descr& target, notification_filter filter) override;

  void SendEventToAll(const std::string& name, const data_holder& data, routing_parameters parameters) override;
  void SendEventToProduct(const std::wstring& product_id, const std::string& name, const data_holder& data,
                          routing_parameters parameters) override;
  bool SendRequestToAll(const std::string& name, const data_holder& data, mutable_data_holder& output,
                        mutable_data_holder& error, routing_parameters parameters) override;
  bool SendRequestToProduct(const std::wstring& product_id, const std::string& name, const data_holder& data,
                            mutable_data_holder& output, mutable_data_holder& error,
                            routing_parameters parameters) override;
  void SendSnowballToAll(const std::string& name, const data_holder& data, mutable_data_holder& first,
                         mutable_data_holder& second, routing_parameters parameters) override;
  void SendSnowballToProduct(const std::wstring& product_id, const std::string& name, const data_holder& data,
                             mutable_data_holder& first, mutable_data_holder& second,
                             routing_parameters parameters) override;

 private:
  void RegisterThisProduct();
  void UnRegisterThisProduct();
  std::shared_ptr<ProductSender> RegisterEndpoint(const std::wstring& product_id);
  void UnregisterEndpoint(const std::wstring& endpoint_name);
  void RefreshProducts();
  void RegisterHandlers();
  void OnEndpointConnected(const std::wstring& endpoint_name);
  void OnEndpointDisconnected(const std::wstring& endpoint_name);

  std::shared_ptr<ProductSender> FindSender(const std::wstring& product_id);
  std::vector<std::shared_ptr<ProductSender>> CopySenders();
  std::shared_ptr<IRpcEndpoint> Endpoint();

  // product_id_, public_descr_ and public_name_ are written only by InitPublicRpc and read without
  // lock_. The interface contract keeps InitPublicRpc, UninitPublicRpc and SetProductsKey from
  // running concurrently.
  std::wstring product_id_;
  endpoint_descr public_descr_;
  std::wstring public_name_;
  // Empty until SetProductsKey or InitPublicRpc fills it. While it is empty, UnRegisterThisProduct
  // deletes nothing.
  std::wstring products_key_;
  std::shared_ptr<IRpcEndpoint> endpoint_;  // guarded by lock_ for readers off the service thread
  std::shared_ptr<tyk::tasklib::task_queue> queue_;
  // Owns every handler registration. It is cleared before each rebuild, in UninitPublicRpc and in
  // the destructor.
  tyk::tasklib::registrations registrations_;
  std::vector<std::wstring> extra_products_;  // product ids, in the order added
  // At most one sender per product id, in the order the products were found. Guarded by lock_ and
  // read through copies.
  std::vector<std::shared_ptr<ProductSender>> senders_;
  // Guards endpoint_, extra_products_ and senders_. It is not held while sending, nor while an
  // endpoint or a sender is released.
  std::mutex lock_;
};

}  // namespace tyk::cross_product::detail
