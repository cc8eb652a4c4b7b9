#include "kq/testing/power_supply_tree.h"

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace kq::testing {

void PowerSupplyTree::set(const std::string& attribute, const std::string& value) const {
  fs::path p = fs::path(folder_) / attribute;
  fs::create_directories(p.parent_path());
  fs::path beside = p.parent_path() / ("." + p.filename().string() + ".new");
  std::ofstream(beside) << value << "\n";
  fs::rename(beside, p);
}

void PowerSupplyTree::mains(bool online) const {
  set("AC/type", "Mains");
  set("AC/online", online ? "1" : "0");
}

void PowerSupplyTree::battery(int percent, const std::string& status) const {
  // A new battery is made beside and moved in whole.
  fs::path dir = fs::path(folder_) / "BAT0";
  bool fresh = !fs::exists(dir);
  PowerSupplyTree at(fresh ? aside("BAT0").string() : folder_);
  at.set("BAT0/type", "Battery");
  at.set("BAT0/model_name", "HOSTCELL");
  at.set("BAT0/energy_full_design", "60000000");  // µWh
  at.set("BAT0/energy_full", "50000000");
  at.set("BAT0/energy_now", std::to_string(500000 * percent));
  at.set("BAT0/power_now", "10000000");  // µW
  at.set("BAT0/voltage_now", "11400000");  // µV
  at.set("BAT0/status", status);
  if (!fresh) return;
  fs::create_directories(folder_);
  fs::rename(aside("BAT0") / "BAT0", dir);
  fs::remove_all(aside("BAT0"));
}

void PowerSupplyTree::remove(const std::string& supply) const {
  // Moved out whole first: a reader never sees a half-deleted supply.
  fs::path gone = aside(supply);
  fs::create_directories(gone);
  fs::rename(fs::path(folder_) / supply, gone / supply);
  fs::remove_all(gone);
}

fs::path PowerSupplyTree::aside(const std::string& supply) const {
  fs::path folder(folder_);
  return folder.parent_path() / ("." + folder.filename().string() + "." + supply);
}

}  // namespace kq::testing
