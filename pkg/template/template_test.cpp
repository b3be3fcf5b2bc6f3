/*
 * Renders small templates through Engine and compares the exact output or error text with what is
 * expected. TemplateTest gives each test an empty directory; a test writes template files there,
 * builds data from Value, Map, List and Record, and renders by template name, the file's path
 * without ".html". Tests of reloading, remembered lookups or concurrency keep one Engine across
 * several renders, while the fixture's Render builds a new one per call and so carries nothing
 * over. Two further tests check the field name comparison and the HTML escaping directly, without
 * files. Expected texts depend on the values in SampleData and on the line breaks in each template
 * source.
 */
#include "pkg/template/template.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "pkg/testing/regex.h"

namespace vorn::tmpl {
namespace {

namespace fs = std::filesystem;

// A views directory of its own for each test.
class TemplateTest : public ::testing::Test {
 protected:
  // The process id separates test processes running at once, and the counter separates tests
  // within one process. Removing the directory first clears what an earlier process with the same
  // id may have left, so a test that expects a missing template cannot find an old one.
  void SetUp() override {
    static int n = 0;
    dir_ = std::string(VORN_BINARY_DIR) + "/testtmp/template-" + std::to_string(::getpid()) +
           "-" + std::to_string(n++);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  // Takes a template name, not a path: "components/row" becomes components/row.html below dir_,
  // with the directory made on demand. The stream is a temporary, destroyed at the end of its
  // statement, so the text is flushed and the file closed before a following Render opens it.
  void Write(const std::string& name, const std::string& text) {
    fs::path p = fs::path(dir_) / (name + ".html");
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  }
  // Renders compiled and interpreted: a difference in output or error fails.
  Result<std::string> Render(const std::string& name, const Value& data, bool reload = true) {
    // Since the engine is new on each call, a template rewritten between two calls is parsed
    // afresh. A test about reloading or cached lookups must therefore hold an Engine of its own
    // instead of using this helper.
    Engine e(dir_, ".html", reload, Engine::ReloadCheck::Watch, Engine::Run::Compared);
    return e.Render(name, data);
  }
  // Root of the test's templates, without a trailing slash; set in SetUp before the test body
  // runs.
  std::string dir_;
};

// Data shared by many cases, so a change here alters expected texts far away. N is 5 and Zero is 0
// for the conditions, Empty is a list without elements, and Nothing is null yet present, unlike a
// name such as Missing, which no member defines. "When" carries an offset, and the cases expect
// its clock time as written, 10:31:04, not converted.
Value SampleData() {
  Record job;
  // The order of these Set calls matters: a loop over the record is expected to give JobID,
  // Status, HasError, CPU, Memory, Error. Memory is a floating number without a fraction, which
  // prints as 350 but as 350.0 through fixed(1). Error holds all five characters that escaping
  // replaces.
  job.Set("JobID", 3).Set("Status", "error").Set("HasError", true).Set("CPU", 95.5)
      .Set("Memory", 350.0).Set("Error", "<b>boom</b> & \"x\" 'y'");
  // Listed out of order: loops and the json filter are expected to give a, b, c, so a map goes by
  // key where a record goes by insertion.
  Map m{{"b", 2}, {"a", 1}, {"c", 3}};
  List names{"x", "y", "z"};
  return Map{{"Title", "Jobs"},
             {"Job", Value(job)},
             {"M", Value(m)},
             {"Names", Value(names)},
             {"Empty", Value(List{})},
             {"Nothing", Value()},
             {"N", 5},
             {"Zero", 0},
             {"Html", "<i>hi</i>"},
             {"When", "2025-03-14T10:31:04.123+01:00"},
             {"Never", "0001-01-01T00:00:00Z"}};
}

TEST_F(TemplateTest, Syntax) {
  // One template source and the exact text it must render to with SampleData.
  struct Case {
    const char* source;
    const char* want;
  };
  // Some values worth tracing: with Zero 0 and N 5, "Zero or N < 2" and "N != 5" both fail, so the
  // elif with "N >= 5" gives c. The nested loop gives 123 and then the outer index, three times
  // over: 1231, 1232, 1233. 2.25 and 0.125 are exact in binary, so fixed meets a true tie and
  // rounds to the even digit, 2.2 and 0.12. The smallest 64-bit integer is written as a
  // subtraction because its positive counterpart does not fit.
  const Case cases[] = {
      {"plain text", "plain text"},
      {"{{ Title }}", "Jobs"},
      {"{{Title}}|{{  N  }}", "Jobs|5"},
      {"{{ Job.JobID }} {{ Job.Status }}", "3 error"},
      {"{{ Job.CPU }} {{ Job.Memory }} {{ Job.Memory | fixed(1) }}", "95.5 350 350.0"},
      {"{{ Job.Error }}", "&lt;b&gt;boom&lt;/b&gt; &amp; &#34;x&#34; &#39;y&#39;"},
      {"{{ Html | safe }} {{ Html | raw }} {{ Html }}", "<i>hi</i> <i>hi</i> &lt;i&gt;hi&lt;/i&gt;"},
      {"{{ M.a }}{{ M[\"b\"] }}{{ Names[2] }}{{ Names.0 }}", "12zx"},
      {"{% if N > 3 %}big{% else %}small{% endif %}", "big"},
      {"{% if N == 5 and not Zero %}yes{% endif %}", "yes"},
      {"{% if Zero or N < 2 %}a{% elif N != 5 %}b{% elif N >= 5 %}c{% else %}d{% endif %}", "c"},
      {"{% if Job.Status == \"error\" %}E{% endif %}", "E"},
      {"{% if Empty %}full{% else %}empty{% endif %}", "empty"},
      {"{% if 'y' in Names and 'q' not in Names %}in{% endif %}", "in"},
      {"{% if \"a\" in M %}key{% endif %}", "key"},
      {"{% if N == 5.0 %}num{% endif %}", "num"},
      {"{% if 1 == \"1\" %}same{% else %}differ{% endif %}", "differ"},
      {"{% for n in Names %}{{ loop.index }}{{ n }}{% if not loop.last %},{% endif %}{% endfor %}",
       "1x,2y,3z"},
      {"{% for n in Names %}{{ loop.index0 }}{{ loop.first }}{{ loop.length }} {% endfor %}",
       "0true3 1false3 2false3 "},
      {"{% for k, v in M %}{{ k }}={{ v }};{% endfor %}", "a=1;b=2;c=3;"},
      {"{% for k in M %}{{ k }}{% endfor %}", "abc"},
      {"{% for k, v in Job %}{{ k }} {% endfor %}", "JobID Status HasError CPU Memory Error "},
      {"{% for x in Empty %}x{% else %}none{% endfor %}", "none"},
      {"{% for x in Nothing %}x{% else %}null is empty{% endfor %}", "null is empty"},
      {"{% for a in Names %}{% for b in Names %}{% if a == b %}{{ loop.index }}{% endif %}"
       "{% endfor %}{% endfor %}",
       "123"},
      {"{{ Names | length }} {{ M | length }} {{ Title | length }} {{ \"héllo\" | length }}",
       "3 3 4 5"},
      {"{{ Names | json }}", "[&#34;x&#34;,&#34;y&#34;,&#34;z&#34;]"},
      {"{{ M | json | safe }}", "{\"a\":1,\"b\":2,\"c\":3}"},
      {"{{ Html | json | safe }}", "\"\\u003ci\\u003ehi\\u003c/i\\u003e\""},
      {"{{ Missing | default(\"none\") }} {{ Nothing | default(7) }} {{ Title | default(1) }}",
       "none 7 Jobs"},
      {"{{ Job.Nope | default(\"-\") }}", "-"},
      {"{% if Missing is defined %}d{% else %}u{% endif %}{% if Title is not defined %}x{% endif %}",
       "u"},
      {"{% if Nothing is none %}nil{% endif %}", "nil"},
      {"{{ Title | upper }} {{ Title | lower }} {{ Names | join(\", \") }}", "JOBS jobs x, y, z"},
      {"{{ \"a b&c/ü\" | urlencode }}", "a%20b%26c%2F%C3%BC"},
      {"{{ When | datetime }}|{{ Never | datetime }}|{{ Nothing | datetime }}",
       "2025-03-14 10:31:04||"},
      {"{{ When | datetime(\"date\") }}|{{ When | datetime(\"time\") }}|{{ Never | datetime(\"time\") }}",
       "2025-03-14|10:31:04|"},
      {"{{ N + 2 }} {{ N - 7 }} {{ -N }} {{ 1.5 + 1 }} {{ \"a\" + \"b\" }} {{ N ~ \"x\" }}",
       "7 -2 -5 2.5 ab 5x"},
      {"{% set greeting = \"hi \" ~ Title %}{{ greeting }}", "hi Jobs"},
      {"{% for n in Names %}{% set last = n %}{% endfor %}{{ last | default(\"scoped\") }}",
       "scoped"},
      {"{% set s = Title %}{% set s = s ~ \"!\" %}{% set s = s ~ \"?\" %}{{ s }}", "Jobs!?"},
      {"{% for n in Names %}{% set Names = \"gone\" %}{{ n }}{% endfor %}{{ Names | length }}", "xyz3"},
      {"{{ M[\"a\" ~ \"\"] }} {{ [Title, N][0] }} {{ [M][0].c }} {{ [Names][0][1] }}", "1 Jobs 3 y"},
      {"{{ Job[\"Status\"] }} {{ M[\"c\"] }} {{ Names[0] }}{{ Names.1 }} {% if Names[2] == \"z\" %}z{% endif %}"
       " {{ M[\"nope\"] | default(\"-\") }} {% for c in [\"ab\", [1, 2]][1] %}{{ c }}{% endfor %}"
       " {% if Job[\"Nope\"] is defined %}d{% else %}u{% endif %}",
       "error 3 xy z - 12 u"},
      {"a {# a comment {{ Missing }} #}b", "a b"},
      {"<ul>\n  {%- for n in Names %}\n  <li>{{ n }}</li>\n  {%- endfor %}\n</ul>",
       "<ul>\n  <li>x</li>\n  <li>y</li>\n  <li>z</li>\n</ul>"},
      {"x  {{- Title -}}  y", "xJobsy"},
      {"{{ \"}}\" }}{{ '%}' }}", "}}%}"},
      {"{{ [1, 2, 3] | length }} {{ true }} {{ none }}", "3 true "},
      {"{{ \"tab\\tquote\\\"\" }}", "tab\tquote&#34;"},
      // "loop" is the innermost loop's, unless a variable of that name hides it.
      {"{% for k, v in M %}{% for n in Names %}{{ loop.index }}{% endfor %}{{ loop.index }}{% endfor %}",
       "123112321233"},
      {"{% for n in Names %}{% set loop = n %}{{ loop }}{% endfor %}", "xyz"},
      {"{% for loop in Names %}{{ loop }}{% endfor %}", "xyz"},
      {"{% for n in Names %}{% for k, v in loop %}{{ k }}={{ v }} {% endfor %}{% endfor %}",
       "index=1 index0=0 first=true last=false length=3 index=2 index0=1 first=false last=false length=3 "
       "index=3 index0=2 first=false last=true length=3 "},
      {"{% for k, v in Job %}{% if loop.first %}{{ k }}:{{ v }}{% endif %}{% endfor %}", "JobID:3"},
      {"{{ 2.25 | fixed(1) }} {{ (-0.04) | fixed(1) }} {{ 0.125 | fixed(2) }} {{ N | fixed(3) }}",
       "2.2 -0.0 0.12 5.000"},
      {"{{ -9223372036854775807 - 1 }} {{ 0 }} {{ false }}", "-9223372036854775808 0 false"},
  };
  // The same file name is reused for each case, which works because Render starts a new engine
  // every time.
  for (const auto& c : cases) {
    Write("t", c.source);
    auto out = Render("t", SampleData());
    // Must be an ASSERT: the next line dereferences the result, which holds no text when the
    // render failed.
    ASSERT_TRUE(out.has_value()) << c.source << "\n" << out.error().text();
    EXPECT_EQ(*out, c.want) << c.source;
  }
}

// A field read through the position of the last look: records of another
// layout, a position beyond the fields and a missing field.
TEST_F(TemplateTest, FieldsOfRecordsInAnyOrder) {
  // Three layouts for the same names: x is at position 0 in a, at 2 in b and absent from c, while
  // y is at 1, 0 and 0.
  Record a, b, c;
  a.Set("x", 1).Set("y", 2);
  b.Set("y", 3).Set("z", 9).Set("x", 4);
  c.Set("y", 5);
  // Position 7 lies beyond the three fields of b, so Find has to ignore it, search by name, and
  // store the position it found, 2.
  uint32_t hint = 7;
  ASSERT_NE(b.Find("x", &hint), nullptr);
  EXPECT_EQ(hint, 2u);
  // The hint is now 2, past the end of a, which has two fields; x is found at 0 and the hint
  // follows.
  EXPECT_EQ(a.Find("x", &hint)->AsInt(), 1);
  EXPECT_EQ(hint, 0u);
  // Position 0 exists in c but holds y, so the name must be checked and not just the range. A miss
  // returns null and leaves the hint as it was.
  EXPECT_EQ(c.Find("x", &hint), nullptr);
  EXPECT_EQ(hint, 0u);
  // The rows change layout from one to the next, so r.x and r.y keep meeting a position learned
  // from another record. Row a gives 12, b gives 43, and c, without x, gives the default and 5.
  Write("t", "{% for r in Rows %}{{ r.x | default(\"-\") }}{{ r.y }};{% endfor %}");
  auto out = Render("t", Map{{"Rows", List{a, b, c, b, a, c}}});
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, "12;43;-5;43;12;-5;");
}

// One parsed template read with data of every shape, render after render
// (each name remembers where it found its field last time): a name is a
// loop's or a set variable where one is in scope, else the data's, else the
// defaults'; a missing one names itself, a missing key the key computed.
TEST_F(TemplateTest, NamesResolveByScopeWhateverTheDataLooksLike) {
  // Reads A before and after setting it: the first read sees the includer's A, the second its own.
  // The set must not leak out, which the page checks by printing A right after each include.
  Write("components/show", "<{{ A }}{% set A = \"inner\" %}{{ A }}>");
  // Traced with A "a", B "b" and Items "1", "2": the first pass prints 1, then 11 and 12 from the
  // inner loop, then b, since the inner B has ended, giving [11112b]. The second gives [22122b].
  // After the loops A is "a" again, until the set makes it "page", which also reaches the second
  // include. R.A and R.B at the end still read the record's own fields, whatever A is in scope.
  Write("t",
        "{{ A }}{{ B }}"
        "{% for A in Items %}[{{ A }}{% for B in Items %}{{ A }}{{ B }}{% endfor %}{{ B }}]{% endfor %}"
        "{{ A }}"
        "{% include \"components/show\" %}{{ A }}"
        "{% set A = \"page\" %}{% include \"components/show\" %}{{ A }}"
        "{% for k, v in R %}{{ k }}{{ v }}{{ A }}{% endfor %}"
        "{{ R.A }}{{ R.B }}");
  Record ab, ba, b_only, inner_ab, inner_ba;
  ab.Add("A", "a").Add("B", "b");
  ba.Add("B", "b").Add("A", "a");
  b_only.Add("B", "b");
  inner_ab.Add("A", 1).Add("B", 2);
  inner_ba.Add("B", 2).Add("A", 1);
  // Both records are taken by value, so ab, ba and the others can be reused in several cases.
  // Items and R are added behind the existing fields, which leaves A and B at the positions the
  // case is about.
  auto with = [](Record r, Record inner) {
    r.Add("Items", List{"1", "2"}).Add("R", Value(std::move(inner)));
    return Value(std::move(r));
  };
  const std::string want = "ab[11112b][22122b]a<ainner>a<pageinner>pageA1pageB2page12";
  // Differs from want just in the loop over R, which follows field order and so gives B2 before
  // A1; reading R.A and R.B by name still ends in 12.
  const std::string want_ba = "ab[11112b][22122b]a<ainner>a<pageinner>pageB2pageA1page12";
  // One engine for all the cases below: the positions remembered from one data shape have to be
  // carried into the next for the test to mean anything.
  Engine e(dir_, ".html", true);
  // Data and defaults for one render of the same template, with the output or, after "error: ",
  // the error text expected.
  struct Case {
    const char* what;
    Value data;
    Map defaults;
    std::string want;
  };
  // The order of cases is part of the test, as each follows data of another shape. In "A only in
  // the defaults" the data's B "b" must win over "default" while A is filled in. The last case has
  // A in neither place and fails at the first output, although earlier renders found A in the same
  // spot.
  const Case cases[] = {
      {"record A, B", with(ab, inner_ab), {}, want},
      {"record B, A", with(ba, inner_ba), {}, want_ba},
      {"map", Map{{"A", "a"}, {"B", "b"}, {"Items", List{"1", "2"}}, {"R", Value(inner_ab)}}, {}, want},
      {"A only in the defaults", with(b_only, inner_ab), Map{{"A", "a"}, {"B", "default"}}, want},
      {"record A, B again", with(ab, inner_ba), Map{{"A", "default"}}, want_ba},
      {"A nowhere", with(b_only, inner_ab), {},
       "error: template: \"t\":1: executing: field 'A' does not exist"},
  };
  for (const Case& c : cases) {
    auto out = e.Render("t", c.data, &c.defaults);
    // Output and error are folded into one string so that both kinds of case share a single
    // comparison, and an unexpected error shows its text in the failure message.
    EXPECT_EQ(out ? *out : "error: " + out.error().text(), c.want) << c.what;
  }

  // A name first seen in a template included during the render, and "loop"
  // as a name of the data outside a loop and the loop's inside it.
  Write("components/fresh", "{{ OnlyInTheIncludedTemplate }}");
  // Expected as L, then 1! and 2! from the two passes, then L again once the loop has ended.
  Write("f", "{{ loop }}{% for x in Items %}{{ loop.index }}{% include \"components/fresh\" %}{% endfor %}{{ loop }}");
  auto fresh = e.Render("f", Map{{"loop", "L"}, {"Items", List{"a", "b"}}, {"OnlyInTheIncludedTemplate", "!"}});
  EXPECT_EQ(fresh ? *fresh : fresh.error().text(), "L1!2!L");

  // A key computed at run time, missing: the error names it.
  Write("k", "{% set p = \"n\" %}\n{{ M[p ~ \"o\"] }}");
  auto out = e.Render("k", SampleData());
  ASSERT_FALSE(out);
  // The line is 2 because of the line break after the set tag, and the name is "no", joined from
  // "n" and "o" during the render.
  EXPECT_EQ(out.error().text(), "template: \"k\":2: executing: field 'no' does not exist");
  EXPECT_EQ(out.error().detail<ErrorLocation>()->field, "no");
  // Lists of literals, nested, and lists with names in them.
  Write("l", "{{ [[1, \"a\"], [], [2.5, [none, true]]] | json }} {% for x in [\"p\", \"q\"] %}{{ x }}{% endfor %} "
             "{{ [Title, [N, 1]] | json }}\n{{ [1, [Missing]] }}");
  // The first line is all valid; the failure comes from the name inside the nested list on the
  // second line, so the whole render gives an error and no partial output.
  out = e.Render("l", SampleData());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "template: \"l\":2: executing: field 'Missing' does not exist");
  Write("l", "{{ [[1, \"a\"], [], [2.5, [none, true]]] | json }} {% for x in [\"p\", \"q\"] %}{{ x }}{% endfor %} "
             "{{ [Title, [N, 1]] | json }}");
  // The same lists without the failing line now render, with an engine that has just failed on
  // this template.
  out = e.Render("l", SampleData());
  ASSERT_TRUE(out) << out.error().text();
  // The quotes come out as &#34; because json output is escaped like other text unless marked
  // safe. none becomes null inside the lists, and the empty list is kept.
  EXPECT_EQ(*out, "[[1,&#34;a&#34;],[],[2.5,[null,true]]] pq [&#34;Jobs&#34;,[5,1]]");
}

// Field names are compared in pieces of eight and four bytes: every length
// up to 40, equal and differing at every position.
TEST(RecordTest, SameNameIsEqualityForEveryLengthAndPosition) {
  // Starts at 0 so that two empty names count as equal too. The upper bound takes in several
  // eight-byte pieces with every possible remainder.
  for (size_t n = 0; n <= 40; n++) {
    std::string a;
    for (size_t i = 0; i < n; i++) a += static_cast<char>('a' + i % 26);
    std::string b = a;
    EXPECT_TRUE(Record::SameName(a, b)) << n;
    // One character longer and one shorter share the full common part, so these fail if lengths
    // are not compared.
    EXPECT_FALSE(Record::SameName(a, a + "x")) << n;
    if (n > 0) {
      EXPECT_FALSE(Record::SameName(a, a.substr(0, n - 1))) << n;
    }
    for (size_t i = 0; i < n; i++) {
      std::string c = a;
      // Flips one bit, which turns a lower-case letter into its capital: 'a' (0x61) becomes 'A'
      // (0x41). A difference that small must still count, so names are case-sensitive.
      c[i] = static_cast<char>(c[i] ^ 0x20);
      EXPECT_FALSE(Record::SameName(a, c)) << n << " at " << i;
    }
  }
}

// Escaping copies the runs between special characters whole; every
// position of a special character in and across blocks of sixteen.
TEST(EscapeTest, MatchesCharacterByCharacter) {
  // The plain definition that the block-wise code is held to. Quotes become the numeric forms
  // &#34; and &#39;, which the expected texts of other tests rely on as well.
  auto reference = [](std::string_view s) {
    std::string out;
    for (char c : s) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&#34;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
      }
    }
    return out;
  };
  EXPECT_EQ(EscapeHTML(""), "");
  EXPECT_EQ(EscapeHTML("plain"), "plain");
  EXPECT_EQ(EscapeHTML("<&>\"'"), "&lt;&amp;&gt;&#34;&#39;");
  for (char special : std::string("&<>\"'")) {
    // Lengths one below, at and one above one and two blocks, so the special character falls in
    // full blocks, in the remainder and on both sides of each boundary; 100 adds a longer run.
    for (size_t len : {1, 15, 16, 17, 31, 32, 33, 100}) {
      for (size_t at = 0; at < len; at++) {
        std::string s(len, 'a');
        s[at] = special;
        // The guard keeps the write inside the string. Where char is signed this byte is negative,
        // so a signed comparison against the special characters would misjudge it.
        if (at + 3 < len) s[at + 3] = '\x80';  // bytes above 127 stay as they are
        EXPECT_EQ(EscapeHTML(s), reference(s)) << len << " " << at;
        // Starts with text already in place to check that AppendEscapedHTML adds behind it instead
        // of replacing it.
        std::string out = "x";
        AppendEscapedHTML(out, s);
        EXPECT_EQ(out, "x" + reference(s));
      }
    }
  }
  std::string mixed;
  // Every special character, a NUL among them, repeated past any block size.
  constexpr std::string_view kMix("ab<&c>d\"e'fgh\0ijklmnop", 22);
  // The explicit length 22 keeps the part behind the NUL; a length taken from the literal as a C
  // string would stop at 13. As 22 is not a multiple of 16, the special characters land at
  // different offsets in successive blocks, and 1000 characters end in the middle of both a
  // pattern and a block.
  for (int i = 0; i < 1000; i++) mixed += kMix[static_cast<size_t>(i) % kMix.size()];
  EXPECT_EQ(EscapeHTML(mixed), reference(mixed));
}

// Fields of a record passed as the data are read as plain names, just like the keys of a map.
TEST_F(TemplateTest, RecordDataGivesTopLevelNames) {
  Record page;
  page.Set("Title", "Job Management").Set("TotalJobs", 5);
  Write("t", "{{ Title }}: {{ TotalJobs }}");
  auto out = Render("t", Value(page));
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, "Job Management: 5");
}

// Defaults fill in names the data lacks, as if merged into it: the data's
// own members win, and data that is neither a map nor a record takes none.
TEST_F(TemplateTest, DefaultsFillInMissingNames) {
  Write("t", "{{ Title }}/{{ User | default(\"-\") }}/{% for k, v in Job %}{{ k }}{% endfor %}");
  Engine e(dir_, ".html", true);
  // Each name here is filled in as a whole: Job is a map with the key a, while the first render's
  // data has its own Job with x. The loop must then print x alone, so the members of the two are
  // not merged.
  Map defaults{{"Title", "default title"}, {"User", "ann"}, {"Job", Map{{"a", 1}}}};
  Record job;
  job.Set("x", 1);
  auto out = e.Render("t", Map{{"Title", "T"}, {"Job", job}}, &defaults);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, "T/ann/x");
  Record page;
  // This page has User but neither Title nor Job, so those two come from the defaults, giving
  // "default title" and the key a.
  page.Set("User", "bob");
  out = e.Render("t", page, &defaults);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, "default title/bob/a");
  Write("l", "{{ User | default(\"none\") }}");
  // A list has no names to fill in, so User stays undefined although the defaults hold one, and
  // the filter gives "none".
  out = e.Render("l", List{1, 2}, &defaults);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, "none");
}

// Covers two and three levels of extends, includes inside includes, and an include that reads the
// loop around it.
TEST_F(TemplateTest, InheritanceAndIncludes) {
  Write("layouts/base",
        "<title>{% block title %}Default{% endblock %}</title>"
        "{% include \"components/navbar\" %}"
        "<main>{% block content %}base content{% endblock %}</main>"
        "<footer>{% block footer %}base footer{% endblock footer %}</footer>");
  Write("components/navbar", "<nav>{{ Title }}{% include \"components/brand\" %}</nav>");
  Write("components/brand", "[brand]");
  // Defines neither loop nor item: both come from the for loop in pages/list that includes it, so
  // it works just inside such a loop.
  Write("components/row", "<li>{{ loop.index }}:{{ item }}</li>");
  // A layout that is itself a page of layouts/base: it fills content and opens two new blocks,
  // side and body, inside it for pages further down.
  Write("layouts/two_column",
        "{% extends \"layouts/base\" %}"
        "{% block content %}<aside>{% block side %}side{% endblock %}</aside>"
        "<section>{% block body %}{% endblock %}</section>{% endblock %}");
  Write("pages/list",
        "{% extends \"layouts/base\" %}\n"
        "ignored text outside blocks\n"
        "{% block title %}{{ Title }} page{% endblock %}\n"
        "{% block content %}<ul>{% for item in Names %}{% include \"components/row\" %}"
        "{% endfor %}</ul>{% endblock %}");
  // Fills body, which two_column defines, and footer, which only base defines, so an override has
  // to reach past the layout in between. title and side are left alone and keep their default
  // content.
  Write("pages/deep",
        "{% extends \"layouts/two_column\" %}{% block body %}deep body{% endblock %}"
        "{% block footer %}deep footer{% endblock %}");

  auto list = Render("pages/list", SampleData());
  ASSERT_TRUE(list) << list.error().text();
  // The line of text outside the blocks and the line breaks around it are absent, since a page
  // that extends a layout contributes just its blocks.
  EXPECT_EQ(*list,
            "<title>Jobs page</title><nav>Jobs[brand]</nav>"
            "<main><ul><li>1:x</li><li>2:y</li><li>3:z</li></ul></main>"
            "<footer>base footer</footer>");

  auto deep = Render("pages/deep", SampleData());
  ASSERT_TRUE(deep) << deep.error().text();
  EXPECT_EQ(*deep,
            "<title>Default</title><nav>Jobs[brand]</nav>"
            "<main><aside>side</aside><section>deep body</section></main>"
            "<footer>deep footer</footer>");
}

// What compiling a page puts together: blocks filled in, includes in place
// (their variables kept to themselves), literal outputs escaped into the
// text, and includes that cannot be put in place left to the render. Every
// case gives the same bytes compiled, interpreted and compared.
TEST_F(TemplateTest, CompiledPagesRenderAsInterpreted) {
  // A small set of files by template name, rendered from "page", with one result that holds for
  // each way of running.
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;
    const char* want;  // the output, or the error text
  };
  // In the case that sets x, the include prints its own 2 and the page still prints 1, giving
  // [2]1. Zero is 0, so the missing include behind it must not fail the page, while the same
  // include behind N, which is 5, fails at its own line. The page that includes itself can never
  // be fully put in place, and the render ends it with the nesting error.
  const Case cases[] = {
      {"literals of every kind written as outputs",
       {{"page", "{{ \"<a & 'b'>\" }}|{{ 12 }}|{{ -3 }}|{{ true }}|{{ none }}|{{ 1.5 }}|{{ [1, \"x\"] }}"}},
       "&lt;a &amp; &#39;b&#39;&gt;|12|-3|true||1.5|[1,&#34;x&#34;]"},
      {"an include that sets a variable keeps it",
       {{"page", "{% set x = 1 %}{% include \"inc\" %}{{ x }}"}, {"inc", "{% set x = 2 %}[{{ x }}]"}},
       "[2]1"},
      {"an include inside a loop reads the loop",
       {{"page", "{% for n in Names %}{% include \"inc\" %}{% endfor %}"}, {"inc", "{{ loop.index }}{{ n }};"}},
       "1x;2y;3z;"},
      {"an include that extends a layout",
       {{"page", "<{% include \"card\" %}>"}, {"card", "{% extends \"frame\" %}{% block in %}{{ N }}{% endblock %}"},
        {"frame", "[{% block in %}-{% endblock %}]"}},
       "<[5]>"},
      {"a block of the page inside a block of the layout",
       {{"page", "{% extends \"base\" %}{% block inner %}P{% endblock %}"},
        {"base", "a{% block outer %}(b{% block inner %}I{% endblock %}c){% endblock %}d"}},
       "a(bPc)d"},
      {"a missing include where the render does not go",
       {{"page", "a{% if Zero %}{% include \"nowhere\" %}{% endif %}b"}},
       "ab"},
      {"a missing include where the render goes",
       {{"page", "a\n{% if N %}{% include \"nowhere\" %}{% endif %}b"}},
       "template: \"page\":2: executing: template \"nowhere\" does not exist"},
      {"an include nested too deep",
       {{"page", "{% include \"page\" %}"}},
       "template: \"page\":1: executing: templates nested more than 32 deep at \"page\""},
      {"an error in an included template names it",
       {{"page", "x{% include \"inc\" %}"}, {"inc", "\n\n{{ Missing }}"}},
       "template: \"inc\":3: executing: field 'Missing' does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cases share the names "page" and "inc", so files of the previous case must go before the new
    // ones are written.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (const auto& [name, text] : c.files) Write(name, text);
    // Each way gets its own engine, so none can profit from templates another has loaded. The
    // number printed on failure is the value of Run.
    for (Engine::Run run : {Engine::Run::Compiled, Engine::Run::Interpreted, Engine::Run::Compared}) {
      Engine e(dir_, ".html", true, Engine::ReloadCheck::Watch, run);
      auto out = e.Render("page", SampleData());
      EXPECT_EQ(out ? *out : out.error().text(), c.want) << static_cast<int>(run);
    }
  }
}

// A compiled page follows its files: a changed include, a changed layout,
// and an include that appears later.
TEST_F(TemplateTest, CompiledPagesFollowTheirFiles) {
  // N is 5, so the render does reach the include of "late", which does not exist yet.
  Write("page", "{% extends \"base\" %}{% block b %}{% if N %}{% include \"late\" %}{% endif %}{% endblock %}");
  Write("base", "<{% block b %}{% endblock %}|{% include \"inc\" %}>");
  Write("inc", "one");
  // Kept across all edits below: what is tested is that the already compiled page is renewed, not
  // that a new engine reads the files.
  Engine e(dir_, ".html", true, Engine::ReloadCheck::Watch, Engine::Run::Compiled);
  auto out = e.Render("page", SampleData());
  // The failure has to be temporary: once the file is written, the next render must look for it
  // again and not keep the earlier absence.
  EXPECT_FALSE(out);
  Write("late", "L");
  out = e.Render("page", SampleData());
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, "<L|one>");
  // The edits build on one another. After the second the layout no longer includes "inc", so
  // "|two" is gone and the result is [L]; the third then shows through the new layout as [M].
  const std::pair<const char*, const char*> edits[] = {{"inc", "two"}, {"base", "[{% block b %}{% endblock %}]"},
                                                       {"late", "M"}};
  const char* wants[] = {"<L|two>", "[L]", "[M]"};
  for (size_t i = 0; i < std::size(edits); i++) {
    Write(edits[i].first, edits[i].second);
    out = e.Render("page", SampleData());
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(*out, wants[i]) << edits[i].first;
  }
}

// The error texts are what the console's diagnostic page reads: the marker,
// the template name in double quotes, a colon and the line.
TEST_F(TemplateTest, ErrorTexts) {
  // Files to write, the template to render, and the full error text, which must match to the
  // character.
  struct Case {
    std::map<std::string, std::string> files;
    const char* render;
    const char* want;
  };
  // Line numbers count line breaks in the source from 1. The two cases without files fail before a
  // template is found, so their text has no name and line after the marker. Missing.Deeper.Still
  // names just the first missing part, since the rest is never reached, and errors in an included
  // file name that file and its line, not the page.
  const Case cases[] = {
      {{{"pages/jobs", "line 1\nline 2\n{{ Foo }}"}},
       "pages/jobs",
       "template: \"pages/jobs\":3: executing: field 'Foo' does not exist"},
      {{{"pages/jobs", "\n\n{% for j in Names %}\n{{ j.Status }}{% endfor %}"}},
       "pages/jobs",
       "template: \"pages/jobs\":4: executing: cannot read field 'Status' of a text"},
      {{{"pages/jobs", "{{ Job.Foo }}"}},
       "pages/jobs",
       "template: \"pages/jobs\":1: executing: field 'Foo' does not exist"},
      {{{"pages/jobs", "{% if Nope %}x{% endif %}"}},
       "pages/jobs",
       "template: \"pages/jobs\":1: executing: field 'Nope' does not exist"},
      {{{"pages/jobs", "{{ Missing.Deeper.Still }}"}},
       "pages/jobs",
       "template: \"pages/jobs\":1: executing: field 'Missing' does not exist"},
      // Errors point into the included or layout template where they happen.
      {{{"pages/dash", "{% extends \"layouts/base\" %}{% block content %}\n\n{{ Gone }}{% endblock %}"},
        {"layouts/base", "a\n{% include \"components/navbar\" %}{% block content %}{% endblock %}"},
        {"components/navbar", "\n{{ Brand }}"}},
       "pages/dash",
       "template: \"components/navbar\":2: executing: field 'Brand' does not exist"},
      {{{"pages/dash", "{% extends \"layouts/base\" %}{% block content %}\n\n{{ Gone }}{% endblock %}"},
        {"layouts/base", "{% block content %}{% endblock %}"}},
       "pages/dash",
       "template: \"pages/dash\":3: executing: field 'Gone' does not exist"},
      {{{"pages/dash", "x\n{% include \"components/nope\" %}"}},
       "pages/dash",
       "template: \"pages/dash\":2: executing: template \"components/nope\" does not exist"},
      {{{"pages/dash", "{% extends \"layouts/nope\" %}"}},
       "pages/dash",
       "template: \"pages/dash\":1: executing: template \"layouts/nope\" does not exist"},
      {{{"pages/loop", "{% include \"pages/loop\" %}"}},
       "pages/loop",
       "template: \"pages/loop\":1: executing: templates nested more than 32 deep at \"pages/loop\""},
      {{}, "pages/absent", "template: template \"pages/absent\" does not exist"},
      {{}, "../etc/passwd", "template: invalid template name \"../etc/passwd\""},
      // Parse errors.
      {{{"pages/p", "a\n{% if x %}\nb"}}, "pages/p", "template: \"pages/p\":2: parse: unclosed {% if %}"},
      {{{"pages/p", "a\n\n{{ x "}}, "pages/p", "template: \"pages/p\":3: parse: unclosed {{"},
      {{{"pages/p", "{% endif %}"}}, "pages/p", "template: \"pages/p\":1: parse: unexpected {% endif %}"},
      {{{"pages/p", "\n{% frobnicate %}"}}, "pages/p", "template: \"pages/p\":2: parse: unknown tag 'frobnicate'"},
      {{{"pages/p", "{{ x | nosuch }}"}}, "pages/p", "template: \"pages/p\":1: parse: unknown filter 'nosuch'"},
      {{{"pages/p", "{{ a b }}"}}, "pages/p", "template: \"pages/p\":1: parse: unexpected 'b'"},
      {{{"pages/p", "{{ }}"}}, "pages/p", "template: \"pages/p\":1: parse: empty expression"},
      {{{"pages/p", "{% for x Names %}{% endfor %}"}},
       "pages/p",
       "template: \"pages/p\":1: parse: expected 'in' in {% for %}"},
      {{{"pages/p", "{% block a %}{% endblock b %}"}},
       "pages/p",
       "template: \"pages/p\":1: parse: {% endblock b %} closes block 'a'"},
      {{{"pages/p", "{% block a %}{% endblock %}{% block a %}{% endblock %}"}},
       "pages/p",
       "template: \"pages/p\":1: parse: block 'a' defined twice"},
      // Found by the fuzz harness: rendering the inner block (the page's
      // override of "content") recursed until the stack ran out.
      {{{"pages/p", "{% extends \"layouts/l\" %}{% block content %}\n{% block content %}{% endblock %}{% endblock %}"},
        {"layouts/l", "{% block content %}{% endblock %}"}},
       "pages/p",
       "template: \"pages/p\":1: parse: block 'content' defined twice"},
      {{{"pages/p", "{% if x %}{% else %}{% elif y %}{% endif %}"}},
       "pages/p",
       "template: \"pages/p\":1: parse: {% elif %} after {% else %}"},
      {{{"pages/p", "{% if a %}{% extends \"x\" %}{% endif %}"}},
       "pages/p",
       "template: \"pages/p\":1: parse: {% extends %} must be at the top level"},
      {{{"pages/p", "{{ \"open }}"}}, "pages/p", "template: \"pages/p\":1: parse: unclosed {{"},
      // A parse error inside an included template names that template.
      {{{"pages/p", "{% include \"components/bad\" %}"}, {"components/bad", "\n\n{% if %}"}},
       "pages/p",
       "template: \"components/bad\":3: parse: empty expression"},
      // Run-time type errors.
      {{{"pages/p", "{% for x in Title %}{% endfor %}"}},
       "pages/p",
       "template: \"pages/p\":1: executing: cannot loop over a value of type text"},
      {{{"pages/p", "{{ When | datetime(\"week\") }}"}},
       "pages/p",
       "template: \"pages/p\":1: executing: datetime shows \"datetime\", \"date\" or \"time\", not \"week\""},
      {{{"pages/p", "{{ Names[7] }}"}}, "pages/p", "template: \"pages/p\":1: executing: index 7 out of range (length 3)"},
      // Indexes with a literal key, on every kind of base.
      {{{"pages/p", "\n{{ Names.3 }}"}}, "pages/p", "template: \"pages/p\":2: executing: index 3 out of range (length 3)"},
      {{{"pages/p", "{{ Names[-1] }}"}}, "pages/p", "template: \"pages/p\":1: executing: index -1 out of range (length 3)"},
      {{{"pages/p", "{{ Names[\"x\"] }}"}}, "pages/p", "template: \"pages/p\":1: executing: list index must be an integer"},
      {{{"pages/p", "{% if M[1] %}{% endif %}"}}, "pages/p", "template: \"pages/p\":1: executing: cannot index a map with a int"},
      {{{"pages/p", "{{ Title[0] }}"}}, "pages/p", "template: \"pages/p\":1: executing: cannot index a text with a int"},
      {{{"pages/p", "{{ Title[\"a\"] }}"}}, "pages/p", "template: \"pages/p\":1: executing: cannot read field 'a' of a text"},
      {{{"pages/p", "{% for x in Nothing[0] %}{% endfor %}"}}, "pages/p", "template: \"pages/p\":1: executing: cannot index a null with a int"},
      {{{"pages/p", "{{ M[\"zz\"] }}"}}, "pages/p", "template: \"pages/p\":1: executing: field 'zz' does not exist"},
      {{{"pages/p", "{{ Job[\"Nope\"].x }}"}}, "pages/p", "template: \"pages/p\":1: executing: field 'Nope' does not exist"},
      {{{"pages/p", "{{ Missing[0] }}"}}, "pages/p", "template: \"pages/p\":1: executing: field 'Missing' does not exist"},
      {{{"pages/p", "{% if Title < 3 %}{% endif %}"}},
       "pages/p",
       "template: \"pages/p\":1: executing: cannot compare a text with a int"},
  };
  for (const auto& c : cases) {
    // Each case must see its own files alone: several expect a template such as "components/nope"
    // or "layouts/nope" to be absent, and the names repeat between cases.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (const auto& [name, text] : c.files) Write(name, text);
    auto out = Render(c.render, SampleData());
    // The message dereferences the result, which is valid here because it is evaluated just when
    // the render unexpectedly succeeded.
    ASSERT_FALSE(out.has_value()) << c.render << " rendered: " << *out;
    EXPECT_EQ(out.error().text(), c.want);
    // The typed location says what the text says: the position right after
    // the marker, and the field of "field '...' does not exist".
    const ErrorLocation* at = out.error().detail<ErrorLocation>();
    // The typed detail must be there even for errors without a line, such as an invalid template
    // name.
    ASSERT_NE(at, nullptr) << c.want;
    std::vector<std::string> pos, field;
    std::string text = c.want;
    // Anchored at the start, and the quote must follow "template: " at once. "template: template
    // \"pages/absent\" does not exist" therefore does not match, and its location must have no
    // line. Group 1 is the name and group 2 the line.
    if (vorn::testing::RegexSearch(text, "^template: \"([^\"]*)\":([0-9]+): ", &pos)) {
      EXPECT_EQ(at->name, pos[1]) << c.want;
      // Stops before the optional line is dereferenced below.
      ASSERT_TRUE(at->line.has_value()) << c.want;
      EXPECT_EQ(*at->line, std::stoi(pos[2])) << c.want;
    } else {
      EXPECT_FALSE(at->line.has_value()) << c.want;
    }
    // Matches just the missing-field wording up to the end of the text. "cannot read field
    // 'Status' of a text" also names a field but does not match, so its typed field must be empty.
    if (vorn::testing::RegexSearch(text, "executing: field '([^']*)' does not exist$", &field))
      EXPECT_EQ(at->field, field[1]) << c.want;
    else
      EXPECT_EQ(at->field, "") << c.want;
  }
}

// What kind of failure each error is; the location survives wrapping.
TEST_F(TemplateTest, ErrorKinds) {
  Write("pages/missing", "{{ Foo }}");
  Write("pages/parse", "{% if %}");
  Write("pages/include", "\n{% include \"components/none\" %}");
  struct Case {
    const char* render;
    ErrorKind kind;
  };
  // A missing name, a parse error and a malformed template name are invalid arguments. An absent
  // template is NotFound both as the page asked for and as an include inside a page that exists,
  // so callers cannot tell those two apart by kind alone.
  const Case cases[] = {
      {"pages/missing", ErrorKind::InvalidArgument}, {"pages/parse", ErrorKind::InvalidArgument},
      {"pages/absent", ErrorKind::NotFound},         {"pages/include", ErrorKind::NotFound},
      {"../x", ErrorKind::InvalidArgument},
  };
  for (const auto& c : cases) {
    auto out = Render(c.render, SampleData());
    ASSERT_FALSE(out) << c.render;
    EXPECT_EQ(out.error().kind(), c.kind) << c.render << ": " << out.error().text();
  }
  auto out = Render("pages/missing", SampleData());
  ASSERT_FALSE(out);
  // Wrapping adds text in front, so the position can no longer be read from the start of the
  // message; the typed detail must still be reachable from the outer error.
  Error wrapped = Error::Wrap("rendering the page", out.error());
  const ErrorLocation* at = wrapped.detail<ErrorLocation>();
  ASSERT_NE(at, nullptr);
  EXPECT_EQ(at->name, "pages/missing");
  EXPECT_EQ(at->line, 1);
  EXPECT_EQ(at->field, "Foo");
}

// Deeply nested templates once overflowed the stack and took the whole agent
// down; every kind of nesting now stops at kMaxNesting with an error that
// names the file and line.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  // Reserves once for results that run to hundreds of thousands of characters. n must not be
  // negative, because the product is computed unsigned.
  out.reserve(s.size() * n);
  for (int i = 0; i < n; i++) out += s;
  return out;
}

TEST_F(TemplateTest, DeepNestingIsAnErrorNotACrash) {
  // One kind of nesting; want is a key that selects the full message below, not the message
  // itself.
  struct Case {
    const char* what;
    std::string body;
    const char* want;  // after "template: \"pages/deep\":3: parse: "
  };
  const std::string expr = "expression nested more than 200 deep";
  const std::string stmt = "statements nested more than 200 deep";
  // Chains such as filters, fields, indexes and sums have no brackets around one another, yet they
  // count as nested and give the same error. In "filter arguments" the first default( stands
  // outside the repeat, which is why 5000 repeats need 5001 closing brackets.
  const Case cases[] = {
      {"parentheses", "{{ " + Repeat("(", 15000) + "Title" + Repeat(")", 15000) + " }}", "expression"},
      {"not", "{{ " + Repeat("not ", 20000) + "Title }}", "expression"},
      {"minus", "{{ " + Repeat("-", 20000) + "N }}", "expression"},
      {"list literals", "{{ " + Repeat("[", 20000) + "1" + Repeat("]", 20000) + " }}", "expression"},
      {"filters", "{{ Title" + Repeat(" | upper", 100000) + " }}", "expression"},
      {"fields", "{{ M" + Repeat(".a", 50000) + " }}", "expression"},
      {"indexes", "{{ Names" + Repeat("[0]", 50000) + " }}", "expression"},
      {"joins", "{{ Title" + Repeat(" ~ Title", 50000) + " }}", "expression"},
      {"sums", "{{ N" + Repeat(" + 1", 50000) + " }}", "expression"},
      {"filter arguments", "{{ Title | default(" + Repeat("Title | default(", 5000) + "1" +
                               Repeat(")", 5001) + " }}", "expression"},
      {"set", "{% set x = " + Repeat("(", 15000) + "1" + Repeat(")", 15000) + " %}", "expression"},
      {"if", Repeat("{% if true %}", 30000) + "x" + Repeat("{% endif %}", 30000), "statements"},
      {"for", Repeat("{% for x in Names %}", 30000) + "x" + Repeat("{% endfor %}", 30000), "statements"},
      {"blocks", [] {
         std::string s;
         // The names are numbered because a repeated block name is a parse error of its own, which
         // would hide the one about depth.
         for (int i = 0; i < 5000; i++) s += "{% block b" + std::to_string(i) + " %}";
         return s + Repeat("{% endblock %}", 5000);
       }(), "statements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Write("pages/deep", "line 1\nline 2\n" + c.body + "\nline 4");
    auto out = Render("pages/deep", SampleData());
    ASSERT_FALSE(out.has_value());
    // The view makes this compare characters; comparing the two pointers would not.
    EXPECT_EQ(out.error().text(), std::string("template: \"pages/deep\":3: parse: ") +
                                      (std::string_view(c.want) == "expression" ? expr : stmt));
  }
  // Within the limit everything still renders.
  const std::pair<std::string, std::string> fine[] = {
      {"{{ " + Repeat("(", 150) + "Title" + Repeat(")", 150) + " }}", "Jobs"},
      {"{{ " + Repeat("not ", 150) + "true }}", "true"},
      {"{{ Title" + Repeat(" | lower", 150) + " }}", "jobs"},
      {"{{ N" + Repeat(" + 1", 150) + " }}", "155"},
      {Repeat("{% if true %}", 150) + "x" + Repeat("{% endif %}", 150), "x"},
  };
  // 150 levels is below the limit of 200. An even number of nots leaves true, and adding 1 to N
  // 150 times gives 155.
  for (const auto& [body, want] : fine) {
    Write("pages/ok", body);
    auto out = Render("pages/ok", SampleData());
    ASSERT_TRUE(out.has_value()) << out.error().text();
    EXPECT_EQ(*out, want);
  }
}

// A render stops with an error once its output passes kMaxOutputBytes,
// whether the text comes from loops or from joining texts.
TEST_F(TemplateTest, OutputIsCapped) {
  // A thousand numbers: looping over them twice, one inside the other, runs the body a million
  // times.
  List big;
  for (int i = 0; i < 1000; i++) big.push_back(i);
  Map data{{"L", Value(big)}, {"Title", "x"}};
  // The cap is 16 MiB, 16777216 bytes. The loops would write 100 million. Doubling 1 KiB twenty
  // times would make 1 GiB, passing the cap at the fifteenth doubling, and joining a thousand
  // items with a 1 MiB separator also passes it. Those templates would print no more than a
  // length, so the limit has to hold for texts built along the way, not just for the output.
  const std::pair<const char*, std::string> cases[] = {
      {"loops", "a\n{% for a in L %}{% for b in L %}" + std::string(100, 'y') + "{% endfor %}{% endfor %}"},
      {"joined", "a\n{% set s = \"" + std::string(1024, 'z') + "\" %}" +
                     Repeat("{% set s = s ~ s %}", 20) + "{{ s | length }}"},
      {"added", "a\n{% set s = \"" + std::string(1024, 'z') + "\" %}" +
                    Repeat("{% set s = s + s %}", 20) + "{{ s | length }}"},
      {"joined list", "a\n{% set s = \"" + std::string(1 << 20, 'z') + "\" %}{{ L | join(s) | length }}"},
  };
  for (const auto& [what, body] : cases) {
    SCOPED_TRACE(what);
    Write("pages/big", body);
    auto out = Render("pages/big", data);
    // Prints the size alone, as the text itself would be many megabytes.
    ASSERT_FALSE(out.has_value()) << out->size();
    // Looks for the start of the message and leaves open what may follow it. The line is 2 because
    // each body begins with "a" and a line break.
    EXPECT_NE(out.error().text().find("template: \"pages/big\":2: executing: output larger than 16 MiB"),
              std::string::npos)
        << out.error().text();
    EXPECT_TRUE(out.error().IsTooLarge()) << ErrorKindName(out.error().kind());
  }
  // Just under the cap is fine.
  Write("pages/big", "{% for a in L %}{% for b in L %}" + std::string(16, 'y') + "{% endfor %}{% endfor %}");
  // A million passes of 16 characters make 16000000 bytes, below the cap of 16777216 with the same
  // data and loops.
  auto out = Render("pages/big", data);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_EQ(out->size(), 16u * 1000 * 1000);
}

TEST_F(TemplateTest, ReloadsAfterEdit) {
  // Two engines over the same files, differing just in the reload argument, so each edit shows
  // what that argument changes.
  Engine reloading(dir_, ".html", true);
  Engine cached(dir_, ".html", false);
  Write("components/part", "one");
  Write("pages/p", "[{% include \"components/part\" %}]");
  EXPECT_EQ(reloading.Render("pages/p", Value()).value(), "[one]");
  // This first render is what makes the later check meaningful: it loads both templates before the
  // edit, and the engine without reloading then keeps "one".
  EXPECT_EQ(cached.Render("pages/p", Value()).value(), "[one]");
  // Same size, written at once: only the content differs.
  Write("components/part", "two");
  EXPECT_EQ(reloading.Render("pages/p", Value()).value(), "[two]");
  EXPECT_EQ(cached.Render("pages/p", Value()).value(), "[one]");
  // A broken edit fails the render; fixing it works again.
  Write("pages/p", "{% if %}");
  // The error replaces the page; the engine does not fall back to the last version that parsed.
  EXPECT_FALSE(reloading.Render("pages/p", Value()).has_value());
  Write("pages/p", "fixed {% include \"components/part\" %}");
  EXPECT_EQ(reloading.Render("pages/p", Value()).value(), "fixed two");
  fs::remove(fs::path(dir_) / "components/part.html");
  // The page itself is unchanged, so the missing include has to be noticed on its own account.
  auto gone = reloading.Render("pages/p", Value());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(),
            "template: \"pages/p\":1: executing: template \"components/part\" does not exist");
}

// A file read long after its last change is trusted by its stamp; a change
// must still show, even one that puts the old modification time back.
TEST_F(TemplateTest, AgedFilesStillReload) {
  Engine engine(dir_, ".html", true);
  Write("pages/p", "one");
  // Waits before the first render, so the file is already over two seconds old when the engine
  // reads it.
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  EXPECT_EQ(engine.Render("pages/p", Value()).value(), "one");
  // A second render of the unchanged file, so that the edit below meets an engine that has already
  // reused what it knows.
  EXPECT_EQ(engine.Render("pages/p", Value()).value(), "one");
  std::string path = dir_ + "/pages/p.html";
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  Write("pages/p", "two");
  // Both texts are three bytes long, so with the old times put back neither size nor modification
  // time differs. What still tells them apart is, for example, the change time, which the system
  // updates itself and utimensat cannot set. The array order, access then modification, is fixed
  // by that call.
  timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(engine.Render("pages/p", Value()).value(), "two");
  Write("pages/p", "three");
  EXPECT_EQ(engine.Render("pages/p", Value()).value(), "three");
}

// Every way a template can change on disk shows at the next render, with
// the watch and with a look at the files on every render alike: edits in
// place, a file renamed over it, removal and re-creation, a directory made
// after the render that missed it, the target of a linked file, a linked
// directory pointed elsewhere, and the template directory or one above it
// replaced by another.
class ReloadTest : public TemplateTest, public ::testing::WithParamInterface<Engine::ReloadCheck> {
 protected:
  // Takes a full path with its extension, unlike Write, so it can also reach places outside the
  // template directory. It truncates an existing file in place, so the file keeps its identity and
  // just its content changes.
  void Put(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  // Written beside it and renamed over it, as editors save.
  void Replace(const std::string& path, const std::string& text) {
    // The rename puts a different file under the name in one step: at no moment is the path absent
    // or half written.
    Put(path + ".tmp", text);
    fs::rename(path + ".tmp", path);
  }
  // A symbolic link at link to target, made beside and renamed over it.
  void Link(const std::string& target, const std::string& link) {
    fs::create_directories(fs::path(link).parent_path());
    // create_symlink fails if the name exists, so a leftover is removed first. The rename then
    // replaces the link itself and does not follow it to its target.
    fs::remove(link + ".tmp");
    fs::create_symlink(target, link + ".tmp");
    fs::rename(link + ".tmp", link);
  }
};

TEST_P(ReloadTest, EveryKindOfChangeShowsAtTheNextRender) {
  // The engine's directory is two below the test's: views/ in top/.
  const std::string top = dir_ + "/top", views = top + "/views", outside = dir_ + "/outside";
  Put(views + "/pages/p.html", "[{% include \"components/c\" %}]");
  Put(views + "/components/c.html", "c1");
  Engine engine(views, ".html", true, GetParam());
  // Gives output and error as one string, so steps that expect a failure read like the others.
  auto render = [&](const std::string& name) {
    auto out = engine.Render(name, Value());
    return out ? *out : "error: " + out.error().text();
  };
  const std::string gone = "error: template: \"pages/p\":1: executing: template \"components/c\" does not exist";
  // A change to the disk, then one render of page and its expected result.
  struct Step {
    const char* what;
    std::function<void()> change;
    std::string page;  // rendered after the change
    std::string want;
  };
  // The steps share one engine and one directory tree and must run in this order: "still removed"
  // needs the removal before it, and the link step needs both targets made. Steps with an empty
  // change check that a known state, good or failed, is reported again. c1 to c5 have the same
  // length, so size never gives an edit away.
  const Step steps[] = {
      {"first render", [] {}, "pages/p", "[c1]"},
      {"unchanged", [] {}, "pages/p", "[c1]"},
      {"edited in place, same size", [&] { Put(views + "/components/c.html", "c2"); }, "pages/p", "[c2]"},
      {"edited again at once", [&] { Put(views + "/components/c.html", "c3"); }, "pages/p", "[c3]"},
      {"renamed over", [&] { Replace(views + "/components/c.html", "c4"); }, "pages/p", "[c4]"},
      {"removed", [&] { fs::remove(views + "/components/c.html"); }, "pages/p", gone},
      {"still removed", [] {}, "pages/p", gone},
      {"created again", [&] { Put(views + "/components/c.html", "c5"); }, "pages/p", "[c5]"},
      {"the page itself edited",
       [&] { Put(views + "/pages/p.html", "<{% include \"components/c\" %}>"); }, "pages/p", "<c5>"},
      {"a directory missing", [] {}, "new/n", "error: template: template \"new/n\" does not exist"},
      {"the directory made", [&] { Put(views + "/new/n.html", "n1"); }, "new/n", "n1"},
      {"a linked file", [&] {
         // The target lies outside the template directory, so the next step changes a file that no
         // directory below views contains.
         Put(outside + "/target.html", "t1");
         Link(outside + "/target.html", views + "/linked/l.html");
       }, "linked/l", "t1"},
      {"the linked file's target edited", [&] { Put(outside + "/target.html", "t2"); }, "linked/l", "t2"},
      {"a linked directory", [&] {
         Put(outside + "/a/d.html", "da");
         Put(outside + "/b/d.html", "db");
         Link(outside + "/a", views + "/dir");
       }, "dir/d", "da"},
      {"the link pointed elsewhere", [&] { Link(outside + "/b", views + "/dir"); }, "dir/d", "db"},
      {"the template directory replaced", [&] {
         // The old directory lives on under another name while a new one takes its path. The
         // engine has to follow the path, not the directory it opened earlier.
         fs::rename(views, top + "/old-views");
         Put(views + "/pages/p.html", "replaced");
       }, "pages/p", "replaced"},
      {"a directory above it replaced", [&] {
         // The same one level higher: views itself is not renamed, yet its path now leads to
         // another directory. The step after this one edits the moved copy, which must no longer
         // have any effect.
         fs::rename(top, dir_ + "/old-top");
         Put(views + "/pages/p.html", "above");
       }, "pages/p", "above"},
      {"the old copy edited: not ours", [&] { Put(dir_ + "/old-top/views/pages/p.html", "old"); }, "pages/p",
       "above"},
  };
  for (const Step& step : steps) {
    step.change();
    EXPECT_EQ(render(step.page), step.want) << step.what;
  }
}

// Runs the whole sequence once for each way of checking, with the same expected results.
INSTANTIATE_TEST_SUITE_P(Checks, ReloadTest,
                         ::testing::Values(Engine::ReloadCheck::Watch, Engine::ReloadCheck::Stat),
                         [](const auto& info) {
                           // The returned text becomes part of the test's name, so a failure tells
                           // which check it belongs to.
                           return info.param == Engine::ReloadCheck::Watch ? std::string("Watch")
                                                                           : std::string("Stat");
                         });

TEST_F(TemplateTest, ConcurrentRendersWhileEditing) {
  // One engine shared by eight rendering threads while the main thread keeps replacing the page,
  // so reloading happens in the middle of other renders.
  Engine engine(dir_, ".html", true);
  Write("pages/p", "{% for n in Names %}{{ n }}{% endfor %}A");
  Value data = SampleData();
  std::atomic<bool> stop{false};
  // Atomic because all threads add to them. Results are counted here and judged once at the end,
  // on the main thread.
  std::atomic<int> bad{0}, renders{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back([&] {
      while (!stop) {
        auto out = engine.Render("pages/p", data);
        // Files are replaced by rename, so every render sees one whole version.
        if (!out || (*out != "xyzA" && *out != "xyzB")) bad++;
        renders++;
      }
    });
  for (int i = 0; i < 200; i++) {
    std::string tmp = dir_ + "/pages/p.html.tmp";
    // The stream is closed at the end of this statement, before the rename, so the file is
    // complete when it gets its final name. A fixed temporary name is enough because this loop is
    // the one writer. The contents alternate, beginning with B and ending with A, and differ in a
    // single letter.
    std::ofstream(tmp, std::ios::trunc) << "{% for n in Names %}{{ n }}{% endfor %}" << (i % 2 ? "A" : "B");
    fs::rename(tmp, dir_ + "/pages/p.html");
  }
  while (renders < 1000) std::this_thread::yield();
  // Set after at least 1000 renders, since the 200 replacements alone could be over before the
  // threads have done much. The threads use locals of this test by reference and must be joined
  // before it returns.
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace vorn::tmpl
