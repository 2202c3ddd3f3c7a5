/*
 * Writes two trees of generated TypeScript-like text to disk and computes the names to search them
 * for. Each Ensure function returns early if the directory holds a marker of the current version;
 * otherwise it clears the directory, writes the files from a fixed-seed generator and writes the
 * marker last. The evaluation tree and EvalNames share no data: both number the uses from 0 and
 * pass that number to EvalName, so the list matches the files only while both count in the same
 * order.
 */
#include "bench/trees.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

namespace bench {
namespace {

namespace fs = std::filesystem;

// Bump when the generated content changes, so old trees are rewritten.
constexpr const char* kScanVersion = "scan-v1";
constexpr const char* kEvalVersion = "eval-v1";

const char* const kWords[] = {
    "value",  "item",   "count",  "result", "handle", "request", "buffer", "node",   "list",
    "index",  "state",  "config", "event",  "token",  "parse",   "render", "update", "build",
    "stream", "cache",  "user",   "record", "field",  "entry",   "option", "filter", "merge",
    "create", "remove", "fetch",  "store",  "queue",  "timer",   "layout", "format", "check",
    "load",   "save",   "open",   "close",  "input",  "output",  "error",  "offset", "limit",
    "scope",  "frame",  "signal", "source", "target", "window",  "module", "path",   "view"};
constexpr int kWordCount = sizeof(kWords) / sizeof(kWords[0]);

// w must start with a lowercase ASCII letter, as each entry of kWords does; any other character
// would be shifted to an unrelated one.
std::string Cap(std::string w) {
  w[0] = static_cast<char>(w[0] - 'a' + 'A');
  return w;
}

std::string Ident(std::mt19937& rng) {
  std::uniform_int_distribution<int> word(0, kWordCount - 1);
  return std::string(kWords[word(rng)]) + Cap(kWords[word(rng)]);
}

// Picks one of ten line shapes, where 9 falls to the default and gives a blank line. No word
// contains "sym", so filler lines in the evaluation tree add no uses. Adding or reordering draws
// shifts all later output, which calls for new version strings.
std::string CodeLine(std::mt19937& rng) {
  std::uniform_int_distribution<int> kind(0, 9);
  std::uniform_int_distribution<int> num(0, 999);
  switch (kind(rng)) {
    case 0:
      return "export function " + Ident(rng) + "(" + Ident(rng) + ": number, " + Ident(rng) +
             ": string): number {";
    case 1:
      return "  const " + Ident(rng) + " = " + Ident(rng) + "(" + Ident(rng) + ", " +
             std::to_string(num(rng)) + ");";
    case 2:
      return "  if (" + Ident(rng) + " > " + Ident(rng) + ".length) { return " + Ident(rng) + "; }";
    case 3:
      return "  // " + std::string(kWords[num(rng) % kWordCount]) + " the " +
             kWords[num(rng) % kWordCount] + " before the next " + kWords[num(rng) % kWordCount];
    case 4:
      return "  " + Ident(rng) + "." + Ident(rng) + "(\"" + kWords[num(rng) % kWordCount] + "\", " +
             Ident(rng) + ");";
    case 5:
      return "  return " + Ident(rng) + " + " + Ident(rng) + " * " + std::to_string(num(rng)) + ";";
    case 6:
      return "}";
    case 7:
      return "import { " + Ident(rng) + ", " + Ident(rng) + " } from \"./" + Ident(rng) + "\";";
    case 8:
      return "  let " + Ident(rng) + ": Array<" + Cap(Ident(rng)) + "> = [];";
    default:
      return "";
  }
}

// A missing marker fails getline and counts as incomplete, just like one with another version.
bool Complete(const std::string& dir, const char* version) {
  std::ifstream f(dir + "/.complete");
  std::string v;
  return std::getline(f, v) && v == version;
}

bool MarkComplete(const std::string& dir, const char* version) {
  std::ofstream f(dir + "/.complete");
  f << version << "\n";
  return static_cast<bool>(f);
}

bool WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
  return static_cast<bool>(f);
}

// Uses per file of the evaluation tree: 1,736 files of 112 and one of 18.
constexpr int kEvalFiles = 1737;
long EvalUsesInFile(int file) {
  return file < kEvalFiles - 1 ? kEvalFirstFilePairs
                               : kEvalPairs - (kEvalFiles - 1) * kEvalFirstFilePairs;
}

// The k-th use in file f; every 4,630th use overall is the rare name, which
// gives exactly 42 over the tree.
std::string EvalName(long global_index) {
  // The matches are 17, 4647 and so on up to 17 + 41 * 4630 = 189847; the next would lie past the
  // last index, 194449. Index 1000 gives word 28 and 1000 % 997 = 3, so "symRemove3".
  if (global_index % 4630 == 17) return "symRareTarget";
  return "sym" + Cap(kWords[global_index % kWordCount]) + std::to_string(global_index % 997);
}

std::string EvalFileName(int file) {
  char name[64];
  std::snprintf(name, sizeof name, "part%02d/eval_%04d.%s", file / 100, file,
                file % 2 ? "js" : "ts");
  return name;
}

}  // namespace

std::vector<std::string> ScanNames(int count) {
  // Real-looking camel-case names built from the tree's own words, with a third
  // word, so literal prefilters see plenty of near misses.
  std::vector<std::string> names;
  for (int i = 0; names.size() < static_cast<size_t>(count); ++i) {
    // i = 0 takes words 0 and 3, giving "valueResultPending". "Pending" is not in kWords, so
    // generated lines cannot hold the name. 7 shares no factor with the 54 words, so the first 54
    // names differ; then the sequence repeats.
    names.push_back(std::string(kWords[(i * 7) % kWordCount]) +
                    Cap(kWords[(i * 11 + 3) % kWordCount]) + "Pending");
  }
  return names;
}

bool EnsureScanTree(const std::string& dir) {
  if (Complete(dir, kScanVersion)) return true;
  std::error_code ec;
  fs::remove_all(dir, ec);
  std::mt19937 rng(20000);
  std::uniform_int_distribution<int> lines(40, 120);
  for (int i = 0; i < kScanFiles; ++i) {
    char rel[64];
    std::snprintf(rel, sizeof rel, "src/m%03d/file_%05d.%s", i / 200, i, i % 2 ? "js" : "ts");
    fs::path path = fs::path(dir) / rel;
    // A directory holds 200 files and is made at its first one. The error code is not read: if the
    // directory is missing, WriteFile cannot open the file and returns false.
    if (i % 200 == 0) fs::create_directories(path.parent_path(), ec);
    std::string text;
    int n = lines(rng);
    for (int l = 0; l < n; ++l) {
      text += CodeLine(rng);
      text += '\n';
    }
    if (!WriteFile(path, text)) return false;
  }
  // Reached only after the last file, so a run that stops early leaves no current marker and the
  // next one starts over.
  return MarkComplete(dir, kScanVersion);
}

bool EnsureEvalTree(const std::string& dir) {
  if (Complete(dir, kEvalVersion)) return true;
  std::error_code ec;
  fs::remove_all(dir, ec);
  std::mt19937 rng(194450);
  long global = 0;
  for (int f = 0; f < kEvalFiles; ++f) {
    fs::path path = fs::path(dir) / EvalFileName(f);
    fs::create_directories(path.parent_path(), ec);
    std::string text;
    long uses = EvalUsesInFile(f);
    // Each pass writes a filler line and a line with two uses, the first being
    // "symValue0(symItem1, 1);". The one-name form serves an odd count; 112 and 18 are both even.
    for (long k = 0; k < uses; k += 2) {
      text += CodeLine(rng) + "\n";
      std::string a = EvalName(global++);
      if (k + 1 < uses) {
        std::string b = EvalName(global++);
        text += "  " + a + "(" + b + ", 1);\n";
      } else {
        text += "  " + a + "();\n";
      }
    }
    if (!WriteFile(path, text)) return false;
  }
  return MarkComplete(dir, kEvalVersion);
}

std::vector<std::string> EvalNames() {
  std::vector<std::string> names;
  names.reserve(kEvalPairs);
  for (long i = 0; i < kEvalPairs; ++i) names.push_back(EvalName(i));
  return names;
}

std::string EvalFirstFile(const std::string& dir) {
  // The path is cleaned as text only, so the tree need not exist yet.
  return (fs::absolute(dir) / EvalFileName(0)).lexically_normal().string();
}

}  // namespace bench
