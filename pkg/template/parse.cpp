// Lexing and parsing of templates: the source is cut into text, {{ output }},
// {% tag %} and {# comment #} pieces, then the tags are parsed into a tree of
// nodes with a recursive-descent expression parser.
#include <algorithm>
#include <cctype>
#include <atomic>
#include <charconv>
#include <mutex>
#include <unordered_map>

#include <fmt/core.h>

#include "pkg/template/ast.h"

namespace vorn::tmpl {

// Turns template source into a Template tree, with TemplateError as the way out when it cannot.
// Parse runs the Lexer over the whole source first, so an unclosed tag anywhere is reported before
// an error inside an earlier tag. Parser then walks the pieces with one shared position: its
// statement methods call ParseBody for what they enclose, and ParseBody stops at their end tag
// without consuming it. What a tag holds goes through ExprLexer and a fresh ExprParser, which work
// on tokens alone. NameNumber keeps a table shared by the whole process and guarded by a mutex, so
// templates parsed on different threads agree on the numbers.
std::string PositionedError(std::string_view name, int line, std::string_view stage,
                            std::string_view message) {
  return fmt::format("{}\"{}\":{}: {}: {}", kErrorMarker, name, line, stage, message);
}

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
// The cast matters: std::isalpha is undefined for negative values, which a plain char can hold for
// bytes above 127.
bool IsIdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// ---- pieces of the source

enum class PieceKind { Text, Output, Tag };

// The text is a copy, so pieces do not depend on the source staying alive. The parser moves it out
// of Text pieces, but keeps views into the text of tags while it parses them.
struct Piece {
  PieceKind kind;
  std::string text;  // Text: the text; Output/Tag: the inside, trimmed
  int line = 0;      // line where the piece starts
};

class Lexer {
 public:
  Lexer(std::string_view name, std::string_view src) : name_(name), src_(src) {}

  // Each round takes the text up to the next opener and then the tag behind it, so pos always
  // stands just after a tag. Adjacent tags give empty text, which is dropped, and a comment gives
  // no piece.
  std::vector<Piece> Run() {
    std::vector<Piece> out;
    size_t pos = 0;
    int line = 1;
    bool trim_next = false;  // the previous tag ended in "-": trim leading blanks
    while (pos < src_.size()) {
      size_t open = FindOpen(pos);
      std::string text(src_.substr(pos, open - pos));
      int text_line = line;
      line += Count(text);
      if (trim_next) {
        size_t i = 0;
        while (i < text.size() && IsSpace(text[i])) i++;
        // Lines of trimmed text still count for what follows; only the
        // text's start line changes.
        text_line += Count(std::string_view(text).substr(0, i));
        text.erase(0, i);
        // The mark reaches only the text directly behind its tag. In "{{ a -}}{{ b }} c" that text
        // is empty, the mark is spent there, and the blank before c stays.
        trim_next = false;
      }
      if (open == src_.size()) {
        if (!text.empty()) out.push_back({PieceKind::Text, std::move(text), text_line});
        break;
      }
      // In range, because FindOpen only returns a position before the end when a second character
      // follows it.
      char kind = src_[open + 1];  // '{', '%' or '#'
      size_t inner = open + 2;
      // A "-" right after the opener is a trim mark, not a sign: "{{-1}}" outputs 1, while "{{ -1
      // }}" outputs -1.
      bool trim_before = inner < src_.size() && src_[inner] == '-';
      if (trim_before) {
        inner++;
        while (!text.empty() && IsSpace(text.back())) text.pop_back();
      }
      if (!text.empty()) out.push_back({PieceKind::Text, std::move(text), text_line});

      int tag_line = line;
      std::string_view closer = kind == '{' ? "}}" : kind == '%' ? "%}" : "#}";
      // Comments are searched without regard to quotes, so an apostrophe as in "{# don't #}" does
      // not hide the end.
      size_t close = kind == '#' ? src_.find(closer, inner) : FindClose(inner, closer);
      if (close == std::string_view::npos) {
        std::string opener = kind == '{' ? "{{" : kind == '%' ? "{%" : "{#";
        throw TemplateError(name_, tag_line, "parse", "unclosed " + opener);
      }
      size_t inner_end = close;
      // The comparison keeps one "-" from counting twice: in "{{-}}" it was taken as the opening
      // mark, inner equals close, and the text after the tag is not trimmed.
      if (inner_end > inner && src_[inner_end - 1] == '-') {
        inner_end--;
        trim_next = true;
      }
      std::string_view body = src_.substr(inner, inner_end - inner);
      // Newlines inside the tag count for what follows; the tag itself keeps tag_line, where it
      // opened.
      line += Count(src_.substr(open, close + 2 - open));
      pos = close + 2;
      // Skipped only here, after its newlines and trim marks have taken effect like those of other
      // tags.
      if (kind == '#') continue;
      out.push_back({kind == '{' ? PieceKind::Output : PieceKind::Tag, Trim(body), tag_line});
    }
    return out;
  }

 private:
  static int Count(std::string_view s) {
    int n = 0;
    for (char c : s) n += c == '\n';
    return n;
  }
  static std::string Trim(std::string_view s) {
    while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
    return std::string(s);
  }
  // Gives the size of the source when there is no further opener, which Run takes as the last
  // text. A lone "{" at the very end is text.
  size_t FindOpen(size_t pos) const {
    for (size_t i = pos; i + 1 < src_.size(); i++)
      if (src_[i] == '{' && (src_[i + 1] == '{' || src_[i + 1] == '%' || src_[i + 1] == '#'))
        return i;
    return src_.size();
  }
  // The closing delimiter, skipping string literals inside the tag.
  size_t FindClose(size_t pos, std::string_view closer) const {
    // The quote that opened the current literal, or 0 outside one. The other kind of quote does
    // not end it, so "}}" within "it's }}" is passed over.
    char quote = 0;
    for (size_t i = pos; i < src_.size(); i++) {
      char c = src_[i];
      if (quote) {
        // Steps over the escaped character, so that \" does not end the literal. This has to agree
        // with how ExprLexer reads strings, or the two would see different ends.
        if (c == '\\') i++;
        else if (c == quote) quote = 0;
        continue;
      }
      if (c == '"' || c == '\'') quote = c;
      else if (src_.substr(i, closer.size()) == closer) return i;
    }
    return std::string_view::npos;
  }

  std::string_view name_;
  std::string_view src_;
};

// ---- expression tokens

enum class Tok { End, Ident, Int, Float, String, Op };

struct Token {
  Tok kind = Tok::End;
  std::string text;  // Ident, Op: the spelling; String: the decoded text
  int64_t i = 0;
  double d = 0;
};

// Holds the name by reference, so the string passed in must outlive the lexer; Parser passes the
// name stored in its Template.
class ExprLexer {
 public:
  ExprLexer(std::string_view src, const std::string& name, int line)
      : src_(src), name_(name), line_(line) {}

  // The result ends in an End token even for blank input. ExprParser relies on it: Peek stops
  // there, and the list is never empty.
  std::vector<Token> Run() {
    std::vector<Token> out;
    size_t i = 0;
    while (i < src_.size()) {
      char c = src_[i];
      if (IsSpace(c)) { i++; continue; }
      if (IsIdentStart(c)) {
        size_t j = i;
        while (j < src_.size() && IsIdentChar(src_[j])) j++;
        out.push_back({Tok::Ident, std::string(src_.substr(i, j - i))});
        i = j;
        continue;
      }
      // Numbers start with a digit and carry no sign; a "-" becomes an operator of its own, which
      // ParseUnary or ParseAdditive handles.
      if (std::isdigit(static_cast<unsigned char>(c))) {
        size_t j = i;
        while (j < src_.size() && std::isdigit(static_cast<unsigned char>(src_[j]))) j++;
        bool is_float = false;
        // A dot belongs to the number only when a digit follows. In "rows.0.name" the 0 therefore
        // stays an Int, and the second dot is left for the field access.
        if (j + 1 < src_.size() && src_[j] == '.' &&
            std::isdigit(static_cast<unsigned char>(src_[j + 1]))) {
          is_float = true;
          j++;
          while (j < src_.size() && std::isdigit(static_cast<unsigned char>(src_[j]))) j++;
        }
        if (j < src_.size() && (src_[j] == 'e' || src_[j] == 'E')) {
          // Looks ahead with k and moves j only once a digit is found: "2e5" is a Float, while
          // "2e" gives the Int 2 and the name e.
          size_t k = j + 1;
          if (k < src_.size() && (src_[k] == '+' || src_[k] == '-')) k++;
          if (k < src_.size() && std::isdigit(static_cast<unsigned char>(src_[k]))) {
            is_float = true;
            j = k;
            while (j < src_.size() && std::isdigit(static_cast<unsigned char>(src_[j]))) j++;
          }
        }
        std::string_view num = src_.substr(i, j - i);
        Token t;
        if (is_float) {
          t.kind = Tok::Float;
          auto r = std::from_chars(num.data(), num.data() + num.size(), t.d);
          if (r.ec != std::errc()) Fail("malformed number " + std::string(num));
        } else {
          t.kind = Tok::Int;
          auto r = std::from_chars(num.data(), num.data() + num.size(), t.i);
          // Too many digits for int64_t is an error instead of a wrapped value:
          // 9223372036854775807 still passes, one more does not.
          if (r.ec != std::errc()) Fail("number out of range " + std::string(num));
        }
        out.push_back(std::move(t));
        i = j;
        continue;
      }
      if (c == '"' || c == '\'') {
        std::string s;
        size_t j = i + 1;
        // The loop needs no condition: it leaves at the closing quote, and Fail throws when the
        // source runs out first.
        for (;; j++) {
          if (j >= src_.size()) Fail("unterminated string literal");
          char d = src_[j];
          if (d == c) break;
          // A backslash as the last character has nothing to escape and is taken as text; the next
          // round then reports the literal as unterminated.
          if (d == '\\' && j + 1 < src_.size()) {
            char e = src_[++j];
            switch (e) {
              case 'n': s += '\n'; break;
              case 't': s += '\t'; break;
              case 'r': s += '\r'; break;
              default: s += e; break;  // \\ \" \' and anything else as itself
            }
            continue;
          }
          s += d;
        }
        out.push_back({Tok::String, std::move(s)});
        i = j + 1;
        continue;
      }
      // Tried before the single characters, since "<=" would otherwise be read as "<" and "=". A
      // "!" is only known as part of "!=".
      static constexpr std::string_view kTwo[] = {"==", "!=", "<=", ">="};
      bool two = false;
      for (auto op : kTwo)
        if (src_.substr(i, 2) == op) {
          out.push_back({Tok::Op, std::string(op)});
          i += 2;
          two = true;
          break;
        }
      if (two) continue;
      if (std::string_view("<>()[].,|~+-=").find(c) != std::string_view::npos) {
        out.push_back({Tok::Op, std::string(1, c)});
        i++;
        continue;
      }
      Fail(fmt::format("unexpected character '{}'", c));
    }
    out.push_back({Tok::End, ""});
    return out;
  }

 private:
  [[noreturn]] void Fail(const std::string& msg) {
    throw TemplateError(name_, line_, "parse", msg);
  }
  std::string_view src_;
  const std::string& name_;
  int line_;
};

// ---- expression parser

class ExprParser {
 public:
  // Takes over the tokens but refers to the name, which must outlive the parser. The methods below
  // run from the loosest binding to the tightest: or, and, not, comparison, "~", "+" and "-",
  // unary minus, filters and tests, then fields and indexes.
  ExprParser(std::vector<Token> toks, const std::string& name, int line)
      : toks_(std::move(toks)), name_(name), line_(line) {}

  // Entry point for a whole expression, and again for what stands in parentheses, brackets and
  // filter arguments. It stops at the first token that does not fit, so a caller that wants
  // nothing more must call ExpectEnd.
  ExprPtr ParseExpression() {
    Nest guard(*this);
    return ParseOr();
  }

  bool AtEnd() const { return Peek().kind == Tok::End; }
  const Token& Peek(size_t ahead = 0) const {
    // Clamped to the End token, so looking ahead near the end is harmless. pos_ itself does not
    // pass End, as it moves only over tokens that were recognised.
    size_t i = std::min(pos_ + ahead, toks_.size() - 1);
    return toks_[i];
  }
  bool IsOp(std::string_view op, size_t ahead = 0) const {
    return Peek(ahead).kind == Tok::Op && Peek(ahead).text == op;
  }
  bool IsWord(std::string_view w, size_t ahead = 0) const {
    return Peek(ahead).kind == Tok::Ident && Peek(ahead).text == w;
  }
  void ExpectOp(std::string_view op) {
    if (!IsOp(op)) Fail(fmt::format("expected '{}'{}", op, Found()));
    pos_++;
  }
  std::string ExpectIdent(std::string_view what) {
    if (Peek().kind != Tok::Ident) Fail(fmt::format("expected {}{}", what, Found()));
    return toks_[pos_++].text;
  }
  void ExpectEnd() {
    if (!AtEnd()) Fail("unexpected " + Describe(Peek()));
  }
  [[noreturn]] void Fail(const std::string& msg) const {
    throw TemplateError(name_, line_, "parse", msg);
  }

 private:
  static std::string Describe(const Token& t) {
    switch (t.kind) {
      case Tok::End: return "end of expression";
      case Tok::String: return "string \"" + t.text + "\"";
      case Tok::Int: return "number " + std::to_string(t.i);
      case Tok::Float: return "number";
      default: return "'" + t.text + "'";
    }
  }
  std::string Found() const { return ", found " + Describe(Peek()); }

  // Counts the parser's own recursion (parentheses, list literals, not,
  // unary minus), which builds no node of its own for every level.
  struct Nest {
    explicit Nest(ExprParser& p) : p_(p) {
      if (++p_.recursion_ > kMaxNesting) p_.Fail(fmt::format("expression nested more than {} deep", kMaxNesting));
    }
    ~Nest() { p_.recursion_--; }
    ExprParser& p_;
  };

  // All nodes of an expression get the line where their tag starts, also when the tag spans
  // several lines. The depth stays 1, which is right for a leaf; nodes with children must go
  // through Finish.
  ExprPtr Make(ExprKind k) {
    auto e = std::make_unique<Expr>();
    e->kind = k;
    e->line = line_;
    return e;
  }
  // Sets e's height from its children, failing past kMaxNesting: chains of
  // filters, fields and operators grow the tree without recursing here.
  ExprPtr Finish(ExprPtr e) {
    // For a.b.c the name has height 1, a.b has 2 and the whole has 3. The children must be in
    // place before the call, and finished themselves, since only their stored depth is read.
    int d = e->base ? e->base->depth : 0;
    for (const auto& a : e->args) d = std::max(d, a->depth);
    e->depth = d + 1;
    if (e->depth > kMaxNesting) Fail(fmt::format("expression nested more than {} deep", kMaxNesting));
    return e;
  }
  // The left side goes to base and the right to args[0]. op means something only for the Binary
  // kind; And and Or leave it at its default.
  ExprPtr MakeBinary(ExprKind k, ExprPtr l, ExprPtr r, BinOp op = BinOp::Eq) {
    auto e = Make(k);
    e->op = op;
    e->base = std::move(l);
    e->args.push_back(std::move(r));
    return Finish(std::move(e));
  }

  ExprPtr ParseOr() {
    auto l = ParseAnd();
    while (IsWord("or")) {
      pos_++;
      // The tree so far becomes the left side, so operators of one level group from the left: "a
      // or b or c" is (a or b) or c, and its height grows by one for each operator.
      l = MakeBinary(ExprKind::Or, std::move(l), ParseAnd());
    }
    return l;
  }
  ExprPtr ParseAnd() {
    auto l = ParseNot();
    while (IsWord("and")) {
      pos_++;
      l = MakeBinary(ExprKind::And, std::move(l), ParseNot());
    }
    return l;
  }
  // Binds looser than comparison: "not a == b" is not (a == b). It recurses for "not not a", hence
  // the guard. The "not" of "a not in b" does not get here, as it stands after an operand.
  ExprPtr ParseNot() {
    if (IsWord("not")) {
      Nest guard(*this);
      pos_++;
      auto e = Make(ExprKind::Not);
      e->base = ParseNot();
      return Finish(std::move(e));
    }
    return ParseComparison();
  }
  // Comparisons group from the left and are not chained: "a < b < c" compares the result of a < b
  // with c.
  ExprPtr ParseComparison() {
    auto l = ParseConcat();
    for (;;) {
      BinOp op;
      if (IsOp("==")) op = BinOp::Eq;
      else if (IsOp("!=")) op = BinOp::Ne;
      else if (IsOp("<")) op = BinOp::Lt;
      else if (IsOp(">")) op = BinOp::Gt;
      else if (IsOp("<=")) op = BinOp::Le;
      else if (IsOp(">=")) op = BinOp::Ge;
      else if (IsWord("in")) op = BinOp::In;
      else if (IsWord("not") && IsWord("in", 1)) {
        op = BinOp::NotIn;
        // Steps over "not"; the step shared by all operators below takes "in". Without the look at
        // the second word, a "not" that belongs to no "in" would be swallowed.
        pos_++;
      } else {
        return l;
      }
      pos_++;
      l = MakeBinary(ExprKind::Binary, std::move(l), ParseConcat(), op);
    }
  }
  // Looser than "+" and "-": "a ~ b + 1" joins a with the sum b + 1.
  ExprPtr ParseConcat() {
    auto l = ParseAdditive();
    while (IsOp("~")) {
      pos_++;
      l = MakeBinary(ExprKind::Binary, std::move(l), ParseAdditive(), BinOp::Concat);
    }
    return l;
  }
  ExprPtr ParseAdditive() {
    auto l = ParseUnary();
    for (;;) {
      if (IsOp("+")) {
        pos_++;
        l = MakeBinary(ExprKind::Binary, std::move(l), ParseUnary(), BinOp::Add);
      } else if (IsOp("-")) {
        pos_++;
        l = MakeBinary(ExprKind::Binary, std::move(l), ParseUnary(), BinOp::Sub);
      } else {
        return l;
      }
    }
  }
  // The minus covers the filters behind its operand: "-x|length" is -(x|length). In "-a + b" it
  // covers a alone, because the "+" is left to ParseAdditive.
  ExprPtr ParseUnary() {
    if (IsOp("-")) {
      Nest guard(*this);
      pos_++;
      auto e = Make(ExprKind::Neg);
      e->base = ParseUnary();
      return Finish(std::move(e));
    }
    return ParseFiltered();
  }
  // postfix ( "|" filter [ "(" args ")" ] | "is" [ "not" ] test )*
  ExprPtr ParseFiltered() {
    // Filters and tests bind tighter than the operators: "a ~ b|upper" changes only b, and "a + b
    // is defined" tests only b. Each round wraps what was read so far, so "x|lower|join" applies
    // lower first.
    auto e = ParsePostfix();
    for (;;) {
      if (IsOp("|")) {
        pos_++;
        auto f = Make(ExprKind::Filter);
        f->name = ExpectIdent("a filter name");
        static constexpr std::pair<std::string_view, FilterKind> kFilters[] = {
            {"length", FilterKind::Length}, {"json", FilterKind::Json},
            {"default", FilterKind::Default}, {"safe", FilterKind::Safe},
            {"raw", FilterKind::Raw}, {"upper", FilterKind::Upper},
            {"lower", FilterKind::Lower}, {"join", FilterKind::Join},
            {"fixed", FilterKind::Fixed}, {"datetime", FilterKind::DateTime},
            {"urlencode", FilterKind::UrlEncode}};
        auto known = std::find_if(std::begin(kFilters), std::end(kFilters),
                                  [&](const auto& k) { return k.first == f->name; });
        // An unknown name fails while parsing, even in a branch that would not be rendered. The
        // number and types of the arguments are not checked here.
        if (known == std::end(kFilters)) Fail("unknown filter '" + f->name + "'");
        f->filter = known->second;
        f->base = std::move(e);
        if (IsOp("(")) {
          pos_++;
          if (!IsOp(")")) {
            for (;;) {
              f->args.push_back(ParseExpression());
              // After a comma another expression is required, so "join(a,)" fails with "expected a
              // value".
              if (IsOp(",")) { pos_++; continue; }
              break;
            }
          }
          ExpectOp(")");
        }
        e = Finish(std::move(f));
      } else if (IsWord("is")) {
        pos_++;
        auto t = Make(ExprKind::Test);
        if (IsWord("not")) {
          pos_++;
          t->negated = true;
        }
        t->name = ExpectIdent("a test name");
        // "null" and "none" are the same test: both leave defined_test false.
        if (t->name != "defined" && t->name != "none" && t->name != "null")
          Fail("unknown test '" + t->name + "'");
        t->defined_test = t->name == "defined";
        t->base = std::move(e);
        e = Finish(std::move(t));
      } else {
        return e;
      }
    }
  }
  ExprPtr ParsePostfix() {
    auto e = ParsePrimary();
    for (;;) {
      if (IsOp(".")) {
        pos_++;
        auto a = Make(ExprKind::Attr);
        if (Peek().kind == Tok::Int) {  // list.0 reads as list[0]
          auto lit = Make(ExprKind::Literal);
          lit->value = Value(toks_[pos_++].i);
          a->kind = ExprKind::Index;
          a->args.push_back(std::move(lit));
          // Read before e is moved into base below; afterwards there would be nothing to look at.
          // For "user.name" the base is a name and the flag is true; for "(a ~ b).x" the base is
          // computed anew and it is false.
          a->reads_only = ReadsOnly(*e);
        } else {
          a->name = ExpectIdent("a field name after '.'");
          a->reads_only = ReadsOnly(*e);
        }
        a->base = std::move(e);
        e = Finish(std::move(a));
      } else if (IsOp("[")) {
        pos_++;
        auto a = Make(ExprKind::Index);
        a->args.push_back(ParseExpression());
        // The key has to be a literal as well: rows[0] qualifies, rows[i] does not. The result
        // feeds the next step, so rows[0].name qualifies too.
        a->reads_only = ReadsOnly(*e) && a->args[0]->kind == ExprKind::Literal;
        a->base = std::move(e);
        ExpectOp("]");
        e = Finish(std::move(a));
      } else {
        return e;
      }
    }
  }
  ExprPtr ParsePrimary() {
    // The reference stays valid while pos_ moves and nested expressions are parsed, because toks_
    // is not changed after construction.
    const Token& t = Peek();
    switch (t.kind) {
      case Tok::Int: {
        auto e = Make(ExprKind::Literal);
        e->value = Value(t.i);
        pos_++;
        return e;
      }
      case Tok::Float: {
        auto e = Make(ExprKind::Literal);
        e->value = Value(t.d);
        pos_++;
        return e;
      }
      case Tok::String: {
        auto e = Make(ExprKind::Literal);
        e->value = Value(t.text);
        pos_++;
        return e;
      }
      case Tok::Ident: {
        // Starts as a Literal for the constant words and turns into a Name below when the word is
        // none of them. These words therefore cannot be read as variables.
        auto e = Make(ExprKind::Literal);
        if (t.text == "true" || t.text == "True") e->value = Value(true);
        else if (t.text == "false" || t.text == "False") e->value = Value(false);
        else if (t.text == "null" || t.text == "none" || t.text == "None") e->value = Value();
        else {
          // Operator words cannot stand as values, so "a and or b" fails at "or" instead of
          // looking up a variable of that name.
          static constexpr std::string_view kReserved[] = {"and", "or", "not", "in", "is"};
          for (auto w : kReserved)
            if (t.text == w) Fail("unexpected '" + t.text + "'");
          e->kind = ExprKind::Name;
          e->name = t.text;
          e->number = NameNumber(e->name);
        }
        pos_++;
        return e;
      }
      case Tok::Op:
        if (t.text == "(") {
          pos_++;
          auto e = ParseExpression();
          ExpectOp(")");
          // Parentheses leave no node behind; only the recursion count sees them.
          return e;
        }
        if (t.text == "[") {
          pos_++;
          auto e = Make(ExprKind::ListLit);
          if (!IsOp("]")) {
            for (;;) {
              e->args.push_back(ParseExpression());
              if (IsOp(",")) { pos_++; continue; }
              break;
            }
          }
          ExpectOp("]");
          e = Finish(std::move(e));
          // A list of literals is a literal itself: built once, here.
          if (std::all_of(e->args.begin(), e->args.end(),
                          [](const ExprPtr& a) { return a->kind == ExprKind::Literal; })) {
            // Inner lists were folded first, so [[1, 2], [3]] becomes one literal as well, and so
            // does the empty list. The depth set by Finish is kept, so the literal still counts
            // with the height of the nested list.
            List items;
            items.reserve(e->args.size());
            for (const auto& a : e->args) items.push_back(a->value);
            e->kind = ExprKind::Literal;
            e->value = Value(std::move(items));
            e->args.clear();
          }
          return e;
        }
        break;
      case Tok::End:
        break;
    }
    Fail("expected a value" + Found());
  }

  std::vector<Token> toks_;
  size_t pos_ = 0;
  const std::string& name_;
  int line_;
  int recursion_ = 0;
};

// ---- statement parser

class Parser {
 public:
  Parser(std::string_view name, std::vector<Piece> pieces)
      : pieces_(std::move(pieces)) {
    t_ = std::make_shared<Template>();
    t_->name = std::string(name);
  }

  std::shared_ptr<const Template> Run() {
    std::string end = ParseBody(t_->nodes, {}, /*top=*/true);
    (void)end;
    return t_;
  }

 private:
  // Tokenises src at once, so lexical errors come before grammar errors. The result refers to
  // t_->name, which lives as long as this Parser holds the Template.
  ExprParser Expr(std::string_view src, int line) {
    return ExprParser(ExprLexer(src, t_->name, line).Run(), t_->name, line);
  }
  ExprPtr ParseFullExpr(std::string_view src, int line) {
    auto p = Expr(src, line);
    if (p.AtEnd()) p.Fail("empty expression");
    auto e = p.ParseExpression();
    p.ExpectEnd();
    return e;
  }
  [[noreturn]] void Fail(int line, const std::string& msg) {
    throw TemplateError(t_->name, line, "parse", msg);
  }
  // The word ends at the first character that cannot be in a name: "if(x)" gives "if" and leaves
  // "(x)" for the expression.
  static std::string_view FirstWord(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && IsIdentChar(s[i])) i++;
    return s.substr(0, i);
  }

  // Parses nodes into out until one of the end tags (returned) or the end of
  // the source (only allowed at the top level). opener/opener_line describe
  // the open statement for the "unclosed" error.
  std::string ParseBody(NodeList& out, std::vector<std::string_view> enders, bool top,
                        std::string_view opener = {}, int opener_line = 0) {
    while (pos_ < pieces_.size()) {
      // The reference, and the views into its text below, hold across the nested calls because
      // pieces_ does not grow or shrink.
      Piece& p = pieces_[pos_];
      if (p.kind == PieceKind::Text) {
        auto n = std::make_unique<Node>();
        n->kind = NodeKind::Text;
        n->line = p.line;
        n->text = std::move(p.text);
        out.push_back(std::move(n));
        pos_++;
        continue;
      }
      if (p.kind == PieceKind::Output) {
        auto n = std::make_unique<Node>();
        n->kind = NodeKind::Output;
        n->line = p.line;
        n->expr = ParseFullExpr(p.text, p.line);
        out.push_back(std::move(n));
        pos_++;
        continue;
      }
      std::string_view word = FirstWord(p.text);
      // End tags are checked before the known tags, and pos_ is left on the one found, so the
      // caller can read the rest of its text and must step over it itself. One that fits another
      // statement, such as endfor inside an if, falls through to the "unexpected" error.
      for (auto e : enders)
        if (word == e) return std::string(word);
      pos_++;
      std::string_view rest = std::string_view(p.text).substr(word.size());
      int line = p.line;
      if (word == "if") {
        out.push_back(ParseIf(rest, line));
      } else if (word == "for") {
        out.push_back(ParseFor(rest, line));
      } else if (word == "block") {
        out.push_back(ParseBlock(rest, line));
      } else if (word == "include") {
        auto n = std::make_unique<Node>();
        n->kind = NodeKind::Include;
        n->line = line;
        n->text = ParseNameArg(rest, line, "include");
        out.push_back(std::move(n));
      } else if (word == "set") {
        out.push_back(ParseSet(rest, line));
      } else if (word == "extends") {
        if (!top || depth_ != 0) Fail(line, "{% extends %} must be at the top level");
        if (t_->extends) Fail(line, "more than one {% extends %}");
        t_->extends = ParseNameArg(rest, line, "extends");
        t_->extends_line = line;
      } else if (word.empty()) {
        Fail(line, "empty tag");
      } else if (word == "endif" || word == "endfor" || word == "endblock" || word == "else" ||
                 word == "elif") {
        Fail(line, fmt::format("unexpected {{% {} %}}", word));
      } else {
        Fail(line, fmt::format("unknown tag '{}'", word));
      }
    }
    // Inside a statement the source must not end, so when a nested ParseBody returns,
    // pieces_[pos_] is an end tag. The callers index it without a check.
    if (!top) Fail(opener_line, fmt::format("unclosed {{% {} %}}", opener));
    return "";
  }

  // The one quoted template name of {% include %} and {% extends %}.
  std::string ParseNameArg(std::string_view rest, int line, std::string_view tag) {
    auto toks = ExprLexer(rest, t_->name, line).Run();
    // Two tokens are the string and End, so an unquoted name, an expression or a second argument
    // is refused. The text returned has its escapes decoded.
    if (toks.size() != 2 || toks[0].kind != Tok::String)
      Fail(line, fmt::format("{{% {} %}} needs one template name in quotes", tag));
    return toks[0].text;
  }

  std::unique_ptr<Node> ParseIf(std::string_view rest, int line) {
    auto n = std::make_unique<Node>();
    n->kind = NodeKind::If;
    n->line = line;
    // Undone by depth_-- once endif is read. Errors in between throw out of Parse and end this
    // Parser, so the count needs no repair there.
    Deeper(line);
    ExprPtr cond = ParseFullExpr(rest, line);
    // One round per branch: cond holds the condition of the branch about to be read. For if a,
    // elif b, else the branches become a, b and null in source order, and the null one is the
    // else.
    for (;;) {
      IfBranch b;
      b.cond = std::move(cond);
      bool is_else = !b.cond;
      std::string end = ParseBody(b.body, {"elif", "else", "endif"}, false, "if", line);
      n->branches.push_back(std::move(b));
      Piece& p = pieces_[pos_];
      std::string_view tail = std::string_view(p.text).substr(end.size());
      int tag_line = p.line;
      pos_++;
      if (end == "endif") {
        ExpectNothing(tail, tag_line, "endif");
        break;
      }
      // After else only endif may follow; a second else or a late elif ends here.
      if (is_else) Fail(tag_line, fmt::format("{{% {} %}} after {{% else %}}", end));
      if (end == "elif") {
        cond = ParseFullExpr(tail, tag_line);
      } else {
        ExpectNothing(tail, tag_line, "else");
        cond = nullptr;
      }
    }
    depth_--;
    return n;
  }

  std::unique_ptr<Node> ParseFor(std::string_view rest, int line) {
    auto n = std::make_unique<Node>();
    n->kind = NodeKind::For;
    n->line = line;
    auto p = Expr(rest, line);
    // The variables are read as plain tokens: the expression parser would take "x in items" as one
    // membership test and leave no loop.
    n->var1 = p.ExpectIdent("a loop variable");
    if (p.IsOp(",")) {
      p.ExpectOp(",");
      n->var2 = p.ExpectIdent("a second loop variable");
      n->number2 = NameNumber(n->var2);
    }
    // number2 stays 0 when there is no second variable, the number the table gives the empty name.
    n->number1 = NameNumber(n->var1);
    if (!p.IsWord("in")) p.Fail("expected 'in' in {% for %}");
    p.ExpectIdent("in");
    n->expr = p.ParseExpression();
    p.ExpectEnd();
    Deeper(line);
    std::string end = ParseBody(n->body, {"else", "endfor"}, false, "for", line);
    Piece* tag = &pieces_[pos_];
    pos_++;
    if (end == "else") {
      // 4 and, further down, 6 are the lengths of "else" and "endfor"; ParseBody has already
      // matched the word.
      ExpectNothing(std::string_view(tag->text).substr(4), tag->line, "else");
      // Only endfor ends this part, so a second else is reported as unexpected. The opener is
      // still the for, which gives an unclosed loop the line where it began.
      ParseBody(n->else_body, {"endfor"}, false, "for", line);
      tag = &pieces_[pos_];
      pos_++;
    }
    ExpectNothing(std::string_view(tag->text).substr(6), tag->line, "endfor");
    depth_--;
    return n;
  }

  std::unique_ptr<Node> ParseBlock(std::string_view rest, int line) {
    auto n = std::make_unique<Node>();
    n->kind = NodeKind::Block;
    n->line = line;
    auto p = Expr(rest, line);
    n->text = p.ExpectIdent("a block name");
    p.ExpectEnd();
    // Nested blocks share this one map with outer ones, so a name must be unique in the whole
    // template, not just on its level.
    if (t_->blocks.count(n->text)) Fail(line, "block '" + n->text + "' defined twice");
    Deeper(line);
    ParseBody(n->body, {"endblock"}, false, "block", line);
    // Again after the body: a block of the same name inside it would be its
    // own override, and rendering it would never end.
    if (t_->blocks.count(n->text)) Fail(line, "block '" + n->text + "' defined twice");
    Piece& tag = pieces_[pos_];
    pos_++;
    // "{% endblock %}" or "{% endblock name %}" with the same name.
    auto q = Expr(std::string_view(tag.text).substr(8), tag.line);
    if (!q.AtEnd()) {
      std::string closing = q.ExpectIdent("a block name");
      q.ExpectEnd();
      if (closing != n->text)
        Fail(tag.line, fmt::format("{{% endblock {} %}} closes block '{}'", closing, n->text));
    }
    depth_--;
    // A plain pointer into the tree: the node sits on the heap and keeps its address when its
    // unique_ptr moves into the parent's list. It is valid as long as the Template, which owns
    // both.
    t_->blocks[n->text] = n.get();
    return n;
  }

  std::unique_ptr<Node> ParseSet(std::string_view rest, int line) {
    auto n = std::make_unique<Node>();
    n->kind = NodeKind::Set;
    n->line = line;
    auto p = Expr(rest, line);
    n->var1 = p.ExpectIdent("a variable name");
    // Shares the table with names in expressions, so a later {{ x }} carries the same number as
    // this x.
    n->number1 = NameNumber(n->var1);
    // "==" is a token of its own, so "set x == 1" fails here.
    p.ExpectOp("=");
    n->expr = p.ParseExpression();
    p.ExpectEnd();
    return n;
  }

  // Enters one more level of if/for/block, failing past kMaxNesting.
  void Deeper(int line) {
    if (++depth_ > kMaxNesting) Fail(line, fmt::format("statements nested more than {} deep", kMaxNesting));
  }

  void ExpectNothing(std::string_view tail, int line, std::string_view tag) {
    for (char c : tail)
      if (!IsSpace(c)) Fail(line, fmt::format("unexpected text in {{% {} %}}", tag));
  }

  std::vector<Piece> pieces_;
  size_t pos_ = 0;
  int depth_ = 0;
  std::shared_ptr<Template> t_;
};

}  // namespace

namespace {
// Starts at 2 for the two names the table begins with; the two must be changed together.
std::atomic<uint32_t> name_count{2};
}  // namespace

uint32_t NameNumber(std::string_view name) {
  // Names only come from parsing templates: the table stays small. "loop"
  // is number kLoopName.
  static std::mutex mu;
  // The first entries must fill the numbers from 0 without a gap, since the next new name gets the
  // size of the table.
  static std::unordered_map<std::string, uint32_t> numbers{{"", 0}, {"loop", kLoopName}};
  std::lock_guard lock(mu);
  // The size is taken before the insertion: the first new name finds two entries, gets 2, and the
  // count becomes 3. A known name keeps its number and the offered one is dropped. Nothing is
  // removed, so numbers stay dense and are not reused.
  auto [it, added] = numbers.try_emplace(std::string(name), static_cast<uint32_t>(numbers.size()));
  // Stored under the lock, so the count cannot step back when two threads add names. Relaxed order
  // is enough for the number alone; it does not make other data visible to the reader.
  if (added) name_count.store(static_cast<uint32_t>(numbers.size()), std::memory_order_relaxed);
  return it->second;
}

uint32_t NameCount() { return name_count.load(std::memory_order_relaxed); }

// The tree owns its strings, so source may go away once this returns.
std::shared_ptr<const Template> Parse(std::string_view name, std::string_view source) {
  return Parser(name, Lexer(name, source).Run()).Run();
}

}  // namespace vorn::tmpl
