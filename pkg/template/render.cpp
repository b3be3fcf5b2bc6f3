// Rendering: walks the parsed nodes of a template (and of its layouts and
// includes) with the data, writing the output text.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <list>
#include <map>
#include <optional>

#include <fmt/core.h>

#include "pkg/common/percent.h"
#include "pkg/common/strconv.h"
#include "pkg/template/ast.h"

namespace vorn::tmpl {

namespace {

// Deepest nesting of includes and layouts; a template that includes itself
// stops here instead of exhausting the stack.
constexpr int kMaxDepth = 32;

// The result of evaluating an expression: either a value of its own or a
// reference to one that outlives the evaluation (in the data or in a
// variable). An undefined result (a missing variable or field) is only an
// error when it is used; "is defined" and the default filter look at it
// without failing.
struct Val {
  Val(Value value, bool is_safe = false) : own(std::move(value)), safe(is_safe) {}
  static Val Ref(const Value& v) {
    Val r;
    r.ref = &v;
    return r;
  }
  // name outlives the render (a text of a parsed template or one the
  // renderer keeps).
  static Val Undefined(std::string_view name) {
    static const Value null;
    Val u;
    u.ref = &null;
    u.undefined = true;
    u.missing = name;
    return u;
  }
  const Value& v() const { return ref ? *ref : *own; }

  const Value* ref = nullptr;  // set unless the value is own
  std::optional<Value> own;
  std::string_view missing;  // the first missing name, for the error
  bool safe = false;         // trusted HTML: written without escaping
  bool undefined = false;

 private:
  Val() = default;
};

// A variable: a value of its own, or one that outlives the scope (an item
// of the list a loop walks). Names point into the parsed templates, which
// outlive the render.
struct Var {
  uint32_t number;  // NameNumber of the name
  Value own;
  const Value* ref = nullptr;
  const Value& value() const { return ref ? *ref : own; }
};

// The variables of one scope, in the order set (scopes are small). Inside a
// for loop also the loop's position, from which "loop" is built when a
// template first reads it in that iteration.
struct Frame {
  std::vector<Var> vars;
  int64_t index = -1;  // -1: not a loop's scope
  int64_t length = 0;
  Value loop;
  bool loop_built = false;

  void Reset() {
    vars.clear();
    index = -1;
    length = 0;
    if (loop_built) {
      loop = Value();
      loop_built = false;
    }
  }
};

// Appends the text of a value that needs no escaping (null, bool, int);
// false for other kinds.
bool AppendPlain(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return true;
    case Value::Kind::Bool: out += v.AsBool() ? "true" : "false"; return true;
    case Value::Kind::Int: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.AsInt());
      out.append(buf, r.ptr);
      return true;
    }
    default: return false;
  }
}

bool IsNumber(const Value& v) {
  return v.kind() == Value::Kind::Int || v.kind() == Value::Kind::Double;
}

std::string Stringify(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "";
    case Value::Kind::Bool: return v.AsBool() ? "true" : "false";
    case Value::Kind::Int: return std::to_string(v.AsInt());
    case Value::Kind::Double: return FormatDefault(v.AsDouble());
    case Value::Kind::String: return v.AsString();
    default: return JSONText(v);
  }
}

bool Equal(const Value& a, const Value& b) {
  if (IsNumber(a) && IsNumber(b)) {
    if (a.kind() == Value::Kind::Int && b.kind() == Value::Kind::Int) return a.AsInt() == b.AsInt();
    return a.AsDouble() == b.AsDouble();
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::Null: return true;
    case Value::Kind::Bool: return a.AsBool() == b.AsBool();
    case Value::Kind::String: return a.AsString() == b.AsString();
    default: return SameJSON(a, b);
  }
}

size_t Utf8Length(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

// The rendering of one Render call.
class Renderer {
 public:
  Renderer(const Engine& engine, const Value& data, const Map* defaults, uint64_t changes)
      : engine_(engine), data_(data), defaults_(defaults), changes_(changes) {
    loaded_.reserve(8);
    PushFrame();
  }

  std::string Run(std::string_view name) {
    // As much as this page took last time: one allocation.
    const Template* page = Get(name, nullptr, 0);
    size_t hint = page->output_hint.load(std::memory_order_relaxed);
    out_.reserve(hint ? hint + hint / 8 + 64 : 16 << 10);
    RenderTemplate(name, nullptr, 0);
    page->output_hint.store(out_.size(), std::memory_order_relaxed);
    return std::move(out_);
  }

  // The same from the page's compiled form.
  std::string Run(const Program& program) {
    size_t hint = program.output_hint.load(std::memory_order_relaxed);
    out_.reserve(hint ? hint + hint / 8 + 64 : 16 << 10);
    RenderOps(program.ops);
    program.output_hint.store(out_.size(), std::memory_order_relaxed);
    return std::move(out_);
  }

  // Loads a template for this render (once per render), failing with the
  // position of the statement that asked for it.
  const Template* Get(std::string_view name, const Template* from, int line);

 private:
  // The blocks of the page and its layouts, the most derived first.
  struct BlockDef {
    std::string_view name;
    const Node* node;
    const Template* from;
  };
  using BlockMap = std::vector<BlockDef>;

  [[noreturn]] void Fail(int line, const std::string& msg, ErrorKind kind = ErrorKind::InvalidArgument,
                         std::string field = "") const {
    throw TemplateError(cur_ ? cur_->name : "", line, "executing", msg, kind, std::move(field));
  }
  void CheckSize(size_t size, int line) const {
    if (size > kMaxOutputBytes) [[unlikely]]
      FailTooLarge(line);
  }
  [[noreturn, gnu::noinline, gnu::cold]] void FailTooLarge(int line) const {
    Fail(line, fmt::format("output larger than {} MiB", kMaxOutputBytes >> 20), ErrorKind::TooLarge);
  }
  const Value& Need(const Val& v, int line) const {
    if (v.undefined) [[unlikely]]
      FailMissing(v, line);
    return v.v();
  }
  [[noreturn, gnu::noinline, gnu::cold]] void FailMissing(const Val& v, int line) const {
    FailMissing(v.missing, line);
  }
  [[noreturn, gnu::noinline, gnu::cold]] void FailMissing(std::string_view name, int line) const {
    Fail(line, fmt::format("field '{}' does not exist", name), ErrorKind::InvalidArgument, std::string(name));
  }
  [[noreturn, gnu::noinline, gnu::cold]] void FailNotFields(const Value& base, std::string_view name,
                                                            int line) const {
    Fail(line, fmt::format("cannot read field '{}' of a {}", name, base.KindName()));
  }

  void RenderTemplate(std::string_view name, const Template* from, int line) {
    if (++depth_ > kMaxDepth)
      Fail(line, fmt::format("templates nested more than {} deep at \"{}\"", kMaxDepth, name));
    // The templates stay loaded (loaded_) for the whole render.
    const Template* t = Get(name, from, line);
    BlockMap blocks;
    int levels = 1;
    // Walk up the layouts: the most derived template's block wins.
    while (t->extends) {
      for (const auto& [n, node] : t->blocks)
        if (FindBlock(blocks, n) == nullptr) blocks.push_back({n, node, t});
      if (++depth_ > kMaxDepth)
        Fail(t->extends_line, "layouts nested too deep");
      t = Get(*t->extends, t, t->extends_line);
      levels++;
    }
    const Template* saved = cur_;
    const BlockMap* saved_blocks = blocks_;
    cur_ = t;
    blocks_ = &blocks;
    RenderNodes(t->nodes);
    cur_ = saved;
    blocks_ = saved_blocks;
    depth_ -= levels;
  }

  static const BlockDef* FindBlock(const BlockMap& blocks, std::string_view name) {
    for (const BlockDef& b : blocks)
      if (b.name == name) return &b;
    return nullptr;
  }

  Frame& PushFrame() {
    if (top_ == frames_.size()) frames_.push_back(std::make_unique<Frame>());
    Frame& f = *frames_[top_++];
    f.Reset();
    return f;
  }
  void PopFrame() { frames_[--top_]->Reset(); }

  void RenderNodes(const NodeList& nodes) {
    for (const auto& n : nodes) {
      // Texts, the most common nodes, right here.
      if (n->kind == NodeKind::Text) {
        out_ += n->text;
        CheckSize(out_.size(), n->line);
      } else {
        RenderNode(*n);
      }
    }
  }

  // A compiled page's operations (ast.h); each names the template its node
  // came from, for errors.
  void RenderOps(const OpList& ops) {
    for (const Op& op : ops) {
      switch (op.kind) {
        case OpKind::Text:
          if (out_.size() + op.text.size() > kMaxOutputBytes) [[unlikely]]
            FailTextTooLarge(op);
          out_ += op.text;
          break;
        case OpKind::Output:
        case OpKind::Set:
          cur_ = op.from;
          RenderNode(*op.node);
          break;
        case OpKind::If: {
          cur_ = op.from;
          const auto& branches = op.node->branches;
          for (size_t i = 0; i < branches.size(); i++) {
            if (!branches[i].cond || Truth(*branches[i].cond)) {
              RenderOps(op.branches[i]);
              break;
            }
          }
          break;
        }
        case OpKind::For:
          cur_ = op.from;
          RenderFor(*op.node, &op);
          break;
        case OpKind::Scope:
          PushFrame();
          RenderOps(op.body);
          PopFrame();
          break;
        case OpKind::Include: {
          // As the include statement would at that depth, in a render of
          // the parsed templates.
          cur_ = op.from;
          const int saved_depth = depth_;
          depth_ = op.depth;
          PushFrame();
          RenderTemplate(op.node->text, cur_, op.node->line);
          PopFrame();
          depth_ = saved_depth;
          break;
        }
      }
    }
  }

  // The joined text that passes the limit fails where its piece stood.
  [[noreturn, gnu::noinline, gnu::cold]] void FailTextTooLarge(const Op& op) {
    for (const TextPiece& p : op.pieces) {
      if (out_.size() + p.end > kMaxOutputBytes) {
        cur_ = p.from;
        FailTooLarge(p.line);
      }
    }
    FailTooLarge(op.pieces.empty() ? 0 : op.pieces.back().line);
  }

  void RenderNode(const Node& n) {
    switch (n.kind) {
      case NodeKind::Text:
        out_ += n.text;
        CheckSize(out_.size(), n.line);
        return;
      case NodeKind::Output: {
        if (ReadsOnly(*n.expr)) {
          std::string_view missing;
          const Value* read = Read(*n.expr, &missing);
          if (!read) FailMissing(missing, n.line);
          Write(*read, false);
        } else {
          RenderComputed(n);
        }
        CheckSize(out_.size(), n.line);
        return;
      }
      case NodeKind::If:
        for (const auto& b : n.branches) {
          if (!b.cond || Truth(*b.cond)) {
            RenderNodes(b.body);
            return;
          }
        }
        return;
      case NodeKind::For:
        RenderFor(n, nullptr);
        return;
      case NodeKind::Block: {
        // A layout's block shows the most derived page's version of it.
        if (blocks_) {
          if (const BlockDef* b = FindBlock(*blocks_, n.text)) {
            const Template* saved = cur_;
            cur_ = b->from;
            RenderNodes(b->node->body);
            cur_ = saved;
            return;
          }
        }
        RenderNodes(n.body);
        return;
      }
      case NodeKind::Include:
        PushFrame();
        RenderTemplate(n.text, cur_, n.line);
        PopFrame();
        return;
      case NodeKind::Set: {
        Value value = Need(Eval(*n.expr), n.line);
        Frame& frame = *frames_[top_ - 1];
        for (Var& var : frame.vars)
          if (var.number == n.number1) {
            var.own = std::move(value);
            var.ref = nullptr;
            return;
          }
        frame.vars.push_back(Var{n.number1, std::move(value), nullptr});
        return;
      }
    }
  }

  // An output node whose expression computes a value of its own.
  [[gnu::noinline]] void RenderComputed(const Node& n) {
    Val v = Eval(*n.expr);
    Write(Need(v, n.line), v.safe);
  }

  // The text of a value, escaped unless safe.
  void Write(const Value& value, bool safe) {
    if (value.kind() == Value::Kind::String) {
      if (safe) out_ += value.AsString();
      else AppendEscapedHTML(out_, value.AsString());
    } else if (AppendPlain(out_, value)) {
    } else if (safe) {
      out_ += Stringify(value);
    } else {
      AppendEscapedHTML(out_, Stringify(value));
    }
  }

  // The loop n; with compiled, its bodies are compiled's (an Op of n).
  void RenderFor(const Node& n, const Op* compiled) {
    // A sequence read from the data or a variable outlives the loop; one
    // computed here is kept in seq.
    std::optional<Val> seq;
    const Value* read;
    if (ReadsOnly(*n.expr)) {
      std::string_view missing;
      read = Read(*n.expr, &missing);
      if (!read) FailMissing(missing, n.line);
    } else {
      seq.emplace(Eval(*n.expr));
      read = &Need(*seq, n.line);
    }
    const Value& s = *read;
    bool two = !n.var2.empty();
    // The sequence is shared and never changes, and seq keeps it alive:
    // the loop variables refer to its items.
    const List* list = nullptr;
    const Map* map = nullptr;
    const Record* record = nullptr;
    size_t size = 0;
    switch (s.kind()) {
      case Value::Kind::Null:
        break;
      case Value::Kind::List:
        if (two) Fail(n.line, "cannot unpack list elements into two loop variables");
        list = &s.AsList();
        size = list->size();
        break;
      case Value::Kind::Map:
        map = &s.AsMap();
        size = map->size();
        break;
      case Value::Kind::Record:
        record = &s.AsRecord();
        size = record->fields().size();
        break;
      default:
        Fail(n.line, fmt::format("cannot loop over a value of type {}", s.KindName()));
    }
    if (size == 0) {
      if (compiled) RenderOps(compiled->else_body);
      else RenderNodes(n.else_body);
      return;
    }
    const int64_t len = static_cast<int64_t>(size);
    Frame& frame = PushFrame();  // frames are kept apart: stays in place
    auto map_it = map ? map->begin() : Map::const_iterator();
    for (int64_t i = 0; i < len; i++) {
      frame.Reset();
      frame.index = i;
      frame.length = len;
      if (list) {
        frame.vars.push_back(Var{n.number1, Value(), &(*list)[static_cast<size_t>(i)]});
      } else {
        const std::string* key;
        const Value* value;
        if (map) {
          key = &map_it->first;
          value = &map_it->second;
          ++map_it;
        } else {
          const auto& field = record->fields()[static_cast<size_t>(i)];
          key = &field.first;
          value = &field.second;
        }
        frame.vars.push_back(Var{n.number1, Value(*key), nullptr});
        if (two) frame.vars.push_back(Var{n.number2, Value(), value});
      }
      if (compiled) RenderOps(compiled->body);
      else RenderNodes(n.body);
    }
    PopFrame();
  }

  bool Truth(const Expr& e) {
    if (ReadsOnly(e)) {
      std::string_view missing;
      const Value* read = Read(e, &missing);
      if (!read) FailMissing(missing, e.line);
      return IsTrue(*read);
    }
    return IsTrue(Need(Eval(e), e.line));
  }

  // An expression that only reads (ReadsOnly) needs no result of its own:
  // the value read, which outlives the evaluation (in the data, a variable
  // or the parsed template), or nullptr when it is undefined, with *missing
  // the first missing name.
  const Value* Read(const Expr& e, std::string_view* missing) {
    if (e.kind == ExprKind::Literal) return &e.value;
    if (e.kind == ExprKind::Name) {
      const Value* v = Find(e);
      if (!v) *missing = e.name;
      return v;
    }
    const Value* base = Read(*e.base, missing);
    if (!base) return nullptr;
    if (e.kind == ExprKind::Index) return ReadIndex(e, *base, missing);
    const Value* v;
    if (base->kind() == Value::Kind::Record) {
      v = FindField(e, base->AsRecord());
    } else {
      if (base->kind() != Value::Kind::Map) FailNotFields(*base, e.name, e.line);
      v = base->Find(e.name);
    }
    if (!v) *missing = e.name;
    return v;
  }

  // base[literal], as Eval's Index does it: the key is in the template, so a
  // missing one names itself.
  const Value* ReadIndex(const Expr& e, const Value& base, std::string_view* missing) const {
    const Value& key = e.args[0]->value;
    if (base.kind() == Value::Kind::List) {
      if (key.kind() != Value::Kind::Int) Fail(e.line, "list index must be an integer");
      const List& l = base.AsList();
      int64_t i = key.AsInt();
      if (i < 0 || i >= static_cast<int64_t>(l.size()))
        Fail(e.line, fmt::format("index {} out of range (length {})", i, l.size()));
      return &l[static_cast<size_t>(i)];
    }
    if (key.kind() != Value::Kind::String)
      Fail(e.line, fmt::format("cannot index a {} with a {}", base.KindName(), key.KindName()));
    if (base.kind() != Value::Kind::Map && base.kind() != Value::Kind::Record)
      FailNotFields(base, key.AsString(), e.line);
    const Value* v = base.Find(key.AsString());
    if (!v) *missing = key.AsString();
    return v;
  }

  static bool IsTrue(const Value& v) {
    switch (v.kind()) {
      case Value::Kind::Null: return false;
      case Value::Kind::Bool: return v.AsBool();
      case Value::Kind::Int: return v.AsInt() != 0;
      case Value::Kind::Double: return v.AsDouble() != 0;
      case Value::Kind::String: return !v.AsString().empty();
      case Value::Kind::List: return !v.AsList().empty();
      case Value::Kind::Map: return !v.AsMap().empty();
      case Value::Kind::Record: return true;
    }
    return false;
  }

  // Variables live until their scope ends and the data for the whole
  // render, so both are handed out by reference.
  Val Lookup(const Expr& e) {
    if (const Value* v = Find(e)) return Val::Ref(*v);
    return Val::Undefined(e.name);
  }

  // The value of the name e, nullptr when it has none.
  [[gnu::always_inline]] const Value* Find(const Expr& e) {
    const uint32_t number = e.number;
    for (size_t level = top_; level-- > 0;) {
      Frame& frame = *frames_[level];
      for (auto v = frame.vars.rbegin(); v != frame.vars.rend(); ++v)
        if (v->number == number) return &v->value();
      if (frame.index >= 0 && number == kLoopName) {
        if (!frame.loop_built) {
          Record loop;
          loop.Reserve(5);
          loop.Add("index", frame.index + 1).Add("index0", frame.index).Add("first", frame.index == 0)
              .Add("last", frame.index == frame.length - 1).Add("length", frame.length);
          frame.loop = Value(std::move(loop));
          frame.loop_built = true;
        }
        return &frame.loop;
      }
    }
    // The data and the defaults stay the same for the whole render: each
    // name is looked up there once.
    if (number >= names_.size()) names_.resize(std::max(number + 1, NameCount()), nullptr);
    const Value*& top = names_[number];
    if (!top) top = FindTop(e);
    return top == &kAbsent ? nullptr : top;
  }

  // The value of the name e in the data or the defaults; &kAbsent if none.
  const Value* FindTop(const Expr& e) const {
    const std::string& name = e.name;
    if (data_.kind() == Value::Kind::Record) {
      if (const Value* v = FindField(e, data_.AsRecord())) return v;
    } else if (const Value* v = data_.Find(name)) {
      return v;
    }
    if (defaults_)
      if (auto it = defaults_->find(name); it != defaults_->end()) return &it->second;
    return &kAbsent;
  }
  static inline const Value kAbsent;

  // The field e names in r, starting where e found it last time.
  static const Value* FindField(const Expr& e, const Record& r) {
    const uint32_t last = e.field_hint.load(std::memory_order_relaxed);
    uint32_t hint = last;
    const Value* v = r.Find(e.name, &hint);
    if (v && hint != last) e.field_hint.store(hint, std::memory_order_relaxed);
    return v;
  }

  Val Eval(const Expr& e) {
    switch (e.kind) {
      case ExprKind::Literal:
        return Val::Ref(e.value);  // the parsed template outlives the render
      case ExprKind::ListLit: {
        List l;
        for (const auto& a : e.args) l.push_back(Need(Eval(*a), e.line));
        return {Value(std::move(l))};
      }
      case ExprKind::Name:
        return Lookup(e);
      case ExprKind::Attr: {
        if (e.reads_only) {
          std::string_view missing;
          const Value* v = Read(e, &missing);
          return v ? Val::Ref(*v) : Val::Undefined(missing);
        }
        Val base = Eval(*e.base);
        if (base.undefined) return base;
        if (base.v().kind() == Value::Kind::Record) {
          const Value* v = FindField(e, base.v().AsRecord());
          if (!v) return Val::Undefined(e.name);
          return base.ref ? Val::Ref(*v) : Val(*v);
        }
        return Field(base, e.name, e.line);
      }
      case ExprKind::Index: {
        if (e.reads_only) {
          std::string_view missing;
          const Value* v = Read(e, &missing);
          return v ? Val::Ref(*v) : Val::Undefined(missing);
        }
        Val base = Eval(*e.base);
        if (base.undefined) return base;
        const Val key_val = Eval(*e.args[0]);
        const Value& key = Need(key_val, e.line);
        if (base.v().kind() == Value::Kind::List) {
          if (key.kind() != Value::Kind::Int) Fail(e.line, "list index must be an integer");
          const List& l = base.v().AsList();
          int64_t i = key.AsInt();
          if (i < 0 || i >= static_cast<int64_t>(l.size()))
            Fail(e.line, fmt::format("index {} out of range (length {})", i, l.size()));
          const Value& item = l[static_cast<size_t>(i)];
          return base.ref ? Val::Ref(item) : Val(item);
        }
        if (key.kind() != Value::Kind::String)
          Fail(e.line, fmt::format("cannot index a {} with a {}", base.v().KindName(), key.KindName()));
        Val field = Field(base, key.AsString(), e.line);
        // The key may end with this evaluation: the renderer keeps the name.
        if (field.undefined) field.missing = missing_keys_.emplace_back(field.missing);
        return field;
      }
      case ExprKind::Not:
        return {Value(!Truth(*e.base))};
      case ExprKind::Neg: {
        const Val operand = Eval(*e.base);
        const Value& v = Need(operand, e.line);
        if (v.kind() == Value::Kind::Int) return {Value(-v.AsInt())};
        if (v.kind() == Value::Kind::Double) return {Value(-v.AsDouble())};
        Fail(e.line, fmt::format("cannot negate a {}", v.KindName()));
      }
      case ExprKind::And:
        return {Value(Truth(*e.base) && Truth(*e.args[0]))};
      case ExprKind::Or:
        return {Value(Truth(*e.base) || Truth(*e.args[0]))};
      case ExprKind::Binary:
        return {Binary(e)};
      case ExprKind::Test: {
        Val v = Eval(*e.base);
        bool r;
        if (e.defined_test) r = !v.undefined;
        else r = Need(v, e.line).is_null();  // none, null
        return {Value(r != e.negated)};
      }
      case ExprKind::Filter:
        return Filter(e);
    }
    Fail(e.line, "unknown expression");
  }

  // A field of a record or a member of a map; missing is undefined. A field
  // of a referenced value is referenced too; one of a value of our own is
  // copied, since that value ends with the evaluation.
  Val Field(const Val& base_val, std::string_view name, int line) const {
    const Value& base = base_val.v();
    if (base.kind() != Value::Kind::Map && base.kind() != Value::Kind::Record) FailNotFields(base, name, line);
    if (const Value* v = base.Find(name)) return base_val.ref ? Val::Ref(*v) : Val(*v);
    return Val::Undefined(name);
  }

  Value Binary(const Expr& e) {
    const Val va = Eval(*e.base);
    const Val vb = Eval(*e.args[0]);
    const Value& a = Need(va, e.line);
    const Value& b = Need(vb, e.line);
    switch (e.op) {
      case BinOp::Eq: return Equal(a, b);
      case BinOp::Ne: return !Equal(a, b);
      case BinOp::Lt: case BinOp::Gt: case BinOp::Le: case BinOp::Ge: {
        int c = Compare(a, b, e.line);
        switch (e.op) {
          case BinOp::Lt: return c < 0;
          case BinOp::Gt: return c > 0;
          case BinOp::Le: return c <= 0;
          default: return c >= 0;
        }
      }
      case BinOp::In: return Contains(b, a, e.line);
      case BinOp::NotIn: return !Contains(b, a, e.line);
      case BinOp::Add:
        if (a.kind() == Value::Kind::String && b.kind() == Value::Kind::String) {
          CheckSize(a.AsString().size() + b.AsString().size(), e.line);
          return a.AsString() + b.AsString();
        }
        [[fallthrough]];
      case BinOp::Sub: {
        if (!IsNumber(a) || !IsNumber(b))
          Fail(e.line, fmt::format("cannot {} a {} and a {}", e.op == BinOp::Add ? "add" : "subtract",
                                   a.KindName(), b.KindName()));
        if (a.kind() == Value::Kind::Int && b.kind() == Value::Kind::Int) {
          int64_t r;
          bool over = e.op == BinOp::Add ? __builtin_add_overflow(a.AsInt(), b.AsInt(), &r)
                                         : __builtin_sub_overflow(a.AsInt(), b.AsInt(), &r);
          if (over) Fail(e.line, "integer overflow");
          return r;
        }
        return e.op == BinOp::Add ? a.AsDouble() + b.AsDouble() : a.AsDouble() - b.AsDouble();
      }
      case BinOp::Concat: {
        std::string s = Stringify(a);
        std::string t = Stringify(b);
        CheckSize(s.size() + t.size(), e.line);
        return s + t;
      }
    }
    return Value();
  }

  int Compare(const Value& a, const Value& b, int line) const {
    if (a.kind() == Value::Kind::Int && b.kind() == Value::Kind::Int)
      return a.AsInt() < b.AsInt() ? -1 : a.AsInt() > b.AsInt();
    if (IsNumber(a) && IsNumber(b))
      return a.AsDouble() < b.AsDouble() ? -1 : a.AsDouble() > b.AsDouble();
    if (a.kind() == Value::Kind::String && b.kind() == Value::Kind::String)
      return a.AsString().compare(b.AsString()) < 0 ? -1 : a.AsString() != b.AsString();
    Fail(line, fmt::format("cannot compare a {} with a {}", a.KindName(), b.KindName()));
  }

  bool Contains(const Value& container, const Value& item, int line) const {
    switch (container.kind()) {
      case Value::Kind::String:
        if (item.kind() != Value::Kind::String)
          Fail(line, fmt::format("cannot look for a {} in a text", item.KindName()));
        return container.AsString().find(item.AsString()) != std::string::npos;
      case Value::Kind::List:
        return std::any_of(container.AsList().begin(), container.AsList().end(),
                           [&](const Value& v) { return Equal(v, item); });
      case Value::Kind::Map: case Value::Kind::Record:
        return item.kind() == Value::Kind::String && container.Find(item.AsString());
      case Value::Kind::Null:
        return false;
      default:
        Fail(line, fmt::format("cannot look inside a {}", container.KindName()));
    }
  }

  Val Filter(const Expr& e) {
    const std::string& f = e.name;
    auto arity = [&](size_t lo, size_t hi) {
      if (e.args.size() < lo || e.args.size() > hi)
        Fail(e.line, fmt::format("filter {} takes {} argument(s)", f, lo == hi ? std::to_string(lo)
                                                                      : fmt::format("{} to {}", lo, hi)));
    };
    Val in = Eval(*e.base);
    if (e.filter == FilterKind::Default) {
      arity(1, 1);
      bool empty = in.undefined || in.v().is_null() ||
                   (in.v().kind() == Value::Kind::String && in.v().AsString().empty());
      return empty ? Eval(*e.args[0]) : in;
    }
    const Value& v = Need(in, e.line);
    if (e.filter == FilterKind::Safe || e.filter == FilterKind::Raw) {
      arity(0, 0);
      in.safe = true;
      return in;
    }
    if (e.filter == FilterKind::Length) {
      arity(0, 0);
      switch (v.kind()) {
        case Value::Kind::String: return {Value(Utf8Length(v.AsString()))};
        case Value::Kind::List: return {Value(v.AsList().size())};
        case Value::Kind::Map: return {Value(v.AsMap().size())};
        case Value::Kind::Record: return {Value(v.AsRecord().fields().size())};
        case Value::Kind::Null: return {Value(0)};
        default: Fail(e.line, fmt::format("a {} has no length", v.KindName()));
      }
    }
    if (e.filter == FilterKind::Json) {
      arity(0, 0);
      return {Value(JSONText(v))};
    }
    if (e.filter == FilterKind::Upper || e.filter == FilterKind::Lower) {
      arity(0, 0);
      std::string s = Stringify(v);
      for (char& c : s)
        c = e.filter == FilterKind::Upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                         : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return {Value(std::move(s)), in.safe};
    }
    if (e.filter == FilterKind::Join) {
      arity(0, 1);
      std::string sep = e.args.empty() ? "" : Stringify(Need(Eval(*e.args[0]), e.line));
      if (v.kind() != Value::Kind::List) Fail(e.line, fmt::format("cannot join a {}", v.KindName()));
      std::string s;
      for (size_t i = 0; i < v.AsList().size(); i++) {
        if (i) s += sep;
        s += Stringify(v.AsList()[i]);
        CheckSize(s.size(), e.line);
      }
      return {Value(std::move(s))};
    }
    if (e.filter == FilterKind::Fixed) {
      arity(1, 1);
      const Val digits_val = Eval(*e.args[0]);
      const Value& digits = Need(digits_val, e.line);
      if (digits.kind() != Value::Kind::Int || digits.AsInt() < 0 || digits.AsInt() > 20)
        Fail(e.line, "fixed needs a number of digits from 0 to 20");
      if (!IsNumber(v)) Fail(e.line, fmt::format("fixed needs a number, not a {}", v.KindName()));
      const double d = v.AsDouble();
      if (std::isfinite(d)) {
        // Exact and correctly rounded, like the format below.
        char buf[384];
        auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed,
                               static_cast<int>(digits.AsInt()));
        if (r.ec == std::errc()) return {Value(std::string(buf, r.ptr))};
      }
      return {Value(fmt::format("{:.{}f}", d, static_cast<int>(digits.AsInt())))};
    }
    if (e.filter == FilterKind::UrlEncode) {
      arity(0, 0);
      std::string out;
      AppendPercentEncoded(out, Stringify(v), /*keep_slash=*/false);
      return {Value(std::move(out))};
    }
    if (e.filter == FilterKind::DateTime) {
      arity(0, 1);
      // Mostly a literal: looked at where it is.
      std::string_view part = "datetime";
      std::string part_text;
      std::optional<Val> part_val;
      if (!e.args.empty()) {
        part_val.emplace(Eval(*e.args[0]));
        const Value& p = Need(*part_val, e.line);
        if (p.kind() == Value::Kind::String) {
          part = p.AsString();
        } else {
          part_text = Stringify(p);
          part = part_text;
        }
      }
      if (part != "datetime" && part != "date" && part != "time")
        Fail(e.line, fmt::format("datetime shows \"datetime\", \"date\" or \"time\", not \"{}\"", part));
      if (v.is_null()) return {Value("")};
      if (v.kind() != Value::Kind::String)
        Fail(e.line, fmt::format("datetime needs RFC 3339 text, not a {}", v.KindName()));
      const std::string& text = v.AsString();
      if (!IsDateTime(text)) {
        if (text.size() == 19 && part == "date") return {Value(text.substr(0, 10))};
        if (text.size() == 19 && part == "time") return {Value(text.substr(11))};
        return {Value(text)};
      }
      if (IsZeroTime(text)) return {Value("")};
      if (part == "date") return {Value(text.substr(0, 10))};
      if (part == "time") return {Value(text.substr(11, 8))};
      std::string dt;
      dt.reserve(19);
      dt.append(text, 0, 10).append(1, ' ').append(text, 11, 8);
      return {Value(std::move(dt))};
    }
    Fail(e.line, fmt::format("unknown filter '{}'", f));
  }

  // The datetime filter shows "2025-03-14T10:31:04.5+01:00" as
  // "2025-03-14 10:31:04" and the zero time as ""; other text unchanged.
  static bool IsDateTime(const std::string& s) {
    return s.size() >= 20 && s[4] == '-' && s[7] == '-' && s[10] == 'T' && s[13] == ':' && s[16] == ':';
  }
  static bool IsZeroTime(const std::string& s) { return s.compare(0, 19, "0001-01-01T00:00:00") == 0; }

  const Engine& engine_;
  const Value& data_;
  const Map* defaults_;
  // The engine's count of changes when the render began (Engine::Changes).
  const uint64_t changes_;
  std::string out_;
  // Frames on the heap one by one, so a frame stays in place while deeper
  // ones are added; the first top_ are in use, the rest kept for reuse.
  std::vector<std::unique_ptr<Frame>> frames_;
  size_t top_ = 0;
  // Names are the render's own argument or texts of loaded templates.
  std::vector<std::pair<std::string_view, std::shared_ptr<const Template>>> loaded_;
  const Template* cur_ = nullptr;
  const BlockMap* blocks_ = nullptr;
  // Keys that were missing, named by undefined results.
  std::list<std::string> missing_keys_;
  // By name number: what the name is in the data or the defaults (FindTop),
  // nullptr where not looked up yet.
  std::vector<const Value*> names_;
  int depth_ = 0;
};

const Template* Renderer::Get(std::string_view name, const Template* from,
                                             int line) {
  for (const auto& [n, t] : loaded_)
    if (n == name) return t.get();
  auto t = engine_.Load(name, changes_);
  if (!t) {
    const Error& err = t.error();
    // A parse error has its own place; a template that cannot be loaded is
    // placed where it was asked for.
    if (const ErrorLocation* at = err.detail<ErrorLocation>()) throw TemplateError(err.text(), *at, err.kind());
    if (from) throw TemplateError(from->name, line, "executing", err.text(), err.kind());
    throw TemplateError(std::string(kErrorMarker) + err.text(), ErrorLocation{}, err.kind());
  }
  return loaded_.emplace_back(name, std::move(*t)).second.get();
}

Result<std::string> Engine::Render(std::string_view name, const Value& data) const {
  return Render(name, data, nullptr);
}

Result<std::string> Engine::Render(std::string_view name, const Value& data, const Map* defaults) const {
  if (data.kind() != Value::Kind::Map && data.kind() != Value::Kind::Record) defaults = nullptr;
  if (run_ != Run::Compared) return RenderAs(run_, name, data, defaults);
  auto compiled = RenderAs(Run::Compiled, name, data, defaults);
  auto interpreted = RenderAs(Run::Interpreted, name, data, defaults);
  std::string_view a = compiled ? std::string_view(*compiled) : compiled.error().text();
  std::string_view b = interpreted ? std::string_view(*interpreted) : interpreted.error().text();
  if (compiled.has_value() == interpreted.has_value() && a == b) return compiled;
  size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) at++;
  auto around = [at](std::string_view s) { return s.substr(at < 40 ? 0 : at - 40, 80); };
  return Failf(ErrorKind::Internal, "{}\"{}\": compiled and interpreted renders differ at byte {} ({}: \"{}\", {}: \"{}\")",
               kErrorMarker, name, at, compiled ? "output" : "error", around(a), interpreted ? "output" : "error",
               around(b));
}

Result<std::string> Engine::RenderAs(Run run, std::string_view name, const Value& data, const Map* defaults) const {
  try {
    const uint64_t changes = Changes();
    Renderer r(*this, data, defaults, changes);
    if (run == Run::Compiled)
      if (auto program = Compiled(name, changes)) return r.Run(*program);
    return r.Run(name);
  } catch (const TemplateError& e) {
    return std::unexpected(e.ToError());
  } catch (const std::exception& e) {
    return std::unexpected(
        Error(ErrorKind::Internal, fmt::format("{}\"{}\": {}", kErrorMarker, name, e.what())).WithDetail(ErrorLocation{}));
  }
}

}  // namespace vorn::tmpl
