// A small Jinja-like template engine over a directory of template files.
//
// A template's name is its path below the directory without the file
// extension ("pages/jobs" is DIR/pages/jobs.html). The language:
//
//   {{ expr }}                      output, HTML-escaped unless marked safe
//   {{ expr | safe }}  {{ x | raw }} trusted HTML, written as it is
//   {% extends "layouts/base" %}    first tag of a page: fill the layout's blocks
//   {% block name %}...{% endblock %}
//   {% include "components/navbar" %}   renders another template with the
//                                       current variables
//   {% if expr %}...{% elif expr %}...{% else %}...{% endif %}
//   {% for x in list %}...{% else %}(when empty)...{% endfor %}
//   {% for k, v in map_or_record %}...{% endfor %}   maps in key order,
//                                                    records in field order
//   {% set name = expr %}           a variable for the rest of the scope
//   {# comment #}     {%- ... -%} / {{- ... -}} trim whitespace on that side
//
// Expressions: literals ("text", 'text', 12, 1.5, true, false, null/none),
// names, field access (Job.Status, m["key"], list[0]), and, or, not,
// == != < > <= >=, in, + - (numbers; + also joins texts), ~ (text join),
// parentheses, "x is defined", filters "x | name" or "x | name(args)":
// length, json, default(v), safe, raw, upper, lower, join(sep), fixed(n),
// urlencode (percent-encodes all but letters, digits and -._~),
// datetime (RFC 3339 text as "YYYY-MM-DD HH:MM:SS", datetime("date") and
// datetime("time") as one half of it; the zero time as "").
// Inside a for loop: loop.index (from 1), loop.index0, loop.first,
// loop.last, loop.length.
//
// A missing field or variable is an error, not an empty text, except under
// "is defined" and the default filter. Nesting deeper than 200 (parentheses,
// filters, if/for/block) is a parse error; a render whose output would pass
// kMaxOutputBytes fails. Errors name the template and line:
//   template: "pages/jobs":12: executing: field 'Foo' does not exist
//   template: "pages/jobs":3: parse: unclosed {% if %}
#pragma once

#include <atomic>
#include <cstdint>
#include <concepts>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "pkg/common/error.h"
#include "pkg/common/files.h"
#include "pkg/common/json_fwd.h"

namespace vorn {
class PathWatch;
}  // namespace vorn

namespace vorn::tmpl {

// Largest output of one render, and largest text an expression may build;
// beyond it the render fails with "output larger than 16 MiB".
inline constexpr size_t kMaxOutputBytes = 16 << 20;

// Every error text of the engine begins with this marker.
inline constexpr std::string_view kErrorMarker = "template: ";
// Run-time errors carry this after the position; parse errors carry "parse: ".
inline constexpr std::string_view kExecMarker = ": executing: ";

// Where a template error happened. Every error of Engine::Render carries
// one (err.detail<tmpl::ErrorLocation>()), also through wrapping, so that
// nobody reads the place back out of the text. The text says the same:
// "template: "NAME":LINE: ..." when there is a position.
struct ErrorLocation {
  std::string name;           // the template, when there is a position
  std::optional<int> line;    // its line; none when the error has no position
  std::string field;          // the field or key that did not exist, if that was the error
};

class Value;
using List = std::vector<Value>;
using Map = std::map<std::string, Value, std::less<>>;  // key order

// A record: named fields in declaration order, read by field name.
class Record {
 public:
  Record() = default;
  // Appends a field (or replaces the value of a field of that name).
  Record& Set(std::string name, Value value);
  // Appends a field; the caller knows that no field has that name yet.
  Record& Add(std::string name, Value value);
  void Reserve(size_t n) { fields_.reserve(n); }
  const Value* Find(std::string_view name) const;
  // The same, trying position *hint first; *hint becomes the position found.
  const Value* Find(std::string_view name, uint32_t* hint) const;
  const std::vector<std::pair<std::string, Value>>& fields() const { return fields_; }

  // Equal texts; inline, for the short names of fields.
  static bool SameName(std::string_view a, std::string_view b) {
    size_t n = a.size();
    if (n != b.size()) return false;
    const char *p = a.data(), *q = b.data();
    if (n >= 8) {
      // Eight bytes at a time, the last eight overlapping the ones before.
      for (; n > 8; n -= 8, p += 8, q += 8)
        if (Load<uint64_t>(p) != Load<uint64_t>(q)) return false;
      return Load<uint64_t>(a.data() + a.size() - 8) == Load<uint64_t>(b.data() + b.size() - 8);
    }
    if (n >= 4) return Load<uint32_t>(p) == Load<uint32_t>(q) && Load<uint32_t>(p + n - 4) == Load<uint32_t>(q + n - 4);
    for (; n > 0; n--)
      if (*p++ != *q++) return false;
    return true;
  }

 private:
  template <typename T>
  static T Load(const char* p) {
    T x;
    __builtin_memcpy(&x, p, sizeof x);
    return x;
  }
  const Value* FindFrom(std::string_view name, uint32_t* hint) const;
  std::vector<std::pair<std::string, Value>> fields_;
};

// The values templates read: null, bool, integer, double, text, list, map
// (string keys, key order) and record. Copies are cheap: lists, maps and
// records are shared and never changed once built into a Value.
class Value {
 public:
  enum class Kind { Null, Bool, Int, Double, String, List, Map, Record };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Value(T i) : v_(static_cast<int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(List l) : v_(std::make_shared<const List>(std::move(l))) {}
  Value(Map m) : v_(std::make_shared<const Map>(std::move(m))) {}
  Value(Record r) : v_(std::make_shared<const Record>(std::move(r))) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }

  // Accessors for the matching kind (behaviour for another kind: a default).
  bool AsBool() const;
  int64_t AsInt() const;
  double AsDouble() const;  // Int or Double
  const std::string& AsString() const;
  const List& AsList() const;
  const Map& AsMap() const;
  const Record& AsRecord() const;

  // Field of a record or member of a map by name; nullptr when absent or
  // when the value is neither.
  const Value* Find(std::string_view name) const;

  // The JSON form: maps as objects in key order, records as objects of
  // their field names, null as null.
  Json ToJSON() const;
  // Name of the kind for error texts: "null", "bool", "int", ...
  std::string_view KindName() const;
  // The shared list, map or record this value holds, the same for every
  // copy of it (nullptr for other kinds): for caches of what is rendered
  // from a value, which keep a copy so that the address stays its own.
  const void* identity() const;

 private:
  std::variant<std::monostate, bool, int64_t, double, std::string,
               std::shared_ptr<const List>, std::shared_ptr<const Map>,
               std::shared_ptr<const Record>>
      v_;
};

inline const Value* Record::Find(std::string_view name, uint32_t* hint) const {
  if (*hint < fields_.size() && SameName(fields_[*hint].first, name)) return &fields_[*hint].second;
  return FindFrom(name, hint);
}

struct Template;  // a parsed template (ast.h)
struct Program;   // a compiled page (ast.h)

// The engine over one directory. Thread-safe: renders may run concurrently;
// reloading is serialised inside.
class Engine {
 public:
  // How a reloading engine learns that a template file changed.
  enum class ReloadCheck {
    // An inotify watch on the files and the directories leading to them:
    // a render looks at disk only after the watch reported a change (any
    // change at all, or when the watch could not be set up: as Stat).
    Watch,
    // Every render looks at every template file it uses.
    Stat,
  };

  // How a page is rendered.
  enum class Run {
    // From its compiled form: its layouts and includes put together once,
    // constant text joined and escaped, made again when a file it was made
    // of changes.
    Compiled,
    // By walking the parsed templates of the page, its layouts and includes.
    Interpreted,
    // Both, for tests: a render whose two outputs (or errors) differ fails
    // (ErrorKind::Internal) naming the first byte that differs.
    Compared,
  };

  // dir holds the templates, ext is their file extension (".html"). With
  // reload on, every render takes the current content of the template files
  // it uses: a file whose inode, size, change and modification times are
  // the same as when it was read, and were already two seconds old then, is
  // known to be unchanged; any other file is read again, and parsed again if
  // its content differs. With ReloadCheck::Watch that look at disk is only
  // taken after the watch saw a change (events are queued by the writing
  // call itself, so a render right after an edit sees it). With reload off
  // each file is read once.
  Engine(std::string dir, std::string ext, bool reload, ReloadCheck check = ReloadCheck::Watch,
         Run run = Run::Compiled);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  // Renders the named template with data as its variables (data is usually
  // a map or a record; its members are the top-level names).
  Result<std::string> Render(std::string_view name, const Value& data) const;
  // The same, where names that data (a map or a record) does not have are
  // looked up in defaults: as if defaults were merged into data, data's own
  // members winning.
  Result<std::string> Render(std::string_view name, const Value& data, const Map* defaults) const;

  // What the page name is made of as of now (reloading as Render does):
  // the same pointer while none of its templates changes, null when it is
  // not compiled. For caches of rendered pages.
  std::shared_ptr<const void> Current(std::string_view name) const;

  const std::string& dir() const { return dir_; }
  const std::string& extension() const { return ext_; }
  // The watch over dir() that the reload check reads, for caches of what is
  // rendered from these files; null without one (reloading off, the stat
  // check, or no inotify instance left).
  PathWatch* watch() const { return watch_.get(); }

  // The engine's file extension.
  static constexpr std::string_view kDefaultExtension = ".html";

 private:
  friend class Renderer;
  friend class Linker;
  // One render of the page name as run_ says.
  Result<std::string> RenderAs(Run run, std::string_view name, const Value& data, const Map* defaults) const;
  // The compiled page of that name, current as of generation; null when the
  // page cannot be compiled (it or a layout does not load): the interpreter
  // then renders it, and reports why.
  std::shared_ptr<const Program> Compiled(std::string_view name, uint64_t generation) const;
  // The parsed template of that name, read from disk as the reload setting
  // says; errors name the template. generation is what Changes returned at
  // the start of the render.
  Result<std::shared_ptr<const Template>> Load(std::string_view name, uint64_t generation) const;
  // Takes the watch's pending events: the count of changes seen so far
  // (from 1), or 0 when there is no watch (every render looks at disk).
  uint64_t Changes() const;

  struct Cached {
    std::string source;
    std::shared_ptr<const Template> parsed;
    FileStamp stamp;
    // The file was changed so shortly before it was read that a later change
    // could carry the same times (file system clocks are coarse): compare
    // the content every time until it is older.
    bool racy = true;
    // The watch's count of changes when the file was last compared with
    // the disk under a complete watch; 0: never (look at disk every time).
    uint64_t checked = 0;
  };
  std::string dir_;
  std::string ext_;
  bool reload_;
  mutable std::mutex mu_;
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  mutable std::unordered_map<std::string, Cached, NameHash, std::equal_to<>> cache_;
  // The watch over dir_ (none: look at disk on every render).
  std::unique_ptr<PathWatch> watch_;
  Run run_;
  struct CompiledPage {
    std::shared_ptr<const Program> program;
    // The watch's count of changes when its parts were last found current.
    uint64_t checked = 0;
  };
  mutable std::mutex programs_mu_;
  mutable std::unordered_map<std::string, CompiledPage, NameHash, std::equal_to<>> programs_;
};

// Escapes & < > " ' for HTML text and attribute values.
std::string EscapeHTML(std::string_view s);
void AppendEscapedHTML(std::string& out, std::string_view s);

}  // namespace vorn::tmpl
