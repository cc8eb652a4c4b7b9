#include "tyk/sdk/registration.h"

namespace tyk::sdk {

namespace {

class registration final : public implements<registration, tyk::tasklib::keep_registered> {
 public:
  explicit registration(std::function<void()> undo) : undo_(std::move(undo)) {}
  ~registration() override { undo_(); }
  registration(const registration&) = delete;
  registration& operator=(const registration&) = delete;

 private:
  std::function<void()> undo_;
};

}  // namespace

std::shared_ptr<tyk::tasklib::keep_registered> make_registration(std::function<void()> undo) {
  return std::make_shared<registration>(std::move(undo));
}

}  // namespace tyk::sdk
