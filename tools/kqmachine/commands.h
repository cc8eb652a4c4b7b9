#pragma once
#include <string>
#include <vector>

namespace kqmachine {

using Args = std::vector<std::wstring>;

// A text value of the product's registry key (32-bit view); empty when it is not set.
std::wstring product_value(const wchar_t* name);

// Each verb returns the process exit code.
int reg_command(const Args& args);
int session_command(const Args& args);
int clock_command(const Args& args);
int power_command(const Args& args);
int battery_command(const Args& args);
int service_command(const Args& args);
int task_command(const Args& args);
int app_command(const Args& args);
int shutdown_command(const Args& args);
int device_command(const Args& args);
int radio_command(const Args& args);
int bt_command(const Args& args);
int wifi_command(const Args& args);
int adapter_command(const Args& args);
int net_command(const Args& args);
int nlm_command(const Args& args);
int backlight_command(const Args& args);
int settings_command(const Args& args);
int telemetry_command(const Args& args);
int cert_command(const Args& args);
int security_command(const Args& args);
int icmp_command(const Args& args);
int gpu_command(const Args& args);
int proxy_command(const Args& args);
int dump_command(const Args& args);

}  // namespace kqmachine
