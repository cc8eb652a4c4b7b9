// What every collector shares: the cache of facts by name (without regard to case), the
// "collected" mark, and the common collect step that gathers a fact missing from the
// cache (or marked for refresh) and caches null for one the collector did not supply.
#pragma once
#include <json/value.h>

#include <map>
#include <memory>
#include <string>

#include "log/log.h"

namespace tyk::opm {

class opm_collector_intf {
 public:
  virtual ~opm_collector_intf() = default;
  // The fact (a copy); null when nobody supplies it. context: the event context of the
  // running validation, or null.
  virtual Json::Value collect(const std::string& name, const Json::Value* context) = 0;
  // Forgets every cached fact.
  virtual void reset() = 0;
};

struct collected_value {
  Json::Value value;
  bool refresh = false;  // gathered again before it is returned
};

// Orders fact names without regard to ASCII case.
struct nocase_name_less {
  bool operator()(const std::string& left, const std::string& right) const;
};

class opm_collect_base : public opm_collector_intf, public tyk::log::logging_base {
 public:
  explicit opm_collect_base(std::shared_ptr<tyk::log::ILogger> logger);

  Json::Value collect(const std::string& name, const Json::Value* context) override;
  void reset() override;

 protected:
  // Gathers facts into the cache; a framework exception leaves it and makes the
  // request read null without caching anything for it.
  virtual void collect_data(const std::string& name, const Json::Value* context) = 0;
  // The common steps for a cache key.
  Json::Value collect_key(const std::string& key, const Json::Value* context);

  bool collected() const { return collected_; }
  bool cached(const std::string& name) const { return cache_.count(name) != 0; }
  collected_value& store(const std::string& name, Json::Value value);
  // The failure of a request the collector sent: "Call '<request>' failed ...".
  void log_request_failure(const std::string& request, const Json::Value& error) const;

 private:
  std::map<std::string, collected_value, nocase_name_less> cache_;
  bool collected_ = false;
};

// Null, or an array or object without elements.
bool is_empty_answer(const Json::Value& value);
// The error reply's "code" as unsigned and "description" (ANSI code page) in UTF-8.
unsigned error_code_of(const Json::Value& error);
std::string error_description_of(const Json::Value& error);

}  // namespace tyk::opm
