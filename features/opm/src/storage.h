// The campaign definitions the engine works with (campaign_definition.h) and the data
// version that came with them. A delivery replaces them unless it is the same document
// or its frame is wrong; the change handlers hear of each replacement. Any thread: the
// data lock guards the definitions, and the handlers run after it is released, so a
// handler may read the store. The check and the replacement lock separately: of two
// deliveries at the same moment both may be taken, and the later one stays.
#pragma once
#include <json/value.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "log/log.h"
#include "opm_exceptions.h"
#include "tasklib/reg_holder.h"

namespace tyk::opm {

class on_campaigndefinitions_change_handler_intf {
 public:
  // After new definitions were taken, on the thread that delivered them.
  virtual void on_definitions_changed() = 0;

 protected:
  ~on_campaigndefinitions_change_handler_intf() = default;
};

class storage_intf {
 public:
  virtual ~storage_intf() = default;
  // Takes the definition unless it equals the one held; an empty one (null, {}, [])
  // is taken. A wrong frame throws exceptions::parse_json_error and changes nothing.
  virtual void set_data(const Json::Value& definition, uint32_t data_version) = 0;
  virtual void set_data(Json::Value&& definition, uint32_t data_version) = 0;
  // The same for UTF-8 JSON text; empty text or text that is no JSON throws
  // exceptions::parse_json_error.
  virtual void set_data_from_json(const std::string& text, uint32_t data_version) = 0;
  // A copy of the messages array, null when there is none; "Messaging" of another type
  // throws exceptions::parse_json_error.
  virtual Json::Value get_messages() = 0;
  // A copy of the first message with that "id", null when none; a message before it that
  // is no object throws std::exception.
  virtual Json::Value get_message(const std::string& id) = 0;
  // The handler (not owned) is called after each replacement until the token is gone.
  virtual std::shared_ptr<tyk::registrator_intf> register_change_handler(
      on_campaigndefinitions_change_handler_intf* handler) = 0;
  virtual uint32_t get_data_version() = 0;
  // Makes sure of the messaging base folder; a failure is logged, the store works on.
  virtual void create_base_folder() = 0;
};

class storage final : public storage_intf, public tyk::log::logging_base {
 public:
  struct factory {
    // The product id is not used.
    virtual std::unique_ptr<storage_intf> create(const std::wstring& product_id,
                                                 std::shared_ptr<tyk::log::ILogger> logger);
  };

  explicit storage(std::shared_ptr<tyk::log::ILogger> logger);

  void set_data(const Json::Value& definition, uint32_t data_version) override;
  void set_data(Json::Value&& definition, uint32_t data_version) override;
  void set_data_from_json(const std::string& text, uint32_t data_version) override;
  Json::Value get_messages() override;
  Json::Value get_message(const std::string& id) override;
  std::shared_ptr<tyk::registrator_intf> register_change_handler(
      on_campaigndefinitions_change_handler_intf* handler) override;
  uint32_t get_data_version() override;
  void create_base_folder() override;

 private:
  friend struct factory;

  // Whether the definition replaces the one held; throws for a wrong frame.
  bool accept_definition(const Json::Value& definition);
  // Under data_mutex_: the messages array or null.
  const Json::Value& messages() const;

  std::mutex data_mutex_;
  Json::Value definition_;
  uint32_t data_version_ = 0;
  tyk::reg_holder<void> change_handlers_;
};

}  // namespace tyk::opm
