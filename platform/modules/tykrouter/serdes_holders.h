// Holders made by the serialization module of the process (tykserdes.dll, found as the
// program finds it); empty when that module cannot be had.
#pragma once
#include <memory>

#include "tyk/event_routing/routing.h"
#include "tyk/serialization/data.h"

namespace router {

std::shared_ptr<tyk::serialization::IDataHolder> make_data_holder(const char* type_name);

template <class D, class V>
std::shared_ptr<tyk::serialization::IDataHolder> make_holder(const V& value) {
  std::shared_ptr<tyk::serialization::IDataHolder> holder = make_data_holder(D::type_name);
  auto* data = tyk::serialization::data_of<D>(holder.get());
  if (!data) return {};
  data->SetValue(value);
  return holder;
}

}  // namespace router
