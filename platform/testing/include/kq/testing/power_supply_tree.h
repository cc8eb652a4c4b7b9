// A folder laid out as the host's /sys/class/power_supply, for a machine whose battery
// and AC readings come from the host ("kqmachine power source host <folder>").
#pragma once
#include <filesystem>
#include <string>

namespace kq::testing {

class PowerSupplyTree {
 public:
  explicit PowerSupplyTree(std::string folder) : folder_(std::move(folder)) {}
  const std::string& folder() const { return folder_; }
  // Writes `supply/attribute` ("BAT0/energy_now") with `value` and a newline. The file is
  // written beside and renamed into place: a reader sees it whole, as with sysfs.
  void set(const std::string& attribute, const std::string& value) const;
  // A mains adapter "AC", and a system battery "BAT0" at `percent` of 50 Wh
  // (design 60 Wh), 10 W in or out as `status` ("Charging", "Discharging", "Full") says;
  // a new battery appears whole.
  void mains(bool online) const;
  void battery(int percent, const std::string& status) const;
  // Takes a supply ("BAT0") out whole.
  void remove(const std::string& supply) const;

 private:
  // A folder beside the tree for a supply being made or removed.
  std::filesystem::path aside(const std::string& supply) const;
  std::string folder_;
};

}  // namespace kq::testing
