// The second process of the messaging engine's cross-process tests: reads commands from
// its standard input, one a line, and answers each on its standard output.
//   lock <path>            "trying", then "locked <result>" once lock() returned
//   unlock                 "unlocked"
//   cookie <name> <json>   sets the global cookie, then "set"
//   state <name>           saves the state file over and over: 500 messages with five
//                          values each, all holding the round's number; "saved <round>"
//                          after each save (until the process is killed)
#include <windows.h>

#include <json/reader.h>

#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "cookie_accessor.h"
#include "file_lock.h"
#include "lifetime/main_at_exit.h"
#include "state_accessor.h"
#include "utils/string_conv.h"

namespace {

void say(const std::string& line) { std::cout << line << std::endl; }

void save_rounds(const std::wstring& name) {
  auto state = tyk::opm::state_accessor::factory().create(name, nullptr);
  for (int round = 1;; ++round) {
    std::wstring value = std::to_wstring(round);
    for (int message = 0; message < 500; ++message)
      for (unsigned data_id = 100; data_id < 105; ++data_id)
        state->set_value(L"message-" + std::to_wstring(message), data_id, value, data_id == 104);
    state->save();
    say("saved " + std::to_string(round));
  }
}

}  // namespace

int main() {
  std::unique_ptr<tyk::opm::file_lock_intf> lock;
  std::unique_ptr<tyk::opm::cookie_accessor_intf> cookies;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command, argument;
    words >> command >> argument;
    if (command == "lock") {
      lock = tyk::opm::file_lock::factory().create(to_wide(argument), nullptr);
      say("trying");
      say("locked " + std::to_string(lock->lock()));
    } else if (command == "unlock") {
      if (lock) lock->unlock();
      say("unlocked");
    } else if (command == "cookie") {
      std::string json;
      std::getline(words >> std::ws, json);
      Json::Value data;
      std::istringstream(json) >> data;
      if (!cookies) cookies = tyk::opm::cookie_accessor::factory().create(L"zentu_probe", nullptr);
      cookies->set_cookie(argument, data, std::nullopt);
      say("set");
    } else if (command == "state") {
      save_rounds(to_wide(argument));
    } else {
      say("unknown command");
    }
  }
  tyk::main::impl::run_at_exit_actions();
  return 0;
}
