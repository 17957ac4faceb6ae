// Parser and interpreter of the scripting language.
#include "behaviortree_cpp/scripting/script_parser.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <memory>
#include <optional>
#include <vector>

namespace BT {

namespace {

//------------------------------------------------------------------------
// Tokens

enum class Tok {
  End,
  Number,
  String,
  Identifier,
  True,
  False,
  Op,  // operators and punctuation, text in `text`
};

// `text` is the source spelling, except for a string, where the quotes are removed. `number` is
// set only for Tok::Number. `pos` is the zero-based offset that error messages report.
struct Token {
  Tok kind = Tok::End;
  std::string text;
  size_t pos = 0;
  Any number;
};

// Raised for errors in the text of a script and turned into an error value by ParseScript().
// Failures while a script runs are RuntimeError instead.
class ParseError : public std::exception {
 public:
  ParseError(std::string msg, size_t pos) : msg_(std::move(msg)), pos_(pos) {}
  const char* what() const noexcept override { return msg_.c_str(); }
  size_t pos() const { return pos_; }

 private:
  std::string msg_;
  size_t pos_;
};

// Each branch of the loop consumes one token and moves i behind it. The list ends with an End
// token, which the parser relies on to look ahead without bounds checks. "x:=1" gives Identifier,
// Op, Number, End.
std::vector<Token> Tokenize(const std::string& src) {
  // The first match wins, so two-character operators must stand before their one-character
  // beginnings. With "=" ahead of "==", "a==b" would become two "=" tokens.
  static const char* const kOperators[] = {
      ":=", "+=", "-=", "*=", "/=", "==", "!=", "<=", ">=", "&&", "||", "..", "=", "<", ">",
      "!",  "&",  "|",  "^",  "~",  "+",  "-",  "*",  "/",  "?",  ":",  "(",  ")", ";"};
  std::vector<Token> tokens;
  size_t i = 0;
  while (i < src.size()) {
    const char c = src[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      i++;
      continue;
    }
    Token tok;
    tok.pos = i;

    if (std::isdigit(static_cast<unsigned char>(c)) ||
        (c == '.' && i + 1 < src.size() && std::isdigit(static_cast<unsigned char>(src[i + 1])))) {
      // number: integer, hexadecimal or real
      size_t j = i;
      if (c == '0' && j + 1 < src.size() && (src[j + 1] == 'x' || src[j + 1] == 'X')) {
        j += 2;
        const size_t digits_start = j;
        while (j < src.size() && std::isxdigit(static_cast<unsigned char>(src[j]))) {
          j++;
        }
        int64_t value = 0;
        // from_chars does not accept the "0x" prefix, so it starts behind it: "0x1F" is 31. A bare
        // "0x" and a value beyond int64_t are both errors.
        auto res = std::from_chars(src.data() + digits_start, src.data() + j, value, 16);
        if (j == digits_start || res.ec != std::errc()) {
          throw ParseError("invalid hexadecimal number", i);
        }
        tok.number = Any(value);
      } else {
        bool is_real = false;
        while (j < src.size() && std::isdigit(static_cast<unsigned char>(src[j]))) {
          j++;
        }
        // a '.' followed by a digit belongs to the number; ".." is the concatenation
        if (j < src.size() && src[j] == '.' && !(j + 1 < src.size() && src[j + 1] == '.')) {
          // "1..2" never gets here and splits into 1, ".." and 2, while "1." and "1.x" are
          // refused.
          if (!(j + 1 < src.size() && std::isdigit(static_cast<unsigned char>(src[j + 1])))) {
            throw ParseError("invalid number: digits must follow the '.'", i);
          }
          is_real = true;
          j++;
          while (j < src.size() && std::isdigit(static_cast<unsigned char>(src[j]))) {
            j++;
          }
        }
        // An exponent counts only when a digit follows: "2e3" and "2e-3" are reals. For "2e" or
        // "2e+", j stays on the 'e' and the check below refuses the number.
        if (j < src.size() && (src[j] == 'e' || src[j] == 'E')) {
          size_t k = j + 1;
          if (k < src.size() && (src[k] == '+' || src[k] == '-')) {
            k++;
          }
          if (k < src.size() && std::isdigit(static_cast<unsigned char>(src[k]))) {
            is_real = true;
            j = k;
            while (j < src.size() && std::isdigit(static_cast<unsigned char>(src[j]))) {
              j++;
            }
          }
        }
        // Without this, "3x" would split into a number and a name.
        if (j < src.size() && (std::isalpha(static_cast<unsigned char>(src[j])) || src[j] == '_')) {
          throw ParseError("invalid number", i);
        }
        if (is_real) {
          double value = 0;
          // from_chars ignores the locale, so the decimal separator is '.' whatever locale the
          // program has set.
          auto res = std::from_chars(src.data() + i, src.data() + j, value);
          if (res.ec != std::errc()) {
            throw ParseError("invalid number", i);
          }
          tok.number = Any(value);
        } else {
          int64_t value = 0;
          // 9223372036854775807 is the largest integer accepted; one more is an error rather than
          // a silent change to a real.
          auto res = std::from_chars(src.data() + i, src.data() + j, value);
          if (res.ec != std::errc()) {
            throw ParseError("integer out of range", i);
          }
          tok.number = Any(value);
        }
      }
      tok.kind = Tok::Number;
      tok.text = src.substr(i, j - i);
      tokens.push_back(tok);
      i = j;
      continue;
    }

    // texts are single-quoted only: a double quote is no token of the language
    if (c == '"') {
      throw ParseError("Invalid token", i);
    }
    if (c == '\'') {
      // There are no escapes: the text runs to the next single quote and so can't contain one. An
      // empty pair of quotes gives an empty text.
      const size_t end = src.find(c, i + 1);
      if (end == std::string::npos) {
        throw ParseError("unterminated string", i);
      }
      tok.kind = Tok::String;
      tok.text = src.substr(i + 1, end - i - 1);
      tokens.push_back(tok);
      i = end + 1;
      continue;
    }

    // '@' can only open a name and stays part of it, so "@x" is looked up with the sign.
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '@') {
      size_t j = i + 1;
      while (j < src.size() &&
             (std::isalnum(static_cast<unsigned char>(src[j])) || src[j] == '_')) {
        j++;
      }
      tok.text = src.substr(i, j - i);
      if (tok.text == "@") {
        throw ParseError("'@' must be followed by a name", i);
      }
      tok.kind = tok.text == "true"    ? Tok::True
                 : tok.text == "false" ? Tok::False
                                       : Tok::Identifier;
      tokens.push_back(tok);
      i = j;
      continue;
    }

    bool matched = false;
    for (const char* op : kOperators) {
      const size_t len = std::char_traits<char>::length(op);
      // compare() stops at the end of the source, so a two-character operator can't match a lone
      // last character.
      if (src.compare(i, len, op) == 0) {
        tok.kind = Tok::Op;
        tok.text = op;
        tokens.push_back(tok);
        i += len;
        matched = true;
        break;
      }
    }
    if (!matched) {
      throw ParseError(StrCat("unexpected character '", std::string(1, c), "'"), i);
    }
  }
  Token end;
  end.kind = Tok::End;
  end.pos = src.size();
  tokens.push_back(end);
  return tokens;
}

//------------------------------------------------------------------------
// Values

std::string TypeName(const Any& v) {
  if (v.empty()) {
    return "empty";
  }
  if (v.isString()) {
    return "string";
  }
  if (v.isNumber()) {
    return v.type() == typeid(bool) ? "bool" : "number";
  }
  return demangle(v.type());
}

// Number of a value, for arithmetic and comparisons: computed as a double, so that an integer
// beyond 2^53 - 1 is an error ("Loss of precision").
double NumberOf(const Any& v) {
  return v.cast<double>();
}

// A text compared with a number: "true"/"false", the name of an enum or the number the text
// starts with.
double TextAsNumber(const std::string& text, const Ast::Environment& env) {
  // Tested first, so an enum named "true" or "false" has no effect here. `enums` may be null,
  // which skips that lookup.
  if (text == "true") {
    return 1.0;
  }
  if (text == "false") {
    return 0.0;
  }
  if (env.enums) {
    auto it = env.enums->find(text);
    if (it != env.enums->end()) {
      return double(it->second);
    }
  }
  auto number = details::LeadingNumber<double>(text);
  if (!number) {
    throw RuntimeError("Can't convert the string [", text, "] to a number");
  }
  return number.value();
}

// An operand of & | ^ as an integer: a whole number within the range of int64_t.
std::optional<int64_t> IntegerOperand(const Any& v) {
  try {
    return v.cast<int64_t>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The condition of the ternary operator: a number is true when it is not zero; otherwise 0 and 1,
// or the texts of a bool.
bool ToBool(const Any& v) {
  // Numbers do not go through cast<bool>(), so a negative one is accepted here: "-2 ? 'a' : 'b'"
  // gives 'a', whereas "-2 && 1" is refused by LogicOperand().
  if (v.isNumber()) {
    return NumberOf(v) != 0.0;
  }
  auto res = v.tryCast<bool>();
  if (!res) {
    throw RuntimeError("Can't convert a ", TypeName(v), " to bool: ", res.error());
  }
  return res.value();
}

//------------------------------------------------------------------------
// Expressions

struct Expr {
  // Node of the parsed script. evaluate() is const and leaves its effects in `env` only, so one
  // parsed script can run many times and against different environments.
  virtual ~Expr() = default;
  virtual Any evaluate(Ast::Environment& env) const = 0;
};
using ExprPtr = std::shared_ptr<Expr>;

struct ExprLiteral : Expr {
  Any value;
  explicit ExprLiteral(Any v) : value(std::move(v)) {}
  Any evaluate(Ast::Environment&) const override { return value; }
};

struct ExprName : Expr {
  std::string name;
  explicit ExprName(std::string n) : name(std::move(n)) {}
  Any evaluate(Ast::Environment& env) const override {
    // enums first: an assignment to the name of an enum writes an entry of that name, which
    // this name then does not read
    if (env.enums) {
      auto it = env.enums->find(name);
      if (it != env.enums->end()) {
        return Any(double(it->second));
      }
    }
    if (!env.vars) {
      throw RuntimeError("Variable not found: ", name);
    }
    // The entry stays locked while any_ref lives, which covers the copy made by the return. The
    // lock ends with this function and is not held while the rest of the expression is computed.
    auto any_ref = env.vars->getAnyLocked(name);
    if (!any_ref) {
      throw RuntimeError("Variable not found: ", name);
    }
    if (any_ref.get()->empty()) {
      throw RuntimeError("Variable [", name, "] exists but it is empty");
    }
    return *any_ref.get();
  }
};

// Numbers are computed as double, and every operator gives a double: "1 + 2" is 3.0, "1 / 0" is
// infinity, "6 | 1" is 7.0, "true && 1" is 1.0.
struct ExprUnary : Expr {
  std::string op;
  ExprPtr rhs;
  ExprUnary(std::string o, ExprPtr r) : op(std::move(o)), rhs(std::move(r)) {}
  Any evaluate(Ast::Environment& env) const override {
    const Any v = rhs->evaluate(env);
    if (v.isString()) {
      throw RuntimeError("Operator ", op, " is not allowed on a string");
    }
    if (!v.isNumber()) {
      throw RuntimeError("Operator ", op, " is not allowed on a ", TypeName(v));
    }
    const double d = NumberOf(v);
    // Any number other than zero counts as true, negative ones too: !0 is 1.0 and !-3 is 0.0.
    if (op == "!") {
      return Any(double(!static_cast<bool>(d)));
    }
    if (op == "~") {
      // as in the library, the whole part of the number: ~1.5 is ~1; a number beyond the range
      // of int64_t (or not a number) has none
      if (!(d >= -0x1p63 && d < 0x1p63)) {
        // The range test is negated because comparisons with NaN are false; this way NaN is
        // refused as well.
        throw RuntimeError("Number out of range for bitwise operation");
      }
      // The cast drops the fraction, so ~1.5 gives -2.0.
      return Any(double(~static_cast<int64_t>(d)));
    }
    // Only "-" is left: parseUnary() creates this node for "!", "-" and "~" alone.
    return Any(-d);
  }
};

// Used by ExprBinary and by the compound assignments, which pass the operator without its "=". A
// combination that no branch handles reaches the throw at the end: "'a' + 1" fails, while "'a' ..
// 1" joins the two.
Any Arithmetic(const std::string& op, const Any& lhs, const Any& rhs) {
  if (lhs.isNumber() && rhs.isNumber()) {
    if (op == "&" || op == "|" || op == "^") {
      auto li = IntegerOperand(lhs);
      auto ri = IntegerOperand(rhs);
      if (!li || !ri) {
        throw RuntimeError(
            "Binary operators are not allowed if one of the operands is not an "
            "integer");
      }
      if (op == "&") {
        // 6 & 3 is 2.0: the bits are combined as integers and the result goes back to double.
        return Any(double(*li & *ri));
      }
      if (op == "|") {
        return Any(double(*li | *ri));
      }
      return Any(double(*li ^ *ri));
    }
    // Converted before the test for "..", so an integer that a double can't hold exactly is an
    // error for that operator too.
    const double ld = NumberOf(lhs);
    const double rd = NumberOf(rhs);
    if (op == "..") {
      // two numbers do not make a text: no value, and no error, as in the library
      return {};
    }
    if (op == "+") {
      return Any(ld + rd);
    }
    if (op == "-") {
      return Any(ld - rd);
    }
    if (op == "*") {
      return Any(ld * rd);
    }
    if (op == "/") {
      return Any(ld / rd);
    }
  }
  if (op == "+" && lhs.isString() && rhs.isString()) {
    return Any(*lhs.castPtr<std::string>() + *rhs.castPtr<std::string>());
  }
  // texts join texts and numbers
  if (op == ".." && (lhs.isString() || rhs.isString()) && (lhs.isString() || lhs.isNumber()) &&
      (rhs.isString() || rhs.isNumber())) {
    return Any(lhs.cast<std::string>() + rhs.cast<std::string>());
  }
  throw RuntimeError("Operator ", op, " is not allowed between a ", TypeName(lhs), " and a ",
                     TypeName(rhs));
}

// An operand of && and ||, as the library reads it: a positive floating point number is true,
// an integer must be 0 or 1, and a negative number is refused.
bool LogicOperand(const Any& v, const std::string& op) {
  if (!v.isNumber()) {
    throw RuntimeError("Operator ", op, " is not allowed on a ", TypeName(v));
  }
  try {
    return v.cast<bool>();
  } catch (const std::exception&) {
    throw RuntimeError(
        "Logic operators are not allowed if one of the operands is not castable to bool");
  }
}

struct ExprBinary : Expr {
  std::string op;
  ExprPtr lhs;
  ExprPtr rhs;
  ExprBinary(std::string o, ExprPtr l, ExprPtr r)
      : op(std::move(o)), lhs(std::move(l)), rhs(std::move(r)) {}
  Any evaluate(Ast::Environment& env) const override {
    // both sides are evaluated, also for && and ||
    const Any lhs_value = lhs->evaluate(env);
    // With no short circuit, "false && (x := 1)" still writes x, and an unknown variable on the
    // right is an error whatever the left side gives.
    const Any rhs_value = rhs->evaluate(env);
    if (op == "&&" || op == "||") {
      const bool l = LogicOperand(lhs_value, op);
      const bool r = LogicOperand(rhs_value, op);
      return Any(double(op == "&&" ? (l && r) : (l || r)));
    }
    return Arithmetic(op, lhs_value, rhs_value);
  }
};

// The overloads let CompareValues() serve numbers and texts alike. As only equality has a
// tolerance, two numbers that differ very slightly can be both == and <.
bool Same(double l, double r) {
  return details::NumbersEqual(l, r);
}
bool Same(const std::string& l, const std::string& r) {
  return l == r;
}

// == and != take two numbers as equal within the float epsilon; the order is exact
template <typename V>
bool CompareValues(const std::string& op, const V& l, const V& r) {
  if (op == "==") {
    return Same(l, r);
  }
  if (op == "!=") {
    return !Same(l, r);
  }
  if (op == "<") {
    return l < r;
  }
  if (op == ">") {
    return l > r;
  }
  if (op == "<=") {
    return l <= r;
  }
  // Only ">=" is left, since the parser builds comparisons from the six operators of one
  // precedence level.
  return l >= r;
}

// Two texts are compared as texts even if they look like numbers: '10' < '9' is true. With a
// number on one side the text is converted, so '10' < 9 is false.
bool Compare(const std::string& op, const Any& lhs, const Any& rhs, const Ast::Environment& env) {
  if (lhs.isNumber() && rhs.isNumber()) {
    return CompareValues(op, NumberOf(lhs), NumberOf(rhs));
  }
  if (lhs.isString() && rhs.isString()) {
    return CompareValues(op, *lhs.castPtr<std::string>(), *rhs.castPtr<std::string>());
  }
  if (lhs.isString() && rhs.isNumber()) {
    return CompareValues(op, TextAsNumber(*lhs.castPtr<std::string>(), env), NumberOf(rhs));
  }
  if (lhs.isNumber() && rhs.isString()) {
    return CompareValues(op, NumberOf(lhs), TextAsNumber(*rhs.castPtr<std::string>(), env));
  }
  throw RuntimeError("Can't mix different types in Comparison. Left operand [",
                     demangle(lhs.type()), "] right operand [", demangle(rhs.type()), "]");
}

// a < b <= c is (a < b) && (b <= c); the result is 1.0 or 0.0
struct ExprComparison : Expr {
  // ops[i] stands between operands[i] and operands[i + 1], so there is always one more operand
  // than operators.
  std::vector<std::string> ops;
  std::vector<ExprPtr> operands;
  Any evaluate(Ast::Environment& env) const override {
    Any lhs = operands[0]->evaluate(env);
    for (size_t i = 0; i < ops.size(); i++) {
      Any rhs = operands[i + 1]->evaluate(env);
      if (!Compare(ops[i], lhs, rhs, env)) {
        // Stops at the first pair that fails, so later operands are not evaluated, unlike with &&
        // and ||.
        return Any(0.0);
      }
      // The right value becomes the next left one, so a middle operand is evaluated once: 1 < 3 <
      // 2 tests 1 < 3, then 3 < 2, and gives 0.0.
      lhs = std::move(rhs);
    }
    return Any(1.0);
  }
};

struct ExprIf : Expr {
  ExprPtr condition;
  ExprPtr then_branch;
  ExprPtr else_branch;
  Any evaluate(Ast::Environment& env) const override {
    // Only the chosen branch is evaluated; an assignment in the other one does not happen.
    return ToBool(condition->evaluate(env)) ? then_branch->evaluate(env)
                                            : else_branch->evaluate(env);
  }
};

// Writes the value of an assignment into an entry. The first value of an untyped entry is taken
// as it is; a text going into an entry that does not hold a text is parsed by the entry's type
// (or read as a number, for an untyped entry holding a number); anything else goes through
// Any::copyInto, so the entry keeps its stored type and the kind of number it holds.
void AssignEntry(const std::string& key, Blackboard::Entry& entry, const Any& value,
                 const Ast::Environment& env) {
  // The caller must hold the entry's mutex, as the value is read and replaced here without
  // locking.
  Any& dst = entry.value;
  auto fail = [&](const std::string& why) {
    return RuntimeError("Error assigning a value to entry [", key, "] with type [",
                        demangle(dst.type()), "]. ", why);
  };
  // An empty entry with a declared type goes on to the steps below, so even its first value has to
  // fit that type.
  if (dst.empty() && !entry.info.isStronglyTyped()) {
    dst = value;
    return;
  }
  if (value.isString() && !dst.isString()) {
    const std::string& text = *value.castPtr<std::string>();
    // The converter goes first because it belongs to the entry's type. The fallback for untyped
    // entries stores a double, whatever kind of number was there before.
    if (const auto& converter = entry.info.converter()) {
      dst = converter(text);
    } else if (dst.isNumber()) {
      dst = Any(TextAsNumber(text, env));
    } else {
      throw fail(StrCat("The right operand is a string, can't convert to ", demangle(dst.type())));
    }
    return;
  }
  try {
    value.copyInto(dst);
  } catch (const std::exception& ex) {
    throw fail(StrCat("The right operand has type [", demangle(value.type()),
                      "] and can't be converted to [", demangle(dst.type()), "]: ", ex.what()));
  }
}

struct ExprAssignment : Expr {
  std::string key;
  std::string op;
  ExprPtr rhs;
  Any evaluate(Ast::Environment& env) const override {
    if (!env.vars) {
      throw RuntimeError("No blackboard to assign [", key, "]");
    }
    auto entry = env.vars->getEntry(key);
    if (!entry) {
      // Only ":=" may create an entry; with the other operators, a misspelled name is an error
      // instead of a new variable.
      if (op != ":=") {
        throw RuntimeError("The blackboard entry [", key,
                           "] doesn't exist, yet. If you want to create a new one, use the "
                           "operator [:=] instead of [",
                           op, "]");
      }
      // The entry is created before the right side is evaluated. For a new x, "x := x" therefore
      // finds x and fails because it is empty, and the entry remains even if the right side
      // throws.
      env.vars->createEntry(key, TypeInfo());
      entry = env.vars->getEntry(key);
      if (!entry) {
        throw RuntimeError("The blackboard entry [", key, "] could not be created");
      }
    }
    // Must come before the lock: in "x = x + 1" the right side locks the same entry to read it,
    // and a std::mutex can't be locked twice by one thread.
    const Any value = rhs->evaluate(env);
    if (value.empty()) {
      throw RuntimeError("The right side of [", op, "] has no value");
    }

    // Held until the return, so a compound assignment reads and writes the entry as one step. In
    // "x = x + 1" another thread's write can fall between the read and this lock.
    std::unique_lock<std::mutex> lock(entry->entry_mutex);
    if (op == ":=" || op == "=") {
      AssignEntry(key, *entry, value, env);
    } else {
      const Any& current = entry->value;
      if (current.empty()) {
        throw RuntimeError("The blackboard entry [", key, "] is empty: can't use [", op, "]");
      }
      Any result;
      if (value.isNumber()) {
        if (!current.isNumber()) {
          throw RuntimeError("The operator [", op, "] needs a number in [", key, "]");
        }
        // "+=" is cut to "+". The result is a double, and copyInto() below brings it back to the
        // stored type: an integer entry of 3 with "+= 1" computes 4.0 and holds the integer 4.
        result = Arithmetic(op.substr(0, 1), current, value);
      } else if (value.isString() && op == "+=") {
        result = Any(current.cast<std::string>() + *value.castPtr<std::string>());
      } else {
        throw RuntimeError("The operator [", op, "] is not allowed with a ", TypeName(value));
      }
      try {
        result.copyInto(entry->value);
      } catch (const std::exception& ex) {
        throw RuntimeError("Error assigning a value to entry [", key, "] with [", op,
                           "]: ", ex.what());
      }
    }
    // Failures above throw, so the sequence number and the time change only after a successful
    // write.
    entry->sequence_id++;
    entry->stamp = std::chrono::steady_clock::now().time_since_epoch();
    // Gives the value as stored, after conversion to the entry's type, and copies it before the
    // lock is released. This is what "a := b := 2" hands to a.
    return entry->value;
  }
};

// An assignment whose left side is no variable name.
struct ExprInvalidAssignment : Expr {
  std::string op;
  ExprPtr rhs;
  Any evaluate(Ast::Environment& /*env*/) const override {
    // The right side is not evaluated, so assignments inside it have no effect.
    throw RuntimeError("The left operand of [", op, "] is not a blackboard entry");
  }
};

//------------------------------------------------------------------------
// Parser (precedence climbing)

class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  std::vector<ExprPtr> parseScript() {
    std::vector<ExprPtr> statements;
    while (peek().kind != Tok::End) {
      // Empty statements are skipped: "a := 1;; b := 2;" holds two statements, and a script of
      // semicolons alone counts as empty.
      if (isOp(";")) {
        next();
        continue;
      }
      statements.push_back(parseExpression());
      // as the library's parser recovers: what follows a complete statement up to the next ';'
      // is dropped ("x := 1 2" is "x := 1")
      while (peek().kind != Tok::End && !isOp(";")) {
        next();
      }
    }
    if (statements.empty()) {
      throw ParseError("the script is empty", 0);
    }
    return statements;
  }

 private:
  // index_ stays within the list because the End token is never consumed: the loops stop at it and
  // parsePrimary() throws on it.
  const Token& peek() const { return tokens_[index_]; }
  const Token& next() { return tokens_[index_++]; }
  bool isOp(const char* op) const { return peek().kind == Tok::Op && peek().text == op; }

  ExprPtr parseExpression() { return parseAssignment(); }

  ExprPtr parseAssignment() {
    // The token behind an Identifier always exists, since the list ends with End.
    if (peek().kind == Tok::Identifier && tokens_[index_ + 1].kind == Tok::Op) {
      const std::string& op = tokens_[index_ + 1].text;
      if (op == ":=" || op == "=" || op == "+=" || op == "-=" || op == "*=" || op == "/=") {
        auto assignment = std::make_shared<ExprAssignment>();
        assignment->key = next().text;
        assignment->op = next().text;
        // Recursing on the right side groups assignments from the right: "a := b := 2" is a := (b
        // := 2).
        assignment->rhs = parseAssignment();
        return assignment;
      }
    }
    // Anything but a name directly followed by an assignment operator is parsed here. "(x) = 1"
    // therefore also becomes an ExprInvalidAssignment, despite the name in the parentheses.
    auto expr = parseTernary();
    if (peek().kind == Tok::Op &&
        (isOp(":=") || isOp("=") || isOp("+=") || isOp("-=") || isOp("*=") || isOp("/="))) {
      // as in the library, "3 = x" is a valid script; running it fails
      auto assignment = std::make_shared<ExprInvalidAssignment>();
      assignment->op = next().text;
      assignment->rhs = parseAssignment();
      return assignment;
    }
    return expr;
  }

  ExprPtr parseTernary() {
    auto condition = parseBinary(0);
    if (isOp("?")) {
      next();
      auto expr = std::make_shared<ExprIf>();
      expr->condition = condition;
      // Both branches are parsed at assignment level, so they may assign or hold another ternary:
      // "a ? b : c ? d : e" is a ? b : (c ? d : e).
      expr->then_branch = parseAssignment();
      if (!isOp(":")) {
        throw ParseError("expected ':' in the ternary operator", peek().pos);
      }
      next();
      expr->else_branch = parseAssignment();
      return expr;
    }
    return condition;
  }

  // binary operators from the lowest precedence to the highest
  static int precedence(const std::string& op) {
    if (op == "||") return 1;
    if (op == "&&") return 2;
    if (op == "|") return 3;
    if (op == "^") return 4;
    if (op == "&") return 5;
    // Binds tighter than the bit operators, as in C: "a & 1 == 1" is a & (1 == 1). Unlike in C,
    // equality and order share one level, so they can be chained together.
    if (op == "==" || op == "!=" || op == "<" || op == ">" || op == "<=" || op == ">=") return 6;
    if (op == "+" || op == "-" || op == "..") return 7;
    if (op == "*" || op == "/") return 8;
    // Makes parseBinary() stop at tokens such as ")", ";", "?", ":" and the assignment operators,
    // and leaves them to its callers.
    return -1;
  }

  // Reads one operand, then folds in operators of at least min_precedence. In "2 + 3 * 4" the
  // right side of "+" is parsed from level 8 and takes 3 * 4, giving 14. In "8 - 3 - 2" the second
  // "-" is below level 8, so the right side ends at 3 and the loop builds (8 - 3) - 2.
  ExprPtr parseBinary(int min_precedence) {
    auto lhs = parseUnary();
    while (peek().kind == Tok::Op) {
      const std::string op = peek().text;
      const int prec = precedence(op);
      if (prec < 0 || prec < min_precedence) {
        break;
      }
      next();
      if (prec == 6) {
        // chained comparisons
        auto cmp = std::make_shared<ExprComparison>();
        cmp->operands.push_back(lhs);
        cmp->ops.push_back(op);
        // Parsed one level higher, so a further comparison is left for the loop below and joins
        // the same chain. A parenthesized "(a < b) < c" instead compares the 1.0 or 0.0 of the
        // first test with c.
        cmp->operands.push_back(parseBinary(prec + 1));
        while (peek().kind == Tok::Op && precedence(peek().text) == 6) {
          cmp->ops.push_back(next().text);
          cmp->operands.push_back(parseBinary(prec + 1));
        }
        lhs = cmp;
      } else {
        auto rhs = parseBinary(prec + 1);
        lhs = std::make_shared<ExprBinary>(op, lhs, rhs);
      }
    }
    return lhs;
  }

  ExprPtr parseUnary() {
    if (isOp("!") || isOp("-") || isOp("~")) {
      const std::string op = next().text;
      // Recursion allows "!!x" and "-~x", and the sign binds tighter than binary operators. There
      // is no unary plus: "+1" fails in parsePrimary().
      return std::make_shared<ExprUnary>(op, parseUnary());
    }
    return parsePrimary();
  }

  ExprPtr parsePrimary() {
    // Refers into tokens_, which does not change while parsing, so it still names this token after
    // next() has moved on.
    const Token& tok = peek();
    switch (tok.kind) {
      case Tok::Number:
        next();
        // A literal keeps its own type: "x := 3" puts an integer into a new entry, whereas "x := 1
        // + 2" puts a double there.
        return std::make_shared<ExprLiteral>(tok.number);
      case Tok::String:
        next();
        return std::make_shared<ExprLiteral>(Any(tok.text));
      // true and false are the numbers 1.0 and 0.0
      case Tok::True:
        next();
        return std::make_shared<ExprLiteral>(Any(1.0));
      case Tok::False:
        next();
        return std::make_shared<ExprLiteral>(Any(0.0));
      case Tok::Identifier:
        next();
        return std::make_shared<ExprName>(tok.text);
      case Tok::Op:
        if (tok.text == "(") {
          next();
          // Parentheses start again at the assignment level, so "(x := 2) + 1" is valid and gives
          // 3.0.
          auto expr = parseExpression();
          if (!isOp(")")) {
            throw ParseError("expected ')'", peek().pos);
          }
          next();
          return expr;
        }
        throw ParseError(StrCat("unexpected '", tok.text, "'"), tok.pos);
      case Tok::End:
        throw ParseError("unexpected end of the script", tok.pos);
    }
    // Each case above returns or throws; this only closes the function for values outside the
    // enum.
    throw ParseError("unexpected token", tok.pos);
  }

  std::vector<Token> tokens_;
  size_t index_ = 0;
};

}  // namespace

// Parses once and returns a function that can be run repeatedly. A syntax error comes back as an
// error value, but errors during a run leave the returned function as exceptions.
Expected<ScriptFunction> ParseScript(const std::string& script) {
  try {
    Parser parser(Tokenize(script));
    // Shared ownership keeps the statements alive after this call and lets copies of the returned
    // function use the same ones.
    auto statements = std::make_shared<const std::vector<ExprPtr>>(parser.parseScript());
    return ScriptFunction([statements](Ast::Environment& env) -> Any {
      Any result;
      for (const auto& statement : *statements) {
        // The last statement gives the script's value: "x := 1; x + 1" yields 2.0. If a statement
        // throws, the later ones do not run and earlier assignments stay.
        result = statement->evaluate(env);
      }
      return result;
    });
  } catch (ParseError& err) {
    return nonstd::make_unexpected(StrCat("Error in the script \"", script, "\" at position ",
                                          std::to_string(err.pos()), ": ", err.what()));
  }
}

Expected<Any> ParseScriptAndExecute(Ast::Environment& env, const std::string& script) {
  auto executor = ParseScript(script);
  if (!executor) {
    return nonstd::make_unexpected(executor.error());
  }
  try {
    // Runtime exceptions are turned into an error value here, so the caller sees both kinds of
    // failure the same way.
    return executor.value()(env);
  } catch (std::exception& ex) {
    return nonstd::make_unexpected(ex.what());
  }
}

// Checks the syntax only, since nothing is evaluated: unknown variables and "3 = x" pass and fail
// when the script runs.
Result ValidateScript(const std::string& script) {
  auto executor = ParseScript(script);
  if (!executor) {
    return nonstd::make_unexpected(executor.error());
  }
  return {};
}

}  // namespace BT
