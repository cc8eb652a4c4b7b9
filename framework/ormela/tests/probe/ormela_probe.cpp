// A program that asks for the product environment and the installer's state as the
// service does, for the tests; it is built several times with different version
// resources. It prints what it observes:
//   ormela_probe env                  the product environment
//   ormela_probe folders <product>    the product's data and program folders
//   ormela_probe state                the installer's state (a load, a few fields)
//   ormela_probe update-config-def    the installer's refresh of config.def
#include <windows.h>

#include <cstdio>
#include <string>

#include "exceptions/exceptions.h"
#include "ormela/product_env.h"
#include "ormela/state.h"
#include "utils/string_conv.h"

// Like the service, a 32-bit process.
extern "C" __attribute__((visibility("default"))) const int kq_process_wow64 = 1;

namespace {

void say(const std::string& line) { std::printf("%s\n", line.c_str()); }
void say(const std::string& name, const std::wstring& value) { say(name + " " + to_narrow(value)); }

template <class F>
void guarded(const std::string& what, F f) {
  try {
    f();
  } catch (const tyk::exceptions::fatal& e) {
    say(what + " fatal " + std::to_string(e.code()) + " " + e.what());
  } catch (const tyk::exceptions::error& e) {
    say(what + " error " + std::to_string(static_cast<int>(e.code())) + " " + e.what());
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "";
  namespace env = tyk::product_env;
  if (command == "env") {
    guarded("env", [] {
      const env::product_environment& e = env::get_product_environment();
      say("brand " + std::to_string(e.brand));
      say("product_id", e.product_id);
      say("brand_word", e.brand_word);
      say("vendor", e.vendor);
      say("prenna_enabled " + std::to_string(e.prenna_enabled));
      say("subkey", env::get_product_registry_subkey());
      say("vendor_key", env::get_vendor_registry_key());
      say("suite", env::get_suite_folder_word());
      say("storage", env::get_persistent_storage_key());
      say("persistent", env::get_persistent_data_folder());
      say("legacy " + std::to_string(env::get_legacy_product_enumeration()));
    });
  } else if (command == "folders" && argc > 2) {
    std::wstring product = to_wide(std::string(argv[2]));
    guarded("data", [&] { say("data", env::get_data_folder(product)); });
    guarded("program", [&] { say("program", env::get_program_folder(product)); });
  } else if (command == "state") {
    guarded("state", [] {
      tyk::ormela::State state;
      bool loaded = state.load();
      say("load " + std::to_string(loaded) + " edition " + std::to_string(state.setup_ini.edition) + " cookie " +
          to_narrow(state.setup_ini.cookie));
    });
  } else if (command == "update-config-def") {
    guarded("update", [] {
      DWORD code = 12345;
      bool result = tyk::ormela::update_config_def(&code);
      say("result " + std::to_string(result) + " exit " + std::to_string(code));
    });
  } else {
    return 2;
  }
  return 0;
}
