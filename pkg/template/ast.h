// The parsed form of a template (internal to the engine): a tree of nodes
// for text, output, statements and expressions, each with its source line.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/template/template.h"

namespace vorn::tmpl {

// "template: "NAME":LINE: <stage>: message"
std::string PositionedError(std::string_view name, int line, std::string_view stage,
                            std::string_view message);

// Errors inside the engine travel as this exception; Engine::Render turns
// it into an Error value (ToError). Its text is already the full error
// text; its location says the same in fields.
class TemplateError : public std::runtime_error {
 public:
  // A positioned error; field names the field that did not exist, if any.
  TemplateError(std::string_view name, int line, std::string_view stage, std::string_view message,
                ErrorKind kind = ErrorKind::InvalidArgument, std::string field = "")
      : std::runtime_error(PositionedError(name, line, stage, message)),
        location_{std::string(name), line, std::move(field)},
        kind_(kind) {}
  // An error whose text is complete already, at that location.
  TemplateError(const std::string& text, ErrorLocation location, ErrorKind kind)
      : std::runtime_error(text), location_(std::move(location)), kind_(kind) {}

  const ErrorLocation& location() const { return location_; }
  Error ToError() const { return Error(kind_, what()).WithDetail(location_); }

 private:
  ErrorLocation location_;
  ErrorKind kind_;
};

// Deepest nesting the parser accepts, for expressions (parentheses, not,
// filters, fields, operators: the height of the expression's tree) and for
// statements (if, for, block) alike. Rendering and freeing a tree recurse
// along it, so this bounds the stack they use.
inline constexpr int kMaxNesting = 200;

// The text of v's JSON form (EncodeJSON of Value::ToJSON), and whether two
// values have the same JSON form. Defined with the values (value.cpp), so
// that parsing and rendering do without the JSON library's header.
std::string JSONText(const Value& v);
bool SameJSON(const Value& a, const Value& b);

// ---- expressions

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

enum class ExprKind {
  Literal,    // value
  ListLit,    // args
  Name,       // name
  Attr,       // base.name
  Index,      // base[args[0]]
  Not,        // not base
  Neg,        // -base
  Binary,     // base op args[0]
  And,        // base and args[0]
  Or,         // base or args[0]
  Filter,     // base | name(args...)
  Test,       // base is [not] name
};

enum class BinOp { Eq, Ne, Lt, Gt, Le, Ge, In, NotIn, Add, Sub, Concat };

// The filters, named once by the parser so that rendering does not compare
// their names.
enum class FilterKind { Length, Json, Default, Safe, Raw, Upper, Lower, Join, Fixed, DateTime, UrlEncode };

// Names of variables as numbers, the same number for the same name in
// every template (so that a template sees the variables an including one
// set): a variable is found by comparing numbers. kLoopName is "loop".
uint32_t NameNumber(std::string_view name);
// How many names have a number (the numbers are below it).
uint32_t NameCount();
inline constexpr uint32_t kLoopName = 1;

struct Expr {
  ExprKind kind;
  int line = 0;
  int depth = 1;          // height of this expression's tree (at most kMaxNesting)
  Value value;            // Literal
  std::string name;       // Name, Attr, Filter, Test
  uint32_t number = 0;    // Name: NameNumber(name)
  BinOp op = BinOp::Eq;   // Binary
  FilterKind filter = FilterKind::Length;  // Filter
  // Attr on a record (and Name in record data): where the field was found last time. Records of one
  // kind have their fields in one order, so the next look mostly starts
  // right there (shared by the renders of all threads; only a hint).
  mutable std::atomic<uint32_t> field_hint{0};
  bool negated = false;   // Test
  bool defined_test = false;  // Test: "is defined" (else none/null)
  bool reads_only = false;  // Attr, Index with a literal key: its base only reads (see ReadsOnly)
  ExprPtr base;
  std::vector<ExprPtr> args;
};

// Whether e only reads a value that outlives its evaluation: a literal, a
// name, or a field or literal index of one of those.
inline bool ReadsOnly(const Expr& e) {
  return e.kind == ExprKind::Name || e.kind == ExprKind::Literal ||
         ((e.kind == ExprKind::Attr || e.kind == ExprKind::Index) && e.reads_only);
}

// ---- statements

struct Node;
using NodeList = std::vector<std::unique_ptr<Node>>;

enum class NodeKind { Text, Output, If, For, Block, Include, Set };

struct IfBranch {
  ExprPtr cond;  // null for else
  NodeList body;
};

struct Node {
  NodeKind kind;
  int line = 0;
  std::string text;                  // Text; Block and Include: the name
  ExprPtr expr;                      // Output, For (the iterable), Set
  std::vector<IfBranch> branches;    // If
  std::string var1, var2;            // For (var2 empty for one variable); Set: var1
  uint32_t number1 = 0, number2 = 0;  // their NameNumber
  NodeList body;                     // For, Block
  NodeList else_body;                // For
};

struct Template {
  std::string name;
  std::optional<std::string> extends;  // the layout, when the page extends one
  int extends_line = 0;
  NodeList nodes;
  // Every block of the template at any depth, by name.
  std::map<std::string, const Node*, std::less<>> blocks;
  // The size of the last output rendered from this template as the page,
  // reserved up front by the next render.
  mutable std::atomic<size_t> output_hint{0};
};

// Parses source as the template called name; throws TemplateError.
std::shared_ptr<const Template> Parse(std::string_view name, std::string_view source);

// ---- the compiled form of a page

// A page with its layouts' blocks filled in and its includes put in place,
// as one list of operations. Constant text is joined and final: adjacent
// texts of the page, its layouts and includes, and outputs of literals
// (escaped), become one Text. Each operation names the template its node
// came from, for errors.
struct Op;
using OpList = std::vector<Op>;

enum class OpKind : uint8_t {
  Text,     // text
  Output,   // node (an Output node)
  If,       // node; branches[i] is the body of node->branches[i]
  For,      // node; body and else_body
  Set,      // node
  Scope,    // body, in a scope of its own (an include that sets variables)
  Include,  // node (an Include node) rendered by name when reached: one that
            // could not be put in place (it did not load, or nests too deep)
};

// Where one of the texts joined into a Text ends, and where it stood: a
// render that passes kMaxOutputBytes names the line the uncompiled render
// would name.
struct TextPiece {
  size_t end;
  int line;
  const Template* from;
};

struct Op {
  OpKind kind;
  const Template* from = nullptr;
  const Node* node = nullptr;
  int depth = 0;  // Include: how deep in includes and layouts it stands
  std::string text;
  std::vector<TextPiece> pieces;
  std::vector<OpList> branches;
  OpList body, else_body;
};

struct Program {
  OpList ops;
  // The templates it was made of, by name: it stays right while loading
  // each name gives the same parsed template.
  std::vector<std::pair<std::string, std::shared_ptr<const Template>>> parts;
  // The size of the last output, reserved up front by the next render.
  mutable std::atomic<size_t> output_hint{0};
};

}  // namespace vorn::tmpl
