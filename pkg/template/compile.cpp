// Compiling a page: its layouts' blocks filled in, its includes put in
// place and its constant text joined, once, into a Program (ast.h) that a
// render walks instead of the parsed templates.
#include <charconv>

#include "pkg/template/ast.h"

namespace vorn::tmpl {

namespace {

// As the renderer counts them (render.cpp): includes and layouts nested
// deeper than this fail there.
constexpr int kMaxDepth = 32;

// The blocks of a page and its layouts, the most derived first.
struct BlockDef {
  std::string_view name;
  const Node* node;
  const Template* from;
};
using BlockMap = std::vector<BlockDef>;

const BlockDef* FindBlock(const BlockMap& blocks, std::string_view name) {
  for (const BlockDef& b : blocks)
    if (b.name == name) return &b;
  return nullptr;
}

// The output text of a literal, as the renderer writes it; false for a
// value it would format at run time (a double, a list).
bool LiteralText(const Value& v, std::string& out) {
  switch (v.kind()) {
    case Value::Kind::Null: return true;
    case Value::Kind::Bool: out += v.AsBool() ? "true" : "false"; return true;
    case Value::Kind::Int: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.AsInt());
      out.append(buf, r.ptr);
      return true;
    }
    case Value::Kind::String: AppendEscapedHTML(out, v.AsString()); return true;
    default: return false;
  }
}

// Whether nodes set a variable in the scope they run in (a loop's body has
// a scope of its own).
bool SetsVariables(const NodeList& nodes) {
  for (const auto& n : nodes) {
    switch (n->kind) {
      case NodeKind::Set: return true;
      case NodeKind::If:
        for (const auto& b : n->branches)
          if (SetsVariables(b.body)) return true;
        break;
      case NodeKind::Block:
        if (SetsVariables(n->body)) return true;
        break;
      default: break;
    }
  }
  return false;
}

bool SetsVariables(const OpList& ops) {
  for (const Op& op : ops) {
    if (op.kind == OpKind::Set) return true;
    if (op.kind == OpKind::If)
      for (const OpList& b : op.branches)
        if (SetsVariables(b)) return true;
  }
  return false;
}

}  // namespace

// Puts one page together from the engine's parsed templates.
class Linker {
 public:
  Linker(const Engine& engine, uint64_t generation) : engine_(engine), generation_(generation) {}

  // Null when the page or one of its layouts does not load, or they nest
  // too deep: the interpreter renders such a page and reports why.
  std::shared_ptr<const Program> Link(std::string_view name) {
    auto program = std::make_shared<Program>();
    program_ = program.get();
    if (!Page(name, 0, program->ops)) return nullptr;
    return program;
  }

 private:
  const Template* Get(std::string_view name) {
    for (const auto& [n, t] : program_->parts)
      if (n == name) return t.get();
    auto t = engine_.Load(name, generation_);
    if (!t) return nullptr;
    return program_->parts.emplace_back(std::string(name), std::move(*t)).second.get();
  }

  // The template name with its layouts, at depth (of includes and layouts
  // around it), as the renderer's RenderTemplate would render it.
  bool Page(std::string_view name, int depth, OpList& out) {
    if (++depth > kMaxDepth) return false;
    const Template* t = Get(name);
    if (!t) return false;
    BlockMap blocks;
    while (t->extends) {
      for (const auto& [n, node] : t->blocks)
        if (FindBlock(blocks, n) == nullptr) blocks.push_back({n, node, t});
      if (++depth > kMaxDepth) return false;
      t = Get(*t->extends);
      if (!t) return false;
    }
    Nodes(t->nodes, t, blocks, depth, out);
    return true;
  }

  void Nodes(const NodeList& nodes, const Template* from, const BlockMap& blocks, int depth, OpList& out) {
    for (const auto& n : nodes) Node1(*n, from, blocks, depth, out);
  }

  void Node1(const Node& n, const Template* from, const BlockMap& blocks, int depth, OpList& out) {
    switch (n.kind) {
      case NodeKind::Text:
        AppendText(out, n.text, n.line, from);
        return;
      case NodeKind::Output: {
        std::string text;
        if (n.expr->kind == ExprKind::Literal && LiteralText(n.expr->value, text)) {
          AppendText(out, text, n.line, from);
          return;
        }
        out.push_back(Op{.kind = OpKind::Output, .from = from, .node = &n});
        return;
      }
      case NodeKind::Set:
        out.push_back(Op{.kind = OpKind::Set, .from = from, .node = &n});
        return;
      case NodeKind::If: {
        Op op{.kind = OpKind::If, .from = from, .node = &n};
        for (const auto& b : n.branches) Nodes(b.body, from, blocks, depth, op.branches.emplace_back());
        out.push_back(std::move(op));
        return;
      }
      case NodeKind::For: {
        Op op{.kind = OpKind::For, .from = from, .node = &n};
        Nodes(n.body, from, blocks, depth, op.body);
        Nodes(n.else_body, from, blocks, depth, op.else_body);
        out.push_back(std::move(op));
        return;
      }
      case NodeKind::Block:
        // The most derived page's version of the block.
        if (const BlockDef* b = FindBlock(blocks, n.text)) Nodes(b->node->body, b->from, blocks, depth, out);
        else Nodes(n.body, from, blocks, depth, out);
        return;
      case NodeKind::Include: {
        OpList body;
        const size_t parts = program_->parts.size();
        if (!Page(n.text, depth, body)) {
          // Left to the render, which fails there if it reaches it (or
          // renders what the file holds by then).
          program_->parts.resize(parts);
          out.push_back(Op{.kind = OpKind::Include, .from = from, .node = &n, .depth = depth});
          return;
        }
        if (SetsVariables(body)) {
          out.push_back(Op{.kind = OpKind::Scope, .from = from, .body = std::move(body)});
          return;
        }
        // Nothing it sets: in place, its texts joined with the ones around.
        for (Op& op : body) {
          if (op.kind == OpKind::Text) AppendText(out, op);
          else out.push_back(std::move(op));
        }
        return;
      }
    }
  }

  void AppendText(OpList& out, std::string_view text, int line, const Template* from) {
    if (out.empty() || out.back().kind != OpKind::Text) out.push_back(Op{.kind = OpKind::Text, .from = from});
    Op& op = out.back();
    op.text += text;
    op.pieces.push_back({op.text.size(), line, from});
  }
  void AppendText(OpList& out, const Op& text) {
    size_t base = 0;
    for (const TextPiece& p : text.pieces) {
      AppendText(out, std::string_view(text.text).substr(base, p.end - base), p.line, p.from);
      base = p.end;
    }
  }

  const Engine& engine_;
  const uint64_t generation_;
  Program* program_ = nullptr;
};

std::shared_ptr<const void> Engine::Current(std::string_view name) const {
  if (run_ == Run::Interpreted) return nullptr;
  return Compiled(name, Changes());
}

std::shared_ptr<const Program> Engine::Compiled(std::string_view name, uint64_t generation) const {
  std::shared_ptr<const Program> kept;
  {
    std::lock_guard lock(programs_mu_);
    if (auto it = programs_.find(name); it != programs_.end()) {
      // Without reloading, or with nothing changed since it was last found
      // current, the kept program is the answer.
      if (!reload_ || (generation != 0 && it->second.checked >= generation)) return it->second.program;
      kept = it->second.program;
    }
  }
  if (kept) {
    bool current = true;
    for (const auto& [part, parsed] : kept->parts) {
      auto t = Load(part, generation);
      if (!t || *t != parsed) {
        current = false;
        break;
      }
    }
    if (current) {
      std::lock_guard lock(programs_mu_);
      if (auto it = programs_.find(name); it != programs_.end() && it->second.program == kept)
        it->second.checked = generation;
      return kept;
    }
  }
  auto program = Linker(*this, generation).Link(name);
  if (!program) return nullptr;
  std::lock_guard lock(programs_mu_);
  programs_.insert_or_assign(std::string(name), CompiledPage{program, generation});
  return program;
}

}  // namespace vorn::tmpl
