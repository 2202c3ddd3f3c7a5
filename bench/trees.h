// Generated source trees for the macro benchmarks. Both are deterministic, so
// every run and every build of the program measures the same bytes.
//
// The scan tree: 20,000 .ts/.js files of ordinary-looking code, and names that
// look like its identifiers but occur nowhere, for a Prepare whose text scan
// finds nothing.
//
// The evaluation tree: 1,737 files with 194,450 uses of identifiers "sym...",
// 42 of them "symRareTarget"; the first file holds 112 uses. With a server that
// resolves every use to itself, one Prepare fills the cache with exactly one
// pair per use.
#pragma once

#include <string>
#include <vector>

namespace bench {

constexpr int kScanFiles = 20000;
constexpr long kEvalPairs = 194450;
constexpr long kEvalRarePairs = 42;
constexpr long kEvalFirstFilePairs = 112;

// Writes the tree under dir unless a complete one is already there.
bool EnsureScanTree(const std::string& dir);
bool EnsureEvalTree(const std::string& dir);

// The names the scan conditions look for (none of them occurs in the tree).
std::vector<std::string> ScanNames(int count);

// Every use in the evaluation tree, in file order (one entry per cached pair).
std::vector<std::string> EvalNames();
// The absolute path of the evaluation tree's first file.
std::string EvalFirstFile(const std::string& dir);

}  // namespace bench
