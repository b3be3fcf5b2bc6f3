// Rendering: walks the parsed nodes of a template (and of its layouts and
// includes) with the data, writing the output text.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>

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
    Val r{Value()};
    r.ref = &v;
    return r;
  }
  static Val Undefined(std::string name) {
    Val u{Value()};
    u.undefined = true;
    u.missing = std::move(name);
    return u;
  }
  const Value& v() const { return ref ? *ref : own; }

  const Value* ref = nullptr;
  Value own;
  bool safe = false;       // trusted HTML: written without escaping
  bool undefined = false;
  std::string missing;     // the first missing name, for the error
};

// Variables of one scope, in the order set; scopes are small.
using Frame = std::vector<std::pair<std::string, Value>>;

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
  Renderer(const Engine& engine, const Value& data) : engine_(engine), data_(data) {
    frames_.emplace_back();
  }

  std::string Run(std::string_view name) {
    out_.reserve(16 << 10);  // most pages: one allocation
    RenderTemplate(name, nullptr, 0);
    return std::move(out_);
  }

  // Loads a template for this render (once per render), failing with the
  // position of the statement that asked for it.
  std::shared_ptr<const Template> Get(std::string_view name, const Template* from, int line);

 private:
  using BlockMap = std::map<std::string, std::pair<const Node*, const Template*>, std::less<>>;

  [[noreturn]] void Fail(int line, const std::string& msg) const {
    throw TemplateError(PositionedError(cur_ ? cur_->name : "", line, "executing", msg));
  }
  void CheckSize(size_t size, int line) const {
    if (size > kMaxOutputBytes)
      Fail(line, fmt::format("output larger than {} MiB", kMaxOutputBytes >> 20));
  }
  const Value& Need(const Val& v, int line) const {
    if (v.undefined) Fail(line, fmt::format("field '{}' does not exist", v.missing));
    return v.v();
  }

  void RenderTemplate(std::string_view name, const Template* from, int line) {
    if (++depth_ > kMaxDepth)
      Fail(line, fmt::format("templates nested more than {} deep at \"{}\"", kMaxDepth, name));
    std::shared_ptr<const Template> t = Get(name, from, line);
    BlockMap blocks;
    std::vector<std::shared_ptr<const Template>> keep{t};
    // Walk up the layouts: the most derived template's block wins.
    while (t->extends) {
      for (const auto& [n, node] : t->blocks) blocks.try_emplace(n, node, t.get());
      if (++depth_ > kMaxDepth)
        Fail(t->extends_line, "layouts nested too deep");
      auto parent = Get(*t->extends, t.get(), t->extends_line);
      keep.push_back(parent);
      t = parent;
    }
    const Template* saved = cur_;
    const BlockMap* saved_blocks = blocks_;
    cur_ = t.get();
    blocks_ = &blocks;
    RenderNodes(t->nodes);
    cur_ = saved;
    blocks_ = saved_blocks;
    depth_ -= static_cast<int>(keep.size());
  }

  void RenderNodes(const NodeList& nodes) {
    for (const auto& n : nodes) RenderNode(*n);
  }

  void RenderNode(const Node& n) {
    switch (n.kind) {
      case NodeKind::Text:
        out_ += n.text;
        CheckSize(out_.size(), n.line);
        return;
      case NodeKind::Output: {
        Val v = Eval(*n.expr);
        const Value& value = Need(v, n.line);
        if (value.kind() == Value::Kind::String) {
          if (v.safe) out_ += value.AsString();
          else AppendEscapedHTML(out_, value.AsString());
        } else if (v.safe) {
          out_ += Stringify(value);
        } else {
          AppendEscapedHTML(out_, Stringify(value));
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
        RenderFor(n);
        return;
      case NodeKind::Block: {
        // A layout's block shows the most derived page's version of it.
        if (blocks_) {
          if (auto it = blocks_->find(n.text); it != blocks_->end()) {
            const Template* saved = cur_;
            cur_ = it->second.second;
            RenderNodes(it->second.first->body);
            cur_ = saved;
            return;
          }
        }
        RenderNodes(n.body);
        return;
      }
      case NodeKind::Include:
        frames_.emplace_back();
        RenderTemplate(n.text, cur_, n.line);
        frames_.pop_back();
        return;
      case NodeKind::Set: {
        Value value = Need(Eval(*n.expr), n.line);
        Frame& frame = frames_.back();
        for (auto& [name, var] : frame)
          if (name == n.var1) {
            var = std::move(value);
            return;
          }
        frame.emplace_back(n.var1, std::move(value));
        return;
      }
    }
  }

  void RenderFor(const Node& n) {
    Val seq = Eval(*n.expr);
    const Value& s = Need(seq, n.line);
    bool two = !n.var2.empty();
    // Each item as (first variable, second variable).
    std::vector<std::pair<Value, Value>> items;
    switch (s.kind()) {
      case Value::Kind::Null:
        break;
      case Value::Kind::List:
        if (two) Fail(n.line, "cannot unpack list elements into two loop variables");
        for (const auto& v : s.AsList()) items.emplace_back(v, Value());
        break;
      case Value::Kind::Map:
        for (const auto& [k, v] : s.AsMap()) items.emplace_back(Value(k), v);
        break;
      case Value::Kind::Record:
        for (const auto& [k, v] : s.AsRecord().fields()) items.emplace_back(Value(k), v);
        break;
      default:
        Fail(n.line, fmt::format("cannot loop over a value of type {}", s.KindName()));
    }
    if (items.empty()) {
      RenderNodes(n.else_body);
      return;
    }
    const int64_t len = static_cast<int64_t>(items.size());
    for (int64_t i = 0; i < len; i++) {
      Frame& frame = frames_.emplace_back();
      frame.reserve(3);
      Record loop;
      loop.Reserve(5);
      loop.Add("index", i + 1).Add("index0", i).Add("first", i == 0).Add("last", i == len - 1)
          .Add("length", len);
      frame.emplace_back("loop", Value(std::move(loop)));
      frame.emplace_back(n.var1, std::move(items[i].first));
      if (two) frame.emplace_back(n.var2, std::move(items[i].second));
      RenderNodes(n.body);
      frames_.pop_back();
    }
  }

  bool Truth(const Expr& e) { return IsTrue(Need(Eval(e), e.line)); }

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
  Val Lookup(const std::string& name) const {
    for (auto it = frames_.rbegin(); it != frames_.rend(); ++it)
      for (auto f = it->rbegin(); f != it->rend(); ++f)
        if (f->first == name) return Val::Ref(f->second);
    if (const Value* v = data_.Find(name)) return Val::Ref(*v);
    return Val::Undefined(name);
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
        return Lookup(e.name);
      case ExprKind::Attr: {
        Val base = Eval(*e.base);
        if (base.undefined) return base;
        return Field(base, e.name, e.line);
      }
      case ExprKind::Index: {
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
        return Field(base, key.AsString(), e.line);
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
        if (e.name == "defined") r = !v.undefined;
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
  Val Field(const Val& base_val, const std::string& name, int line) const {
    const Value& base = base_val.v();
    if (base.kind() != Value::Kind::Map && base.kind() != Value::Kind::Record)
      Fail(line, fmt::format("cannot read field '{}' of a {}", name, base.KindName()));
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
    if (f == "default") {
      arity(1, 1);
      bool empty = in.undefined || in.v().is_null() ||
                   (in.v().kind() == Value::Kind::String && in.v().AsString().empty());
      return empty ? Eval(*e.args[0]) : in;
    }
    const Value& v = Need(in, e.line);
    if (f == "safe" || f == "raw") {
      arity(0, 0);
      in.safe = true;
      return in;
    }
    if (f == "length") {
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
    if (f == "json") {
      arity(0, 0);
      return {Value(JSONText(v))};
    }
    if (f == "upper" || f == "lower") {
      arity(0, 0);
      std::string s = Stringify(v);
      for (char& c : s)
        c = f == "upper" ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                         : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return {Value(std::move(s)), in.safe};
    }
    if (f == "join") {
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
    if (f == "fixed") {
      arity(1, 1);
      const Val digits_val = Eval(*e.args[0]);
      const Value& digits = Need(digits_val, e.line);
      if (digits.kind() != Value::Kind::Int || digits.AsInt() < 0 || digits.AsInt() > 20)
        Fail(e.line, "fixed needs a number of digits from 0 to 20");
      if (!IsNumber(v)) Fail(e.line, fmt::format("fixed needs a number, not a {}", v.KindName()));
      return {Value(fmt::format("{:.{}f}", v.AsDouble(), static_cast<int>(digits.AsInt())))};
    }
    if (f == "urlencode") {
      arity(0, 0);
      std::string out;
      AppendPercentEncoded(out, Stringify(v), /*keep_slash=*/false);
      return {Value(std::move(out))};
    }
    if (f == "datetime") {
      arity(0, 1);
      std::string part = e.args.empty() ? "datetime" : Stringify(Need(Eval(*e.args[0]), e.line));
      if (part != "datetime" && part != "date" && part != "time")
        Fail(e.line, fmt::format("datetime shows \"datetime\", \"date\" or \"time\", not \"{}\"", part));
      if (v.is_null()) return {Value("")};
      if (v.kind() != Value::Kind::String)
        Fail(e.line, fmt::format("datetime needs RFC 3339 text, not a {}", v.KindName()));
      std::string dt = DateTime(v.AsString());
      if (dt.size() == 19 && part == "date") dt = dt.substr(0, 10);
      if (dt.size() == 19 && part == "time") dt = dt.substr(11);
      return {Value(std::move(dt))};
    }
    Fail(e.line, fmt::format("unknown filter '{}'", f));
  }

  // "2025-03-14T10:31:04.5+01:00" -> "2025-03-14 10:31:04"; the zero time
  // -> ""; other text unchanged.
  static std::string DateTime(const std::string& s) {
    if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':')
      return s;
    if (s.compare(0, 19, "0001-01-01T00:00:00") == 0) return "";
    return s.substr(0, 10) + " " + s.substr(11, 8);
  }

  const Engine& engine_;
  const Value& data_;
  std::string out_;
  std::vector<Frame> frames_;
  std::map<std::string, std::shared_ptr<const Template>, std::less<>> loaded_;
  const Template* cur_ = nullptr;
  const BlockMap* blocks_ = nullptr;
  int depth_ = 0;
};

std::shared_ptr<const Template> Renderer::Get(std::string_view name, const Template* from,
                                             int line) {
  auto it = loaded_.find(name);
  if (it != loaded_.end()) return it->second;
  auto t = engine_.Load(name);
  if (!t) {
    const std::string& text = t.error().text();
    if (text.starts_with(kErrorMarker)) throw TemplateError(text);  // a parse error
    if (from) throw TemplateError(PositionedError(from->name, line, "executing", text));
    throw TemplateError(std::string(kErrorMarker) + text);
  }
  loaded_.emplace(std::string(name), *t);
  return *t;
}

Result<std::string> Engine::Render(std::string_view name, const Value& data) const {
  try {
    Renderer r(*this, data);
    return r.Run(name);
  } catch (const TemplateError& e) {
    return Fail(e.what());
  } catch (const std::exception& e) {
    return Failf("{}\"{}\": {}", kErrorMarker, name, e.what());
  }
}

}  // namespace vorn::tmpl
