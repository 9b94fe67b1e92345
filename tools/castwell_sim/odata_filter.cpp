/*
 * Turns $filter text into a tree of FilterNode objects and evaluates that tree against one JSON
 * entity at a time. FilterExpression::parse runs the Lexer, which types every literal, and passes
 * the token list to a recursive-descent Parser; the resulting tree is owned by the
 * FilterExpression. check and matches each build a short-lived Evaluator over an entity and its
 * schema and walk the same tree. check uses the schema's prototype, so path and type errors
 * surface before any real entity is tested. Every problem is thrown as a 400 ODataError.
 */
#include "odata_filter.hpp"

#include <vector>

#include "odata_error.hpp"
#include "text_util.hpp"

namespace castwell_sim {

enum class NodeKind { literal, path, not_op, and_op, or_op, compare, call };
enum class CompareOp { eq, ne, lt, le, gt, ge };

// One node type serves every kind. A literal node uses literal, a path node uses path, a compare
// node uses op and a call node uses function. Operators and calls keep their operands in args in
// source order, left operand first.
struct FilterNode {
  NodeKind kind;
  Value literal;
  std::vector<std::string> path;
  CompareOp op = CompareOp::eq;
  std::string function;
  std::vector<std::unique_ptr<FilterNode>> args;
};

namespace {

using NodePtr = std::unique_ptr<FilterNode>;
// Parser::enter checks this limit. Each parenthesis or function-call level costs six steps (or,
// and, not, equality, relational, primary), so a literal inside ten nested pairs reaches depth 65
// and fails while nine pairs pass. Each extra leading 'not' costs one step.
constexpr int max_depth = 64;

enum class Tok { end, lparen, rparen, comma, slash, ident, literal };

// pos is the byte offset where the token starts and is used only in error messages. value is
// filled for literals; text is filled for punctuation and identifiers.
struct Token {
  Tok kind = Tok::end;
  std::string text;
  Value value;
  std::size_t pos = 0;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_ident_char(char c) { return is_ident_start(c) || is_digit(c); }

// Every lexing and parsing error goes through here, so each message carries a byte offset, e.g.
// "Invalid $filter: '-' without a number at position 7".
[[noreturn]] void fail(const std::string& what, std::size_t pos) {
  throw ODataError::bad_request("Invalid $filter: " + what + " at position " + std::to_string(pos));
}

// Splits the filter text into tokens; literals are typed here so that the parser never looks at text.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  // The list always ends with one Tok::end token placed at the text length, so the parser can peek
  // past the last real token without a bounds check. Only spaces and tabs are skipped. The order
  // of the literal tests matters: GUIDs and dates are tried before read_number, or '2024-01-02'
  // would lex as the numbers 2024, -1 and -2.
  std::vector<Token> run() {
    std::vector<Token> tokens;
    for (;;) {
      while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
      Token token;
      token.pos = pos_;
      if (pos_ == text_.size()) {
        tokens.push_back(token);
        return tokens;
      }
      const char c = text_[pos_];
      if (c == '(' || c == ')' || c == ',' || c == '/') {
        token.kind = c == '(' ? Tok::lparen : c == ')' ? Tok::rparen : c == ',' ? Tok::comma : Tok::slash;
        token.text = std::string(1, c);
        ++pos_;
      } else if (c == '\'') {
        token.kind = Tok::literal;
        token.value = read_string();
      } else if (auto guid = match_guid()) {
        token.kind = Tok::literal;
        token.value = GuidValue{*guid};
      } else if (auto date_time = match_date_time()) {
        token.kind = Tok::literal;
        token.value = *date_time;
      } else if (is_digit(c) || c == '-') {
        token.kind = Tok::literal;
        token.value = read_number();
      } else if (is_ident_start(c)) {
        const std::size_t start = pos_;
        while (pos_ < text_.size() && is_ident_char(text_[pos_])) ++pos_;
        token.text = std::string(text_.substr(start, pos_ - start));
        token.kind = Tok::ident;
        // Keywords are recognised only after the whole identifier has been read, so a property
        // such as nullable stays an identifier. Case is ignored, so TRUE and Null are literals
        // too.
        if (iequals(token.text, "true") || iequals(token.text, "false")) {
          token.kind = Tok::literal;
          token.value = iequals(token.text, "true");
        } else if (iequals(token.text, "null")) {
          token.kind = Tok::literal;
          token.value = std::monostate{};
        }
      } else {
        fail(std::string("unexpected character '") + c + "'", pos_);
      }
      tokens.push_back(std::move(token));
    }
  }

 private:
  // Starts on the opening quote. A doubled quote inside stands for one literal quote, so 'it''s'
  // yields it's. Running off the end reports the position of the opening quote.
  std::string read_string() {
    const std::size_t start = pos_;
    std::string out;
    ++pos_;
    for (;;) {
      if (pos_ >= text_.size()) fail("unterminated text literal", start);
      if (text_[pos_] == '\'') {
        if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '\'') {
          out.push_back('\'');
          pos_ += 2;
          continue;
        }
        ++pos_;
        return out;
      }
      out.push_back(text_[pos_++]);
    }
  }

  // True at the end of the text or at any character that cannot continue an identifier. A literal
  // glued to letters, such as 12ab, is therefore rejected rather than split.
  bool ends_token(std::size_t at) const { return at >= text_.size() || !is_ident_char(text_[at]); }

  // Takes exactly 36 characters when is_guid accepts them and no identifier character follows.
  // Otherwise it consumes nothing and lexing falls through to the next literal kind.
  std::optional<std::string> match_guid() {
    if (pos_ + 36 > text_.size() || !is_guid(text_.substr(pos_, 36)) || !ends_token(pos_ + 36))
      return std::nullopt;
    std::string guid(text_.substr(pos_, 36));
    pos_ += 36;
    return guid;
  }

  // YYYY-MM-DD, optionally with Thh:mm[:ss[.f]] and Z or an offset; the value must be a real instant.
  std::optional<DateTimeValue> match_date_time() {
    const std::size_t start = pos_;
    auto digits_at = [&](std::size_t at, std::size_t n) {
      for (std::size_t i = at; i < at + n; ++i)
        if (i >= text_.size() || !is_digit(text_[i])) return false;
      return true;
    };
    // Once four digits and a '-' are seen, lexing commits to a date-time. The run of date-time
    // characters is taken greedily, and if parse_instant rejects it the whole filter fails instead
    // of falling back to read_number.
    if (!digits_at(start, 4) || start + 4 >= text_.size() || text_[start + 4] != '-') return std::nullopt;
    std::size_t end = start;
    while (end < text_.size() &&
           (is_digit(text_[end]) || text_[end] == '-' || text_[end] == ':' || text_[end] == '.' ||
            text_[end] == 'T' || text_[end] == 't' || text_[end] == 'Z' || text_[end] == 'z' ||
            text_[end] == '+'))
      ++end;
    const std::string_view candidate = text_.substr(start, end - start);
    const auto instant = parse_instant(candidate);
    if (!instant) fail("bad date-time literal '" + std::string(candidate) + "'", start);
    pos_ = end;
    return DateTimeValue{*instant};
  }

  // Accepts an optional '-', digits, an optional fraction and an optional exponent. A fraction or
  // exponent makes the value a double; otherwise it is an int64. For example, 42 gives int64 42,
  // while -1.5 and 1e3 give doubles; '-' alone or '1.' fails. A value too large for stoll or stod
  // becomes a 400 through the out_of_range catch.
  Value read_number() {
    const std::size_t start = pos_;
    if (text_[pos_] == '-') ++pos_;
    const std::size_t int_start = pos_;
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    if (pos_ == int_start) fail("'-' without a number", start);
    bool integral = true;
    if (pos_ < text_.size() && text_[pos_] == '.') {
      integral = false;
      ++pos_;
      const std::size_t frac = pos_;
      while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
      if (pos_ == frac) fail("bad number", start);
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      integral = false;
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      const std::size_t exp = pos_;
      while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
      if (pos_ == exp) fail("bad number", start);
    }
    if (!ends_token(pos_)) fail("bad number", start);
    const std::string number(text_.substr(start, pos_ - start));
    try {
      if (integral) return static_cast<std::int64_t>(std::stoll(number));
      return std::stod(number);
    } catch (const std::out_of_range&) {
      fail("number out of range", start);
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// parse_primary uses this to refuse an operator word such as 'and' in operand position, instead of
// reading it as a property name.
bool is_keyword(const std::string& word) {
  static const char* const keywords[] = {"and", "or", "not", "eq", "ne", "lt", "le", "gt", "ge"};
  for (const char* k : keywords)
    if (iequals(word, k)) return true;
  return false;
}

// The operators are split by tier so equality and ordering get separate precedence levels. With
// relational true, only lt, le, gt and ge match.
std::optional<CompareOp> compare_op(const Token& token, bool relational) {
  if (token.kind != Tok::ident) return std::nullopt;
  if (!relational) {
    if (iequals(token.text, "eq")) return CompareOp::eq;
    if (iequals(token.text, "ne")) return CompareOp::ne;
    return std::nullopt;
  }
  if (iequals(token.text, "lt")) return CompareOp::lt;
  if (iequals(token.text, "le")) return CompareOp::le;
  if (iequals(token.text, "gt")) return CompareOp::gt;
  if (iequals(token.text, "ge")) return CompareOp::ge;
  return std::nullopt;
}

struct FunctionInfo {
  const char* name;
  std::size_t arity;
};
// Arity is checked after the whole argument list is read. Names match ignoring case, and the
// lower-case name stored in the node is what Evaluator::call compares against.
constexpr FunctionInfo functions[] = {{"contains", 2}, {"startswith", 2}, {"endswith", 2},
                                      {"tolower", 1},  {"toupper", 1},    {"length", 1}};

// Precedence, loosest first: or, and, not, eq/ne, lt/le/gt/ge. "not" takes a whole comparison, so
// "not a eq b" reads as not (a eq b).
class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  // The first check gives empty or all-blank text its own error. The last check refuses leftovers
  // after a complete expression, e.g. 'a eq 1 b'.
  NodePtr run() {
    if (peek().kind == Tok::end) fail("empty expression", 0);
    NodePtr root = parse_or(0);
    if (peek().kind != Tok::end) fail("unexpected '" + token_text(peek()) + "'", peek().pos);
    return root;
  }

 private:
  const Token& peek() const { return tokens_[index_]; }
  // Never moves past the final Tok::end, so reads at the end keep returning that token and peek
  // stays in range.
  const Token& next() { return tokens_[index_ < tokens_.size() - 1 ? index_++ : index_]; }
  bool peek_word(const char* word) const { return peek().kind == Tok::ident && iequals(peek().text, word); }

  static std::string token_text(const Token& t) {
    if (t.kind == Tok::end) return "end of text";
    if (t.kind == Tok::literal) return "literal";
    return t.text;
  }

  static NodePtr make(NodeKind kind) {
    auto node = std::make_unique<FilterNode>();
    node->kind = kind;
    return node;
  }

  static NodePtr binary(NodeKind kind, NodePtr left, NodePtr right) {
    auto node = make(kind);
    node->args.push_back(std::move(left));
    node->args.push_back(std::move(right));
    return node;
  }

  void enter(int depth) const {
    if (depth > max_depth) fail("expression nested too deeply", peek().pos);
  }

  NodePtr parse_or(int depth) {
    enter(depth);
    NodePtr left = parse_and(depth + 1);
    // Loops instead of recursing on the right, so 'a or b or c' builds ((a or b) or c), which is
    // left-associative.
    while (peek_word("or")) {
      next();
      left = binary(NodeKind::or_op, std::move(left), parse_and(depth + 1));
    }
    return left;
  }

  NodePtr parse_and(int depth) {
    enter(depth);
    NodePtr left = parse_not(depth + 1);
    while (peek_word("and")) {
      next();
      left = binary(NodeKind::and_op, std::move(left), parse_not(depth + 1));
    }
    return left;
  }

  // Recurses once for each leading 'not', so 'not not a' nests two not nodes. The operand is a
  // full equality comparison, not just a primary.
  NodePtr parse_not(int depth) {
    enter(depth);
    if (peek_word("not")) {
      next();
      auto node = make(NodeKind::not_op);
      node->args.push_back(parse_not(depth + 1));
      return node;
    }
    return parse_equality(depth + 1);
  }

  NodePtr parse_equality(int depth) {
    NodePtr left = parse_relational(depth + 1);
    // Equality binds looser than ordering, so 'a eq b lt c' parses as a eq (b lt c). op is set
    // after binary(), because binary leaves op at its default eq.
    while (auto op = compare_op(peek(), false)) {
      next();
      left = binary(NodeKind::compare, std::move(left), parse_relational(depth + 1));
      left->op = *op;
    }
    return left;
  }

  NodePtr parse_relational(int depth) {
    NodePtr left = parse_primary(depth + 1);
    while (auto op = compare_op(peek(), true)) {
      next();
      left = binary(NodeKind::compare, std::move(left), parse_primary(depth + 1));
      left->op = *op;
    }
    return left;
  }

  // An identifier followed by '(' is a function call. Any other identifier starts a path whose
  // '/'-separated segments must each be identifiers, so Owner/Name becomes the path {Owner, Name}.
  NodePtr parse_primary(int depth) {
    enter(depth);
    const Token& token = next();
    switch (token.kind) {
      case Tok::lparen: {
        NodePtr inner = parse_or(depth + 1);
        expect(Tok::rparen, "')'");
        return inner;
      }
      case Tok::literal: {
        auto node = make(NodeKind::literal);
        node->literal = token.value;
        return node;
      }
      case Tok::ident: {
        if (is_keyword(token.text)) fail("unexpected '" + token.text + "'", token.pos);
        if (peek().kind == Tok::lparen) return parse_call(token, depth);
        auto node = make(NodeKind::path);
        node->path.push_back(token.text);
        while (peek().kind == Tok::slash) {
          next();
          const Token& segment = next();
          if (segment.kind != Tok::ident) fail("property name expected after '/'", segment.pos);
          node->path.push_back(segment.text);
        }
        return node;
      }
      // Reached for ')', ',', '/' or end of text in operand position.
      default: fail("unexpected " + token_text(token), token.pos);
    }
  }

  // An empty list '()' yields zero arguments, which then fails the arity check. Arguments are full
  // expressions, so contains(tolower(Name),'x') nests a call.
  NodePtr parse_call(const Token& name, int depth) {
    const FunctionInfo* info = nullptr;
    for (const auto& f : functions)
      if (iequals(name.text, f.name)) info = &f;
    if (!info) fail("unknown function '" + name.text + "'", name.pos);
    next();  // '('
    auto node = make(NodeKind::call);
    node->function = info->name;
    if (peek().kind != Tok::rparen) {
      node->args.push_back(parse_or(depth + 1));
      while (peek().kind == Tok::comma) {
        next();
        node->args.push_back(parse_or(depth + 1));
      }
    }
    expect(Tok::rparen, "')'");
    if (node->args.size() != info->arity)
      fail(std::string(info->name) + " takes " + std::to_string(info->arity) + " argument(s)", name.pos);
    return node;
  }

  void expect(Tok kind, const char* what) {
    const Token& token = next();
    if (token.kind != kind) fail(std::string(what) + " expected, found " + token_text(token), token.pos);
  }

  std::vector<Token> tokens_;
  std::size_t index_ = 0;
};

// Evaluates with OData's null rules: comparisons with null are false except eq/ne null, logic is
// three-valued. Both sides of and/or are always evaluated so that a check against the prototype
// sees every operand.
class Evaluator {
 public:
  // Holds references to the entity and schema, so it must not outlive them. FilterExpression
  // creates it and uses it within a single call.
  Evaluator(const boost::json::object& entity, const EntitySchema& schema)
      : entity_(entity), schema_(schema) {}

  // Returns null (monostate) when a logical result or comparison is unknown. For 'and', a false
  // side wins over null: null and false is false, while null and true is null. 'or' mirrors this,
  // with true winning.
  Value eval(const FilterNode& node) const {
    switch (node.kind) {
      case NodeKind::literal: return node.literal;
      case NodeKind::path: return resolve_path(entity_, node.path, schema_);
      case NodeKind::not_op: {
        const auto v = logical(eval(*node.args[0]), "not");
        return v ? Value{!*v} : Value{};
      }
      case NodeKind::and_op: {
        const auto l = logical(eval(*node.args[0]), "and");
        const auto r = logical(eval(*node.args[1]), "and");
        if ((l && !*l) || (r && !*r)) return false;
        if (!l || !r) return std::monostate{};
        return true;
      }
      case NodeKind::or_op: {
        const auto l = logical(eval(*node.args[0]), "or");
        const auto r = logical(eval(*node.args[1]), "or");
        if ((l && *l) || (r && *r)) return true;
        if (!l || !r) return std::monostate{};
        return false;
      }
      case NodeKind::compare: return compare(node.op, eval(*node.args[0]), eval(*node.args[1]));
      case NodeKind::call: return call(node);
    }
    return std::monostate{};
  }

 private:
  // Maps null to nullopt and a bool to itself. Any other type, such as a number used with 'and',
  // is a 400.
  static std::optional<bool> logical(const Value& v, const char* op) {
    if (is_null(v)) return std::nullopt;
    if (auto b = std::get_if<bool>(&v)) return *b;
    throw ODataError::bad_request(std::string("'") + op + "' needs boolean operands, not " + describe(v));
  }

  // Null handling comes first. With one side null, eq gives false, ne gives true and the ordering
  // operators give false. With both sides null, eq, le and ge give true while ne, lt and gt give
  // false. Objects and collections are refused next; for the remaining values the sign from
  // compare_values picks the result.
  static Value compare(CompareOp op, const Value& a, const Value& b) {
    if (is_null(a) || is_null(b)) {
      const bool both = is_null(a) && is_null(b);
      switch (op) {
        case CompareOp::eq: return both;
        case CompareOp::ne: return !both;
        case CompareOp::le:
        case CompareOp::ge: return both;
        default: return false;
      }
    }
    if (std::holds_alternative<StructuredValue>(a) || std::holds_alternative<StructuredValue>(b))
      throw ODataError::bad_request("an object or collection can only be compared with null");
    const int c = compare_values(a, b);
    switch (op) {
      case CompareOp::eq: return c == 0;
      case CompareOp::ne: return c != 0;
      case CompareOp::lt: return c < 0;
      case CompareOp::le: return c <= 0;
      case CompareOp::gt: return c > 0;
      case CompareOp::ge: return c >= 0;
    }
    return false;
  }

  // Returns nullptr for null so that call can produce a null result. A non-text argument is a 400.
  static const std::string* text_arg(const Value& v, const std::string& function) {
    if (is_null(v)) return nullptr;
    if (auto s = std::get_if<std::string>(&v)) return s;
    throw ODataError::bad_request(function + " needs text arguments, not " + describe(v));
  }

  // All arguments are evaluated and type-checked before the null short-circuit, so a number passed
  // to a text function is refused even when another argument is null. The three search functions
  // lower-case both sides, so contains('Alpha','LP') is true. toupper changes only ASCII a to z,
  // and length counts the string's bytes. endswith is the final fallback, since parse_call admits
  // only the six listed names.
  Value call(const FilterNode& node) const {
    std::vector<Value> args;
    for (const auto& arg : node.args) args.push_back(eval(*arg));
    std::vector<const std::string*> texts;
    for (const auto& arg : args) texts.push_back(text_arg(arg, node.function));
    for (const auto* t : texts)
      if (!t) return std::monostate{};
    const std::string& f = node.function;
    if (f == "tolower") return to_lower(*texts[0]);
    if (f == "toupper") {
      std::string out = *texts[0];
      for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      return out;
    }
    if (f == "length") return static_cast<std::int64_t>(texts[0]->size());
    const std::string hay = to_lower(*texts[0]);
    const std::string needle = to_lower(*texts[1]);
    if (f == "contains") return hay.find(needle) != std::string::npos;
    if (f == "startswith") return hay.starts_with(needle);
    return hay.ends_with(needle);
  }

  const boost::json::object& entity_;
  const EntitySchema& schema_;
};

}  // namespace

// The special members are defined in this file, where FilterNode is a complete type, because
// unique_ptr needs the full type to destroy the tree.
FilterExpression::FilterExpression(std::unique_ptr<FilterNode> root) : root_(std::move(root)) {}
FilterExpression::FilterExpression(FilterExpression&&) noexcept = default;
FilterExpression& FilterExpression::operator=(FilterExpression&&) noexcept = default;
FilterExpression::~FilterExpression() = default;

// Lexes the whole text first, then parses. Either stage may throw before any FilterExpression
// exists.
FilterExpression FilterExpression::parse(std::string_view text) {
  return FilterExpression(Parser(Lexer(text).run()).run());
}

// A null result passes, since null is a valid outcome of a boolean expression under three-valued
// logic. Any other non-boolean result is refused.
void FilterExpression::check(const EntitySchema& schema) const {
  const Value result = Evaluator(schema.prototype, schema).eval(*root_);
  if (!is_null(result) && !std::holds_alternative<bool>(result))
    throw ODataError::bad_request("$filter must be a boolean expression, not " + describe(result));
}

// Null counts as no match. The throw covers results that check never saw, because check ran
// against the prototype rather than this entity.
bool FilterExpression::matches(const boost::json::object& entity, const EntitySchema& schema) const {
  const Value result = Evaluator(entity, schema).eval(*root_);
  if (auto b = std::get_if<bool>(&result)) return *b;
  if (is_null(result)) return false;
  throw ODataError::bad_request("$filter must be a boolean expression, not " + describe(result));
}

}  // namespace castwell_sim
