#include "quillet-execpolicy/src/starlark/eval.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillet-execpolicy/src/starlark/syntax.hpp"

namespace starlark {
namespace {

// What `probe` calls saw, rendered so a test can compare it as text.
struct Calls {
  std::vector<std::string> seen;
};

std::string render(const Value& v) {
  switch (v.type()) {
    case Value::Type::None: return "None";
    case Value::Type::Bool: return v.as_bool() ? "True" : "False";
    case Value::Type::Int: return std::to_string(v.as_int());
    case Value::Type::String: return "'" + v.as_string() + "'";
    case Value::Type::List:
    case Value::Type::Tuple: {
      std::string out = v.is_list() ? "[" : "(";
      for (std::size_t i = 0; i < v.items().size(); ++i) out += (i ? ", " : "") + render(v.items()[i]);
      if (!v.is_list() && v.items().size() == 1) out += ",";
      return out + (v.is_list() ? "]" : ")");
    }
    case Value::Type::Function: return "<" + v.as_function().name + ">";
  }
  return "?";
}

const Globals& test_globals() {
  static const Globals g = [] {
    Globals g;
    // probe(a, b=, c=): records its arguments, "-" for an absent one.
    g.add_function({"probe",
                    {{"a", true, Param::Type::Any}, {"b", false, Param::Type::Any}, {"c", false, Param::Type::Any}},
                    [](Evaluator& eval, const Arguments& args) -> common::Result<Value, Error> {
                      std::string out;
                      for (const auto& arg : args) out += (out.empty() ? "" : " ") + (arg ? render(*arg) : "-");
                      eval.extra.get<Calls>()->seen.push_back(out);
                      return Value();
                    }});
    // typed(s, l=): a string and an optional list.
    g.add_function({"typed",
                    {{"s", true, Param::Type::String}, {"l", false, Param::Type::List}},
                    [](Evaluator&, const Arguments&) -> common::Result<Value, Error> { return Value(); }});
    // where(): reports the span of its own call.
    g.add_function({"where", {}, [](Evaluator& eval, const Arguments&) -> common::Result<Value, Error> {
                      auto s = eval.call_site()->span;
                      eval.extra.get<Calls>()->seen.push_back(
                          std::to_string(s.begin.line) + ":" + std::to_string(s.begin.column) + "-" +
                          std::to_string(s.end.line) + ":" + std::to_string(s.end.column));
                      return Value();
                    }});
    g.add_function({"refuse", {}, [](Evaluator&, const Arguments&) -> common::Result<Value, Error> {
                      return Error::native("refused", std::string("cause"));
                    }});
    return g;
  }();
  return g;
}

// The calls' records, or "error: " and the error's text.
std::vector<std::string> run(std::string_view source) {
  auto module = parse("p.star", source);
  if (!module) return {"error: " + module.error().to_string()};
  Calls calls;
  Evaluator eval(test_globals());
  eval.extra.set(&calls);
  if (auto done = eval.eval_module(*module); !done) calls.seen.push_back("error: " + done.error().to_string());
  return calls.seen;
}

using Lines = std::vector<std::string>;

TEST(Starlark, EvaluatesLiteralsNamesAndOperators) {
  struct Case {
    std::string_view source;
    Lines expected;
  };
  const Case cases[] = {
      {"probe(1)", {"1 - -"}},
      {"probe(None, True, False)", {"None True False"}},
      {"probe(0x1F, 0o17, 0b101)", {"31 15 5"}},
      {"probe(9223372036854775807)", {"9223372036854775807 - -"}},
      {"probe([], (), [1, 'x',],)", {"[] () [1, 'x']"}},
      {"probe((1,), (1), (1, 2))", {"(1,) 1 (1, 2)"}},
      {"probe(c = 3, a = 1)", {"1 - 3"}},
      {"probe(1, c=[2])", {"1 - [2]"}},
      {"x = 'a' + \"b\"\nprobe(x + 'c')", {"'abc' - -"}},
      {"x = [1] + [2]\ny = x + x\nprobe(y)", {"[1, 2, 1, 2] - -"}},
      {"probe((1,) + (2,), 40 + 2)", {"(1, 2) 42 -"}},
      {"t = 1, 2\nprobe(t)", {"(1, 2) - -"}},
      {"x = 1\nx = x + 1\nprobe(x)", {"2 - -"}},
      {"probe = 5", {}},  // a module name may shadow a global
      {"f = probe\nf('via alias')", {"'via alias' - -"}},
      {"probe(1); probe(2);\nprobe(3)", {"1 - -", "2 - -", "3 - -"}},
      {"# comment\n\n  # indented comment\nprobe(1)  # trailing\n", {"1 - -"}},
      {"probe(\n  1,\n    2)\nprobe \\\n (3)", {"1 2 -", "3 - -"}},
      {"probe('\\'\\\"\\\\\\n\\t\\x41\\101\\u00e9\\U0001F600')", {"''\"\\\n\tAA\xC3\xA9\xF0\x9F\x98\x80' - -"}},
      {"probe(r'a\\nb', R\"\\\"\")", {"'a\\nb' '\\\"' -"}},
      {"probe('''one\n'two'\n''', \"\"\"x\"\"\")", {"'one\n'two'\n' 'x' -"}},
      {"probe('a\\\nb')", {"'ab' - -"}},
      {"probe('caf\xC3\xA9')", {"'caf\xC3\xA9' - -"}},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.source), c.expected) << c.source;
}

TEST(Starlark, ReportsErrorsWithTheirLocation) {
  struct Case {
    std::string_view source;
    std::string_view error;
  };
  const Case cases[] = {
      // Syntax.
      {"probe('abc", "p.star:1:7: unterminated string literal"},
      {"probe('a\nb')", "p.star:1:7: unterminated string literal"},
      {"'''never closed", "p.star:1:1: unterminated string literal"},
      {"probe(1)\n  probe(2)", "p.star:2:3: unexpected indentation"},
      {"def f(): pass", "p.star:1:1: keyword `def` is not supported in policy files"},
      {"if True: probe(1)", "p.star:1:1: keyword `if` is not supported in policy files"},
      {"probe(a=1, 2)", "p.star:1:12: positional argument follows keyword argument"},
      {"probe(1) = 2", "p.star:1:1: only a name can be assigned to in policy files"},
      {"probe('\\q')", "p.star:1:8: invalid escape sequence `\\q`"},
      {"probe('\\x4')", "p.star:1:8: invalid escape sequence: `\\x` needs 2 hex digits"},
      {"probe('\\xff')", "p.star:1:8: escape sequence does not denote a character"},
      {"probe('\\ud800')", "p.star:1:8: escape sequence does not denote a character"},
      {"probe(1.5)", "p.star:1:7: floating-point numbers are not supported"},
      {"probe(007)", "p.star:1:7: invalid integer literal"},
      {"probe(12ab)", "p.star:1:7: invalid integer literal"},
      {"probe(9223372036854775808)", "p.star:1:7: integer literal is too large"},
      {"probe(-1)", "p.star:1:7: unexpected `-`"},
      {"probe({})", "p.star:1:7: unexpected `{`"},
      {"probe(1 2)", "p.star:1:9: expected `)`, found integer literal"},
      {"probe('a' 'b')", "p.star:1:11: expected `)`, found string literal"},
      {"probe(1", "p.star:1:8: expected `)`, found end of file"},
      {"[1, 2", "p.star:1:6: expected `]`, found end of file"},
      {"x = = 1", "p.star:1:5: unexpected `=`"},
      {"probe(1) probe(2)", "p.star:1:10: unexpected name `probe`"},
      {"probe(x.y)", "p.star:1:8: expected `)`, found `.`"},
      {"probe($)", "p.star:1:7: unexpected character `$`"},
      {"probe(\xC3\xA9)", "p.star:1:7: unexpected character `\xC3\xA9`"},
      {"probe('a')\nprobe('\xFF')", "p.star:2:8: source is not valid UTF-8"},
      // Names are resolved before anything runs.
      {"probe(1)\nprob(2)", "p.star:2:1: name `prob` is not defined"},
      {"probe(y)\ny = 1", "p.star:1:7: `y` is referenced before assignment"},
      // Values.
      {"probe('a' + 1)", "p.star:1:7: unsupported operand types for `+`: string and int"},
      {"probe([1] + (2,))", "p.star:1:7: unsupported operand types for `+`: list and tuple"},
      {"probe(9223372036854775807 + 1)", "p.star:1:7: integer overflow in `+`"},
      {"x = [1]\nx(2)", "p.star:2:1: a value of type list is not callable"},
      {"refuse()", "p.star:1:1: refused"},
  };
  for (const auto& c : cases) {
    Lines got = run(c.source);
    ASSERT_FALSE(got.empty()) << c.source;
    EXPECT_EQ(got.back(), "error: " + std::string(c.error)) << c.source;
  }
}

TEST(Starlark, BindsArgumentsBeforeCheckingThem) {
  struct Case {
    std::string_view source;
    std::string_view error;
  };
  const Case cases[] = {
      {"probe(1, 2, 3, 4)", "probe(): accepts at most 3 positional arguments (4 given)"},
      {"probe(1, d=2)", "probe(): unexpected keyword argument `d`"},
      {"probe(1, a=2)", "probe(): parameter `a` given more than once"},
      {"probe(b=1, b=2, a=0)", "probe(): parameter `b` given more than once"},
      {"probe(b=1)", "probe(): missing required parameter `a`"},
      {"probe()", "probe(): missing required parameter `a`"},
      {"typed(None)", "typed(): parameter `s` expects a value of type string, got NoneType"},
      {"typed('x', l=(1,))", "typed(): parameter `l` expects a value of type list, got tuple"},
      {"typed('x', l=None)", "typed(): parameter `l` expects a value of type list, got NoneType"},
      {"typed(s=[], l=1)", "typed(): parameter `s` expects a value of type string, got list"},
      {"typed(l=1)", "typed(): missing required parameter `s`"},
      // Binding problems come before the type of any value is looked at.
      {"typed(1, 2, 3)", "typed(): accepts at most 2 positional arguments (3 given)"},
      {"typed(1, x=2)", "typed(): unexpected keyword argument `x`"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.source), Lines{"error: p.star:1:1: " + std::string(c.error)}) << c.source;
}

TEST(Starlark, LongChainsAndDeepNesting) {
  std::string chain = "probe(0";
  for (int i = 0; i < 50000; ++i) chain += " + 1";
  EXPECT_EQ(run(chain + ")"), Lines{"50000 - -"});
  EXPECT_EQ(run("probe(1 + 2 + 'a')"), Lines{"error: p.star:1:7: unsupported operand types for `+`: int and string"});

  auto nested = [](int depth) { return "probe(" + std::string(depth, '[') + std::string(depth, ']') + ")"; };
  EXPECT_EQ(run(nested(98)).front().substr(0, 6), "[[[[[[");
  std::string deep = nested(100000);
  EXPECT_EQ(run(deep), Lines{"error: p.star:1:106: expression is nested too deeply"});
}

TEST(Starlark, EvaluationStopsAtTheFirstError) {
  EXPECT_EQ(run("probe(1)\nprobe()\nprobe(3)"),
            (Lines{"1 - -", "error: p.star:2:1: probe(): missing required parameter `a`"}));
}

TEST(Starlark, CallSiteSpansTheWholeCall) {
  // Columns count characters; the end is just past the closing parenthesis.
  EXPECT_EQ(run("where()"), Lines{"0:0-0:7"});
  EXPECT_EQ(run("x = 1\n  \nwhere(\n)"), Lines{"2:0-3:1"});
  EXPECT_EQ(run("probe('\xC3\xA9\xC3\xA9'); where()"), (Lines{"'\xC3\xA9\xC3\xA9' - -", "0:13-0:20"}));
}

TEST(Starlark, NativeErrorKeepsItsCause) {
  auto module = parse("p.star", "refuse()");
  ASSERT_TRUE(module);
  Evaluator eval(test_globals());
  auto done = eval.eval_module(*module);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), Error::Kind::Native);
  ASSERT_NE(std::any_cast<std::string>(&done.error().cause()), nullptr);
  EXPECT_EQ(std::any_cast<std::string>(done.error().cause()), "cause");
}

TEST(ExclusiveCell, SecondBorrowWhileTheFirstLivesAborts) {
  ExclusiveCell<int> cell(1);
  { *cell.borrow_mut() += 1; }
  { *cell.borrow_mut() += 1; }
  EXPECT_EQ(std::move(cell).into_inner(), 3);
  EXPECT_DEATH(
      {
        ExclusiveCell<int> c;
        auto first = c.borrow_mut();
        auto second = c.borrow_mut();
      },
      "value already borrowed");
}

}  // namespace
}  // namespace starlark
