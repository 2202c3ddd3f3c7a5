/*
 * Runs the lexer over short JavaScript and TypeScript snippets held in memory and checks, word by
 * word, which occurrences come out as code. Three tests are tables: a snippet goes through
 * NonCodeRanges, findWholeWordMatches finds the words of interest in the same text, and InRanges
 * tells on which side each match falls. The first table carries its expectations in the words
 * themselves, the other two in a list of flags. The last test feeds InRanges ranges written by
 * hand, so a fault in the lookup shows up apart from one in the lexer.
 */
#include "external-providers/quillfern/pkg/quillfern/js_lexer.h"

#include <gtest/gtest.h>

#include <string>

#include "external-providers/quillfern/pkg/quillfern/search_rules.h"

namespace quillfern {
namespace {

// Every whole-word "yes" in a case must be code and every "no" must not.
TEST(JsLexer, TellsCodeFromCommentsAndStrings) {
  // Only "yes" and "no" are looked up, so other words in a text, such as "return" or "x", are not
  // checked. In the first case the comment is the range [7, 15): both "no" lie inside it, and the
  // "yes" at 16 lies after the newline that ended it.
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"line comment", "yes(); // no no\nyes"},
      {"line comment ended by a lone CR", "yes(); // no no\ryes"},
      {"line comment ended by U+2028", "yes(); // no no\xE2\x80\xA8yes"},
      {"block comment across lines", "yes /* no\n no */ yes"},
      {"doc comment type stays code", "/** @type {yes} */\nyes"},
      {"doc comment prose is not code",
       "/**\n * no `no()` no.\n * {@link yes} and {no} {@linkcode yes} { @linkplain yes}\n"
       " * {@linkx no} import { no } from 'no';\n */ yes"},
      {"doc tags keep their type and the name they declare",
       "/**\n * @param {yes} yes the no\n * @param [yes=yes] no\n * @see yes no\n"
       " * @see {@link yes} no\n * @typedef {Object} yes no\n * @property {yes} yes no\n"
       " * @template yes, yes\n * @import { yes } from 'yes'\n * @returns {yes} no\n"
       " * @throws {yes} no\n * @example no(no)\n * @deprecated no\n * @param\n */"},
      {"doc brace groups across lines and nested", "/** @type {{a: yes,\n *  b: yes}} no */"},
      {"an @ inside a word is no tag", "/** me@param.com no no */ yes"},
      {"unclosed brace keeps the rest of the doc comment", "/** @type {yes\n yes */ yes"},
      {"unclosed brace in prose is prose", "/** no {no\n no */ yes"},
      {"unclosed doc comment", "yes /** no {@link yes} no"},
      {"empty block comment is a comment", "/**/ yes /**/"},
      {"strings", "yes('no', \"no\", yes)"},
      {"escaped quotes", "yes('it\\'s no', \"say \\\"no\\\"\") + yes"},
      {"line continuation in a string", "yes('no \\\nno') + yes"},
      {"comment markers inside strings", "yes('// no', '/* no */'); yes"},
      {"quotes inside comments", "// don't no\nyes('no')"},
      {"template text and substitutions", "yes(`no ${yes} no ${ {a: yes}.a } no`) + yes"},
      {"nested templates", "`no ${ yes(`no ${yes} no`) } no` + yes"},
      {"strings and comments inside substitutions", "`no ${ yes('no') /* no */ } no`"},
      {"template across lines", "`no\nno ${yes}\nno`\nyes"},
      {"regex literal is code, its quotes are not strings", "x = /'yes\"/; yes('no')"},
      {"regex with slash in a class", "x = /[/]yes/g; yes"},
      {"regex after return", "return /\"yes/.test(s) && yes('no')"},
      {"division is not a regex", "a = b / yes / 2; yes('no')"},
      {"division after a call", "f(x) / yes; g(y) / 2 // no"},
      {"division after a non-ASCII name", "a = prix\xC3\xA9 / 2 + 'no' / yes"},
      {"unclosed quote is code (JSX text)", "<p>Don't use {yes}</p>\nyes('no')"},
      {"hashbang", "#!/usr/bin/env node no\nyes"},
      {"unclosed block comment runs to the end", "yes /* no\nno"},
      {"private names and dollar", "this.#yes = $yes; // no"},
  };
  // The checks in the loop are EXPECT, not ASSERT, so a failing case does not stop the later ones;
  // the name in each message tells them apart.
  for (const Case& c : cases) {
    std::vector<ByteRange> ranges = NonCodeRanges(c.text);
    std::vector<ByteRange> code = CodeRanges(c.text);
    // Strictly less, because touching ranges must have been merged: 'a'//x gives the one range [0,
    // 6), not [0, 3) and [3, 6). With fewer than two ranges there is nothing to compare.
    for (size_t i = 1; i < ranges.size(); ++i) {
      EXPECT_LT(ranges[i - 1].second, ranges[i].first) << c.name << ": sorted, apart";
    }
    int seen = 0;
    for (const char* word : {"yes", "no"}) {
      // The conversion to std::string makes this compare the characters; two plain char pointers
      // would compare addresses.
      bool want_code = std::string(word) == "yes";
      for (const MatchRange& m : findWholeWordMatches(c.text, word)) {
        ++seen;
        EXPECT_EQ(!InRanges(ranges, static_cast<size_t>(m[0])), want_code)
            << c.name << ": \"" << word << "\" at " << m[0] << " in " << c.text;
        // The same lookup in the complement must give the opposite answer, so a word start that
        // falls in both lists, or in neither, fails here or above.
        EXPECT_EQ(InRanges(code, static_cast<size_t>(m[0])), want_code) << c.name;
      }
    }
    // Guards against a case that passes because its text holds neither word. The count covers both
    // words together, so a case with only "yes" is fine.
    EXPECT_GT(seen, 0) << c.name;
  }
}

// "from" is the keyword of a declaration exactly when a quoted module name
// follows it; everywhere else it may be a name (rxjs has a function "from").
TEST(JsLexer, FromBeforeAModuleNameIsAKeyword) {
  struct Case {
    std::string text;
    std::vector<bool> code;  // each whole-word "from", in order
  } cases[] = {
      {"import { from } from 'rxjs';", {true, false}},
      {"export { from } from \"./x\";", {true, false}},
      {"import * as x from\n  './x';", {false}},
      {"export * from'./x';", {false}},
      {"const a = from(b); from.call(x, 'y');", {true, true}},
      {"from`tagged`; from + 'x'", {true, true}},
      {"x.from ('a')", {true}},
  };
  for (const Case& c : cases) {
    std::vector<ByteRange> ranges = NonCodeRanges(c.text);
    std::vector<bool> got;
    // The flags are matched by position, so this relies on matches coming in text order.
    for (const MatchRange& m : findWholeWordMatches(c.text, "from")) {
      got.push_back(!InRanges(ranges, static_cast<size_t>(m[0])));
    }
    // Comparing whole vectors also checks the number of occurrences: a missing or extra match
    // fails too.
    EXPECT_EQ(got, c.code) << c.text;
  }
}

// A keyword that begins a declaration is no use of a symbol of that name (the
// native TypeScript server resolves it to the declaration); the same word as
// a name stays code.
TEST(JsLexer, DeclaringKeywordsAreNotNames) {
  // The blank decides between "get [Symbol.iterator]", a keyword, and "get[0]", a name. In "const
  // set of sets" the operator word "of" after "set" keeps it a name, and "sets" needs no flag
  // because only whole words count.
  struct Case {
    std::string word;
    std::string text;
    std::vector<bool> code;  // each whole-word occurrence of word, in order
  } cases[] = {
      {"get", "class A { get value() { return get(1); } }", {false, true}},
      {"set", "  set value(v) { this.set(v); }", {false, true}},
      {"set", "static set #x(v) {}", {false}},
      {"get", "get [Symbol.iterator]() {} get\t'a'() {} get \"b\"() {}", {false, false, false}},
      {"get", "o = { get, set: get[0], get(x) { return get; } }", {true, true, true, true}},
      {"get", "x.get (y); get?.(); get<T>(); get!", {true, true, true, true}},
      {"get", "import get from 'lodash/get'; export { get as fetch };", {true, false, true}},
      {"set",
       "for (const set of sets) if (set in o || set instanceof S) set as T;",
       {true, true, true, true}},
      {"set", "x satisfies set; class set extends Base implements set {}", {true, true, true}},
      {"const", "const x = 1; const [a] = b; obj.const y", {false, true, true}},
      {"let", "let x; for (let i = 0;;) {}", {false, false}},
      {"var", "var x = 1;", {false}},
      {"type",
       "type T = 1; import type { A } from 'a'; export type * from 'b'; import { type B }",
       {false, false, false, false}},
      {"type", "x.type; { type: 1 }; let type = a; (type) {", {true, true, true, true}},
      {"enum", "const enum E {} z.enum(['a']) enum", {false, true, true}},
      {"namespace", "namespace N {} declare namespace M.N {}", {false, false}},
      {"as",
       "import { a as b } from 'x'; y as Foo; z as const; x = as",
       {false, false, false, true}},
  };
  for (const Case& c : cases) {
    std::vector<ByteRange> ranges = NonCodeRanges(c.text);
    std::vector<bool> got;
    for (const MatchRange& m : findWholeWordMatches(c.text, c.word)) {
      got.push_back(!InRanges(ranges, static_cast<size_t>(m[0])));
    }
    EXPECT_EQ(got, c.code) << c.word << " in " << c.text;
  }
}

// Ranges are half-open. For offset 4 the search finds {7, 8} as the first range starting later,
// steps back to {2, 4}, and 4 < 4 fails; offsets 0 and 1 have no range to step back to.
TEST(JsLexer, InRangesBoundaries) {
  std::vector<ByteRange> r = {{2, 4}, {7, 8}};
  for (size_t o : {0, 1, 4, 5, 6, 8, 100}) EXPECT_FALSE(InRanges(r, o)) << o;
  for (size_t o : {2, 3, 7}) EXPECT_TRUE(InRanges(r, o)) << o;
  // With no ranges the lookup must return before it steps back from the beginning.
  EXPECT_FALSE(InRanges({}, 0));
  EXPECT_TRUE(NonCodeRanges("").empty());
}

}  // namespace
}  // namespace quillfern
