// The scripting language of Script, ScriptCondition, Precondition and the pre/post-condition
// attributes: numbers, 'texts', true/false, blackboard variables, := and = (also += -= *= /=),
// + - * /, .. (text concatenation), comparisons, && || !, the ternary operator, and statements
// separated by ';'.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "behaviortree_cpp/basic_types.h"
#include "behaviortree_cpp/blackboard.h"

namespace BT {

using EnumsTable = std::unordered_map<std::string, int>;
using EnumsTablePtr = std::shared_ptr<EnumsTable>;

namespace Ast {
/// What a script reads and writes: the blackboard and the registered enums.
struct Environment {
  BT::Blackboard::Ptr vars;
  EnumsTablePtr enums;
};
}  // namespace Ast

/// A parsed script; running it returns the value of its last statement.
using ScriptFunction = std::function<Any(Ast::Environment& env)>;

/// Parses a script. The error names what is wrong and where.
[[nodiscard]] Expected<ScriptFunction> ParseScript(const std::string& script);

[[nodiscard]] Expected<Any> ParseScriptAndExecute(Ast::Environment& env, const std::string& script);

[[nodiscard]] Result ValidateScript(const std::string& script);

}  // namespace BT
