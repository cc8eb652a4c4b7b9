// The rule language of campaign messages and its evaluator.
//
// A rule is a tree of JSON objects, each with exactly one member: the operator (any
// letter case) and an array of operands. "and", "or" and "not" hold nested conditions
// and literal truth values; "equal", "notequal", "less", "lesseq", "great", "greateq"
// and "match" hold two operands, each a literal or {"variable": "<name>"}. The evaluator
// knows no variable: it asks its registered handlers for each one by name. Given a set of
// cheap variable names it evaluates in two passes, the second (all variables) only when
// the first (only the cheap ones, the rest counting as undecided) left the rule true.
//
// Faults of a rule are thrown and not caught here: std::exception with a text for the
// rule's definition (among them a rule built in code whose conditions or compared arrays
// nest deeper than JSON text can, 1000 levels), the string-to-number and JSON conversion
// errors, the regular expression library's error, tyk::exceptions::fatal for a "not"
// without operand. An evaluator is used by one thread at a time.
#pragma once
#include <json/value.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "log/log.h"
#include "tasklib/reg_holder.h"
#include "utils/string_conv.h"

namespace tyk::opm {

// A set of variable names, compared without regard to case.
class params_set_base {
 public:
  virtual bool contains(const std::wstring& name) const = 0;

 protected:
  ~params_set_base() = default;
};

template <size_t N>
class params_set final : public params_set_base {
 public:
  template <class... Names>
  explicit params_set(const Names&... names) : names_{std::wstring(names)...} {
    static_assert(sizeof...(Names) == N, "a set holds exactly N names");
  }
  bool contains(const std::wstring& name) const override {
    return std::any_of(names_.begin(), names_.end(), [&name](const std::wstring& own) {
      return nocase::compare(own.c_str(), name.c_str(), own.size(), name.size()) == 0;
    });
  }

 private:
  std::array<std::wstring, N> names_;
};

class gre_variable_evaluation_handler_intf {
 public:
  // The comparison as seen from the variable, as if it stood on the left.
  enum ConstrainOperator { equal = 0, notequal = 1, less = 2, lesseq = 3, great = 4, greateq = 5, match = 6 };

  // Writes the variable's value into `value` (left null when unknown). `other_operand`
  // is the other side's literal after conversion, null when that side is an object.
  virtual void evaluate_variable(const std::wstring& name, ConstrainOperator op, const Json::Value* other_operand,
                                 Json::Value& value) = 0;

 protected:
  ~gre_variable_evaluation_handler_intf() = default;
};

class gre_condition_evaluator_intf {
 public:
  virtual ~gre_condition_evaluator_intf() = default;
  // The rule (an object, or null for none) holds; an empty rule holds. `reason` is
  // accepted and not used.
  virtual bool evaluate(const Json::Value& condition, std::string* reason) = 0;
  // The same for UTF-8 JSON text (comments allowed); text that does not parse gives
  // false, a value that is no object throws.
  virtual bool evaluate_json(const std::string& text, std::string* reason) = 0;
  // The handler (not owned) is asked for variables, after those registered before it,
  // until the returned token is gone.
  virtual std::shared_ptr<tyk::registrator_intf> register_variable_handler(
      gre_variable_evaluation_handler_intf* handler) = 0;
};

class gre_condition_evaluator final : public gre_condition_evaluator_intf, public tyk::log::logging_base {
 public:
  struct factory {
    // `first_pass_variables` (not owned, may be null: one pass) must outlive the
    // evaluator; a null logger is the process logger.
    virtual std::shared_ptr<gre_condition_evaluator_intf> create(const params_set_base* first_pass_variables,
                                                                 std::shared_ptr<tyk::log::ILogger> logger);
  };

  enum class evaluation_mode { first_pass = 0, second_pass = 1, single_pass = 2 };

  gre_condition_evaluator(const params_set_base* first_pass_variables, std::shared_ptr<tyk::log::ILogger> logger);

  bool evaluate(const Json::Value& condition, std::string* reason) override;
  bool evaluate_json(const std::string& text, std::string* reason) override;
  std::shared_ptr<tyk::registrator_intf> register_variable_handler(
      gre_variable_evaluation_handler_intf* handler) override;

  // "and" ... "not" for the codes 1 to 9, else empty (for log lines).
  static const char* operator_keyword(int code);

 private:
  using ConstrainOperator = gre_variable_evaluation_handler_intf::ConstrainOperator;

  // One parsed condition. Nodes refer into the rule's JSON, which outlives them.
  struct condition_node {
    int code = 0;
    const Json::Value* operands = nullptr;  // comparisons and "match"
    std::optional<bool> result;             // once set, the node's answer
    std::vector<condition_node> children;   // "and", "or", "not"
  };

  // `level`: the condition's depth in the rule, the rule itself being 1.
  void parse_condition(const Json::Value& condition, std::vector<condition_node>& out, unsigned level) const;
  bool evaluate_node(condition_node& node, evaluation_mode mode);
  bool evaluate_logical(condition_node& node, evaluation_mode mode);
  bool evaluate_not(condition_node& node, evaluation_mode mode);
  bool evaluate_comparison(condition_node& node, evaluation_mode mode);
  bool evaluate_match(condition_node& node, evaluation_mode mode);
  // The two operands of a comparison or "match".
  struct operand_pair {
    const Json::Value* operand[2];
    const Json::Value* variable[2] = {};  // the "variable" member, null for other operands
    std::wstring name[2];                 // empty for other operands
  };

  // False when a name is outside the first-pass set in the first pass (the node is
  // undecided).
  bool resolve_operand_names(const condition_node& node, evaluation_mode mode, operand_pair& operands) const;
  // L and R: converted literals and the handlers' answers for variables.
  void operand_values(const operand_pair& operands, ConstrainOperator op, Json::Value& left, Json::Value& right);
  void call_variable_handlers(const Json::Value& variable, const std::wstring& name, ConstrainOperator op,
                              const Json::Value* other_operand, Json::Value& value);
  Json::Value convert_literal(const Json::Value& literal) const;
  void log_comparison(const condition_node& node, const Json::Value& left, const Json::Value& right, bool result,
                      const operand_pair& operands) const;

  const params_set_base* first_pass_variables_;
  tyk::reg_holder<void, const std::wstring&, ConstrainOperator, const Json::Value*, Json::Value&> handlers_;
};

}  // namespace tyk::opm
