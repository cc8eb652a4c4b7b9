/*
 * Evaluates a JSON condition tree such as {"and":[{"equal":[{"variable":"x"},5]},true]} to true or
 * false. parse_condition builds condition_node trees; it folds literal operands of and/or/not into
 * a stored result and keeps pointers to comparison operands. evaluate_node walks the tree and asks
 * the handlers registered in handlers_ for each variable's value. When first_pass_variables_ is
 * set, a first pass treats comparisons on other variables as undecided (true). Only a true first
 * pass leads to a second one, which reuses the results stored in the nodes.
 */
#include "gre_condition_evaluator.h"

#include <windows.h>

#include <algorithm>
#include <boost/regex.hpp>
#include <cstdio>
#include <ctime>
#include <regex>
#include <stdexcept>
#include <utility>

#include "exceptions/exceptions.h"
#include "utils/json_helpers.h"

namespace tyk::opm {

namespace {

// left_operator subtracts op_equal from these codes, so equal through greateq map to 0 through 5
// and their order matters.
enum operator_code {
  op_unknown = 0,
  op_and = 1,
  op_or = 2,
  op_equal = 3,
  op_notequal = 4,
  op_less = 5,
  op_lesseq = 6,
  op_great = 7,
  op_greateq = 8,
  op_not = 9,
  op_match = 10,
};

// Indexed by operator_code; entry 0 belongs to op_unknown and never matches, since the search
// starts at op_and.
constexpr const char* kKeywords[] = {"", "and", "or", "equal", "notequal", "less", "lesseq", "great", "greateq", "not",
                                     "match"};

constexpr char kVariable[] = "variable";

// As deep as JSON text may nest: the reader takes no value below level 1000 (the root is
// level 1), and the evaluator recurses per level, so a tree built in code stops here too.
constexpr unsigned kMaxNesting = 1000;

// The code of an operator name in any letter case (ASCII letters only fold).
int code_of(const char* name, const char* end) {
  const size_t length = static_cast<size_t>(end - name);
  // The length is compared first, then each character, with only 'A'..'Z' folded. So "AND" and
  // "And" give op_and, while "an" or "and " give op_unknown.
  for (int code = op_and; code <= op_match; ++code) {
    const char* keyword = kKeywords[code];
    if (std::char_traits<char>::length(keyword) != length) continue;
    if (std::equal(name, end, keyword, [](char given, char lower) {
          return (given >= 'A' && given <= 'Z' ? static_cast<char>(given - 'A' + 'a') : given) == lower;
        }))
      return code;
  }
  return op_unknown;
}

using ConstrainOperator = gre_variable_evaluation_handler_intf::ConstrainOperator;

// The comparison seen from a variable on the left; "match" is 6.
ConstrainOperator left_operator(int code) {
  // Example: less (5) becomes 2 and greateq (8) becomes 5.
  return code == op_match ? gre_variable_evaluation_handler_intf::match : static_cast<ConstrainOperator>(code - op_equal);
}

// Used when the variable is the right operand: [5, {variable}] with "less" means 5 < v, that is v
// great 5. Equal, notequal and match are returned unchanged.
ConstrainOperator mirrored(ConstrainOperator op) {
  switch (op) {
    case gre_variable_evaluation_handler_intf::less:
      return gre_variable_evaluation_handler_intf::great;
    case gre_variable_evaluation_handler_intf::lesseq:
      return gre_variable_evaluation_handler_intf::greateq;
    case gre_variable_evaluation_handler_intf::great:
      return gre_variable_evaluation_handler_intf::less;
    case gre_variable_evaluation_handler_intf::greateq:
      return gre_variable_evaluation_handler_intf::lesseq;
    default:
      return op;
  }
}

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// Any non-object is a literal, null and arrays included; an object is read only for its "variable"
// member.
bool is_literal(const Json::Value& operand) { return !operand.isObject(); }

bool truth_of_literal(const Json::Value& literal) {
  // False for an empty string, 0, an empty array, false, null and objects. A real is truncated
  // first, so 0.5 counts as false.
  switch (literal.type()) {
    case Json::stringValue:
      return !literal.asString().empty();
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue:
      return literal.asInt() != 0;  // the library refuses what does not fit 32 bits
    case Json::arrayValue:
      return literal.size() != 0;
    case Json::booleanValue:
      return literal.asBool();
    default:
      return false;
  }
}

// Any code other than less, lesseq and great is taken as greateq; only the four ordering codes
// reach it.
template <class T>
bool ordered(int code, const T& left, const T& right) {
  switch (code) {
    case op_less:
      return left < right;
    case op_lesseq:
      return left <= right;
    case op_great:
      return left > right;
    default:
      return left >= right;
  }
}

// A string operand of an ordering, read as the standard conversion reads it, with the
// conversion's errors under texts of their own (the library's what() differs by vendor).
unsigned long long string_number(const Json::Value& value) {
  // Both string operands are read as unsigned numbers, so "10" great "9" is true although "10"
  // sorts before "9" as text. A side that is not a number throws.
  try {
    return std::stoull(value.asString());
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument("invalid stoull argument");
  } catch (const std::out_of_range&) {
    throw std::out_of_range("stoull argument out of range");
  }
}

// Numbers of different JSON types compare as 64-bit integers, so 5 and 5u are equal. Any real
// operand makes the result unequal, as does a value that cannot convert to the other's type, such
// as -1 against an unsigned. Strings compare without case; arrays and objects never equal
// anything.
bool values_equal(const Json::Value& left, const Json::Value& right) {
  if (left.type() != right.type() && !(left.isNumeric() && right.isNumeric())) return false;
  if (left.isArray() || left.isObject()) return false;
  if (left.isNumeric()) {
    if (left.type() == Json::realValue || right.type() == Json::realValue) return false;
    if (!left.isConvertibleTo(right.type())) return false;
    return left.asInt64() == right.asInt64();
  }
  if (left.isString()) {
    const char *left_begin, *left_end, *right_begin, *right_end;
    left.getString(&left_begin, &left_end);
    right.getString(&right_begin, &right_end);
    return nocase::compare(left_begin, right_begin, left_end - left_begin, right_end - right_begin) == 0;
  }
  // What remains is two booleans or two nulls, compared by value.
  return left == right;
}

// Two numbers of the same type use Json::Value's own ordering, reals included. Mixed int and uint
// compare as int64 when convertible. A real against an integer, booleans, null, arrays and objects
// all give false.
bool values_ordered(int code, const Json::Value& left, const Json::Value& right) {
  if (left.type() != right.type() && !(left.isNumeric() && right.isNumeric())) return false;
  if (!left.isNumeric() && !left.isString()) return false;
  if (left.isString()) return ordered(code, string_number(left), string_number(right));
  if (left.type() == right.type()) return ordered(code, left, right);
  if (left.type() == Json::realValue || right.type() == Json::realValue) return false;
  if (!left.isConvertibleTo(right.type())) return false;
  return ordered(code, left.asInt64(), right.asInt64());
}

bool has_children(const Json::Value& value) { return (value.isArray() || value.isObject()) && !value.empty(); }

// A value of the array literal, which lies at `level`, lies below kMaxNesting; found
// without recursion.
bool nests_too_deep(const Json::Value& literal, unsigned level) {
  // Walks with an explicit stack of (value, level) pairs; leaves are fine at any depth. Example:
  // an array literal at level 999 holding [[1]] puts [1] at level 1000 with a child, so it fails.
  std::vector<std::pair<const Json::Value*, unsigned>> pending{{&literal, level}};
  while (!pending.empty()) {
    const auto [value, at] = pending.back();
    pending.pop_back();
    if (!has_children(*value)) continue;
    if (at >= kMaxNesting) return true;
    for (const Json::Value& child : *value) pending.emplace_back(&child, at + 1);
  }
  return false;
}

[[noreturn]] void fail_too_deep() { fail("Invalid json data, the condition nests deeper than 1000 levels."); }

[[noreturn]] void fail_not_string(const Json::Value& variable) {
  fail("The variable item '" + tyk::log::quoted_head(tyk::json::to_compact_string(variable)) +
       "' is not defined as string type.");
}

}  // namespace

std::shared_ptr<gre_condition_evaluator_intf> gre_condition_evaluator::factory::create(
    const params_set_base* first_pass_variables, std::shared_ptr<tyk::log::ILogger> logger) {
  return std::make_shared<gre_condition_evaluator>(first_pass_variables, std::move(logger));
}

gre_condition_evaluator::gre_condition_evaluator(const params_set_base* first_pass_variables,
                                                 std::shared_ptr<tyk::log::ILogger> logger)
    : logging_base(std::move(logger), "evaluator"), first_pass_variables_(first_pass_variables) {}

// Codes outside and..not, match included, give an empty string.
const char* gre_condition_evaluator::operator_keyword(int code) {
  return code >= op_and && code <= op_not ? kKeywords[code] : "";
}

// The callback holds the raw handler pointer, so the handler must stay alive as long as the
// callback can be invoked.
std::shared_ptr<tyk::registrator_intf> gre_condition_evaluator::register_variable_handler(
    gre_variable_evaluation_handler_intf* handler) {
  return handlers_.register_callback(
      [handler](const std::wstring& name, ConstrainOperator op, const Json::Value* other, Json::Value& value) {
        handler->evaluate_variable(name, op, other, value);
      });
}

// Text that does not parse returns false without throwing; parsed text that is not an object
// throws. reason goes on to evaluate, which ignores it.
bool gre_condition_evaluator::evaluate_json(const std::string& text, std::string* reason) {
  Json::Value condition;
  if (!tyk::json::parse_text(text.data(), text.data() + text.size(), condition)) return false;
  if (!condition.isObject()) fail("Invalid json data, it is not a object.");
  return evaluate(condition, reason);
}

// A null or empty condition produces no node and is true.
bool gre_condition_evaluator::evaluate(const Json::Value& condition, std::string*) {
  if (!condition.isNull() && !condition.isObject()) fail("Invalid json data, it is not a object.");
  std::vector<condition_node> nodes;
  parse_condition(condition, nodes, 1);
  if (nodes.empty()) return true;
  condition_node& root = nodes.front();
  // A false first pass is final, since undecided comparisons counted as true; only a true one
  // needs the second pass.
  bool result = evaluate_node(root, first_pass_variables_ ? evaluation_mode::first_pass : evaluation_mode::single_pass);
  if (result && first_pass_variables_) result = evaluate_node(root, evaluation_mode::second_pass);
  return result;
}

// Each condition object has exactly one member, the operator. level is its JSON depth with the
// root at 1; child conditions lie two deeper (object, array, object).
void gre_condition_evaluator::parse_condition(const Json::Value& condition, std::vector<condition_node>& out,
                                              unsigned level) const {
  if (condition.empty()) return;
  if (condition.size() > 1) fail("Invalid json data, condition item contain more then it is expected.");
  auto member = condition.begin();
  const char* name_end = nullptr;
  const char* name = member.memberName(&name_end);
  const Json::Value& operands = *member;
  // The operands lie one level below the condition, their elements two: nothing is
  // parsed, copied or written past what JSON text can hold.
  if (level + 1 > kMaxNesting || (has_children(operands) && level + 2 > kMaxNesting)) fail_too_deep();
  condition_node node;
  node.code = code_of(name, name_end);
  switch (node.code) {
    case op_and:
    case op_or:
    case op_not:
      if (!operands.isArray()) fail("Invalid condition, the operator does not content operands in array forms.");
      for (const Json::Value& element : operands) {
        if (element.isObject()) {
          parse_condition(element, node.children, level + 2);
          continue;
        }
        // Literals are folded at parse time: "and" starts from true, "or" from false, and "not"
        // keeps the negation of its last literal. A stored result is returned by evaluate_node
        // without looking at the children, so {"and":[false,{...}]} is false.
        bool truth = truth_of_literal(element);
        if (node.code == op_and)
          node.result = node.result.value_or(true) && truth;
        else if (node.code == op_or)
          node.result = node.result.value_or(false) || truth;
        else
          node.result = !truth;
      }
      break;
    case op_unknown:
      fail("Unsupported operator type '" +
           tyk::log::quoted_head(std::string_view(name, static_cast<size_t>(name_end - name))) + "'.");
    default:
      if (!operands.isArray()) fail("Invalid condition, the operator does not content operands in array forms.");
      if (operands.size() != 2)
        fail("Invalid condition, the operator does not content right count of operands in array forms.");
      // A literal array is copied and written whole; of an object operand only "variable"
      // is read.
      for (const Json::Value& operand : operands)
        if (operand.isArray() && nests_too_deep(operand, level + 2)) fail_too_deep();
      // Only a pointer into the condition is kept, so the Json::Value must outlive the nodes;
      // evaluate keeps both alive for the call.
      node.operands = &operands;
      break;
  }
  out.push_back(std::move(node));
}

bool gre_condition_evaluator::evaluate_node(condition_node& node, evaluation_mode mode) {
  if (node.result) return *node.result;
  switch (node.code) {
    case op_and:
    case op_or:
      return evaluate_logical(node, mode);
    case op_not:
      return evaluate_not(node, mode);
    case op_match:
      return evaluate_match(node, mode);
    default:
      return evaluate_comparison(node, mode);
  }
}

// Outside the first pass this stops at the first deciding child. The node stores its result only
// when every child it visited has a stored result of true. Example: "or" over a true child and an
// undecided one returns true in the first pass but stores nothing; the second pass stops at the
// stored true child and stores true.
bool gre_condition_evaluator::evaluate_logical(condition_node& node, evaluation_mode mode) {
  if (node.children.empty()) {
    node.result = false;
    return false;
  }
  // "or" is decided by a true child, "and" by a false one.
  const bool deciding = node.code == op_or;
  bool all_stored_true = true;
  bool decided = false;
  bool last = false;
  for (condition_node& child : node.children) {
    last = evaluate_node(child, mode);
    all_stored_true = all_stored_true && child.result == true;
    if (last != deciding) continue;
    if (mode == evaluation_mode::first_pass) {
      // An undecided sibling may still be asked for in the second pass.
      decided = true;
      continue;
    }
    log_text<0>("Validation skip, the condition is false (short circuit evaluation).");
    if (all_stored_true) node.result = last;
    return last;
  }
  // decided is set only in the first pass. Otherwise no child decided, and the last child's value
  // is the answer: false for "or", true for "and".
  bool result = decided ? deciding : last;
  if (all_stored_true) node.result = result;
  return result;
}

// Only the first child counts. {"not":[]} has neither a child nor a folded literal, so it throws
// here.
bool gre_condition_evaluator::evaluate_not(condition_node& node, evaluation_mode mode) {
  if (node.children.empty()) throw tyk::exceptions::fatal("Not operator does not contain operand!");
  condition_node& child = node.children.front();
  bool result = evaluate_node(child, mode);
  // Answering true keeps an undecided first pass from deciding anything, just as an undecided
  // comparison does.
  if (mode == evaluation_mode::first_pass && !child.result) {
    // Undecided: the second pass negates the real answer.
    if (!result) logger()->log(2, &tag(), "Expressions above switched to result '%d' by NOT operator.", 1);
    return true;
  }
  logger()->log(2, &tag(), "Expressions above switched to result '%d' by NOT operator.", result ? 0 : 1);
  return !result;
}

// An object operand without "variable" gets no name and later compares as null. In the first pass,
// false is returned when a variable's name is not in first_pass_variables_.
bool gre_condition_evaluator::resolve_operand_names(const condition_node& node, evaluation_mode mode,
                                                    operand_pair& operands) const {
  bool decided = true;
  for (Json::ArrayIndex i = 0; i < 2; ++i) {
    const Json::Value& operand = (*node.operands)[i];
    operands.operand[i] = &operand;
    if (!operand.isObject()) continue;
    const Json::Value* variable = operand.find(kVariable, kVariable + sizeof kVariable - 1);
    if (!variable) continue;
    if (variable->isArray() || variable->isObject()) fail_not_string(*variable);
    operands.variable[i] = variable;
    operands.name[i] = to_wide(variable->asString());
    if (mode == evaluation_mode::first_pass && !first_pass_variables_->contains(operands.name[i])) decided = false;
  }
  return decided;
}

// Literals are converted first, so each handler sees the other side's converted literal. When both
// sides are variables, each handler gets nullptr as the other operand.
void gre_condition_evaluator::operand_values(const operand_pair& operands, ConstrainOperator op, Json::Value& left,
                                             Json::Value& right) {
  const bool left_literal = is_literal(*operands.operand[0]);
  const bool right_literal = is_literal(*operands.operand[1]);
  if (left_literal) left = convert_literal(*operands.operand[0]);
  if (right_literal) right = convert_literal(*operands.operand[1]);
  if (operands.variable[0])
    call_variable_handlers(*operands.variable[0], operands.name[0], op, right_literal ? &right : nullptr, left);
  if (operands.variable[1])
    call_variable_handlers(*operands.variable[1], operands.name[1], mirrored(op), left_literal ? &left : nullptr,
                           right);
}

void gre_condition_evaluator::call_variable_handlers(const Json::Value& variable, const std::wstring& name,
                                                     ConstrainOperator op, const Json::Value* other_operand,
                                                     Json::Value& value) {
  // resolve_operand_names already refused arrays and objects; this also refuses numbers, booleans
  // and null as names.
  if (!variable.isString()) fail_not_string(variable);
  handlers_.invoke(name, op, other_operand, value);
}

// "YYYY-MM-DDThh:mm:ss" (19 to 25 characters) becomes seconds since 1970 read as local time, with
// any zone suffix ignored. "Thh:mm:ss" becomes seconds since midnight, e.g. "T01:02:03" gives
// 3723. Anything else is returned unchanged.
Json::Value gre_condition_evaluator::convert_literal(const Json::Value& literal) const {
  if (!literal.isString()) return literal;
  const std::string text = literal.asString();
  if (text.size() >= 19 && text.size() <= 25) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &year, &month, &day, &hour, &minute, &second) == 6) {
      // Accepts "Z", or one or more sign characters followed by "hh:mm" or by one to four digits,
      // such as "+0130". A suffix that does not match keeps the text a string.
      static const std::regex zone("(Z|(\\+|-)+[0-9]{2}:[0-9]{2}|(\\+|-)+[0-9]{1,4})", std::regex::ECMAScript);
      const bool has_zone = text.size() > 19;
      if (!has_zone || std::regex_match(text.begin() + 19, text.end(), zone)) {
        if (has_zone) log_text<5>("The time zone is ignored.");
        struct tm fields = {};
        fields.tm_year = year - 1900;
        fields.tm_mon = month - 1;
        fields.tm_mday = day;
        fields.tm_hour = hour;
        fields.tm_min = minute;
        fields.tm_sec = second;
        // -1 lets _mktime64 decide whether daylight saving applies.
        fields.tm_isdst = -1;
        return Json::Value(static_cast<Json::Int64>(_mktime64(&fields)));
      }
    }
  }
  if (text.size() == 9) {
    int hour = 0, minute = 0, second = 0;
    if (sscanf(text.c_str(), "T%2d:%2d:%2d", &hour, &minute, &second) == 3)
      return Json::Value(static_cast<Json::Int64>(hour) * 3600 + minute * 60 + second);
  }
  return literal;
}

// An undecided first-pass comparison returns true without storing a result. A decided one stores
// it and clears node.operands; later passes return the stored value and never read the operands.
bool gre_condition_evaluator::evaluate_comparison(condition_node& node, evaluation_mode mode) {
  operand_pair operands;
  if (!resolve_operand_names(node, mode, operands)) return true;
  Json::Value left, right;
  operand_values(operands, left_operator(node.code), left, right);
  bool result = node.code == op_equal      ? values_equal(left, right)
                : node.code == op_notequal ? !values_equal(left, right)
                                           : values_ordered(node.code, left, right);
  log_comparison(node, left, right, result, operands);
  node.result = result;
  node.operands = nullptr;
  return result;
}

void gre_condition_evaluator::log_comparison(const condition_node& node, const Json::Value& left,
                                             const Json::Value& right, bool result,
                                             const operand_pair& operands) const {
  // A true comparison is a debug line, a false one information; format only what is written.
  const int level = result ? 0 : 2;
  if (logger()->get_level() > level) return;
  logger()->log(level, &tag(), "Evaluation expressions: '%s' %s '%s' returns result '%d', (operand name: '%s', '%s').",
                tyk::log::quoted_head(tyk::json::to_compact_string(left)).c_str(), operator_keyword(node.code),
                tyk::log::quoted_head(tyk::json::to_compact_string(right)).c_str(), result ? 1 : 0,
                tyk::log::quoted_head(to_narrow(operands.name[0])).c_str(),
                tyk::log::quoted_head(to_narrow(operands.name[1])).c_str());
}

bool gre_condition_evaluator::evaluate_match(condition_node& node, evaluation_mode mode) {
  operand_pair operands;
  if (!resolve_operand_names(node, mode, operands)) return true;
  // Exactly one side must be a variable: two variables, or two literals, are refused.
  if (operands.name[0].empty() == operands.name[1].empty()) fail("Unsupported definition for the operator 'MATCH'.");
  Json::Value left, right;
  operand_values(operands, gre_variable_evaluation_handler_intf::match, left, right);
  const bool variable_left = !operands.name[0].empty();
  const Json::Value& value = variable_left ? left : right;
  const Json::Value& pattern_text = variable_left ? right : left;

  // An array value passes this check when its first element is a string; every other element is
  // checked in the loop.
  if (!value.isString() && !value.isArray()) fail("Unsupported variable parameter type for the operator 'MATCH'.");
  if (value.isArray() && !value.empty() && !value[0].isString())
    fail("Unsupported variable parameter type for the operator 'MATCH'.");
  if (!pattern_text.isString()) fail("Unsupported value type for the operator 'MATCH'.");

  // Boost's matcher keeps its backtracking state on the heap and gives up past its
  // bounds with an exception, so a long value cannot exhaust the thread's stack.
  const char *first, *last;
  pattern_text.getString(&first, &last);
  // A POSIX extended, case-insensitive pattern that must match the whole value; an invalid pattern
  // throws while it is built.
  const boost::regex pattern(first, last, boost::regex::extended | boost::regex::icase);
  if (value.isString()) {
    value.getString(&first, &last);
    return boost::regex_match(first, last, pattern);
  }
  // An array is true when any element matches. Null, empty array and empty object elements are
  // skipped; an empty string is still matched.
  for (const Json::Value& element : value) {
    if (element.empty()) continue;
    if (!element.isString()) fail("Unsupported item type (variable parameter) for the operator 'MATCH'.");
    element.getString(&first, &last);
    if (boost::regex_match(first, last, pattern)) return true;
  }
  // Only an array without a match stores its result; other outcomes are computed again in each
  // pass.
  node.result = false;
  return false;
}

}  // namespace tyk::opm
