// At-exit nodes of the lifetime library: each carries an order number, and nodes run
// highest order first (equal orders newest first). Orders of 200000 and above also take
// part in the process-wide ordering across all modules, through the on-exit callbacks
// of the main executable.
#pragma once
#include <cstdint>

namespace tyk::lifetime {

// Order numbers in use (higher runs earlier).
namespace order {
inline constexpr uint32_t process_watcher = 301001;
inline constexpr uint32_t module_task_container = 301001;
inline constexpr uint32_t remote_configuration_module = 201018;
inline constexpr uint32_t network_time_module = 201015;
inline constexpr uint32_t push_notification_module = 201014;
inline constexpr uint32_t cross_product_module = 201012;
inline constexpr uint32_t network_environment_module = 201004;
inline constexpr uint32_t data_type_registrations = 201000;  // before the serialization module's holder
inline constexpr uint32_t default_order = 200999;  // module holders and most holders
inline constexpr uint32_t http_global_init = 200000;
inline constexpr uint32_t process_wide = 200000;   // from here on ordered across modules
inline constexpr uint32_t loaded_libraries = 100000;
inline constexpr uint32_t task_runnables = 200;
inline constexpr uint32_t shared_critical_section = 10;
inline constexpr uint32_t global_lock = 0;
}  // namespace order

class at_exit_action_node_base {
 public:
  virtual ~at_exit_action_node_base() = default;
  virtual uint32_t order() const = 0;
  virtual void run() = 0;

 private:
  friend struct node_list;
  at_exit_action_node_base* next_ = nullptr;
};

namespace impl {

// Takes ownership of a heap node; never throws a std::exception.
void register_at_exit_node(at_exit_action_node_base* node);
// Runs and deletes every registered node whose order is at least `minimum_order`,
// highest first. A node whose action throws is reported as a structured exception and
// the others still run. Expects to be the only remover.
void run_at_exit_nodes(uint32_t minimum_order);
// Once per module: run the remaining nodes from the tyk::main at-exit actions and at
// the runtime's exit.
void install_exit_hooks();

}  // namespace impl

}  // namespace tyk::lifetime
