// A randomized, seeded stress test of the symbol cache under concurrent file
// changes: several threads edit, delete and re-announce the files of a small
// project and evaluate while a language server answers after random delays;
// once everything is quiet the cache must hold exactly what a fresh client
// prepared on the final files holds.
//
// Each seed is reproducible: a failure prints its seed; run that one alone with
//   QF_CACHE_STRESS_SEED=<seed> QF_CACHE_STRESS_SEEDS=1 lsp_base_service_client_test
//     --gtest_filter='CacheStress.*'
// QF_CACHE_STRESS_SEEDS sets how many seeds run (a short run by default).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "base/uri.h"
#include "lsp/base_service_client/base_service_client.h"
#include "lsp/base_service_client/fake_document_server.h"
#include "lsp/base_service_client/test_util.h"

namespace base_service_client {
namespace {

using namespace testing;  // NOLINT

constexpr int kFiles = 5;

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* v = getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

std::shared_ptr<LSPServiceClientBase> StartClient(const std::string& root,
                                                  std::shared_ptr<FakeDocumentServer> server) {
  provider::InitConfig c;
  c.Location = root;
  c.RPC = std::move(server);
  c.Initialized = true;
  c.ProviderSpecificConfig = provider::AnyMap{{"lspServerName", "stress"}};
  protocol::InitializeParams params;
  params.RootURI = base::PathToFileURI(root);
  auto r = LSPServiceClientBase::NewLSPServiceClientBase(base::Context::Background(), {}, c,
                                                         nullptr, params, nullptr, nullptr);
  EXPECT_TRUE(r.ok()) << r.err.Message();
  return r.value;
}

// The cache's content in a comparable form: file URI -> sorted pair texts.
std::map<std::string, std::vector<std::string>> CacheContent(LSPServiceClientBase& c) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [uri, list] : c.symbolCache()->snapshotWorkspaceSymbols()) {
    auto& texts = out[uri];
    for (const auto& p : *list) {
      nlohmann::json j = {{"symbol", p.WorkspaceSymbol}, {"definitions", p.Definitions}};
      texts.push_back(j.dump());
    }
    std::sort(texts.begin(), texts.end());
  }
  return out;
}

std::string RandomText(std::mt19937_64& rng) {
  static const char* kWords[] = {"alpha", "beta", "alphabet", "x", "alpha()", "gamma.alpha", ";"};
  std::string out;
  int lines = std::uniform_int_distribution<int>(0, 4)(rng);
  for (int l = 0; l < lines; ++l) {
    int words = std::uniform_int_distribution<int>(0, 4)(rng);
    for (int w = 0; w < words; ++w) {
      out += kWords[std::uniform_int_distribution<int>(0, 6)(rng)];
      out += ' ';
    }
    out += '\n';
  }
  return out;
}

void RunSeed(uint64_t seed) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  ScratchDir scratch;
  // A space in the project path: change URIs come in several spellings.
  const std::string root = scratch.path() + "/my proj";
  std::mt19937_64 setup(seed);
  auto path = [&](int i) { return root + "/src/f" + std::to_string(i) + ".ts"; };
  std::filesystem::create_directories(root + "/src");
  // f0 is never edited, only announced as changed: its uses must be visible to
  // every evaluation.
  std::ofstream(path(0)) << "alpha\nalpha beta alpha\n";
  for (int i = 1; i < kFiles; ++i) std::ofstream(path(i)) << RandomText(setup);

  auto server = std::make_shared<FakeDocumentServer>(seed, 3);
  auto client = StartClient(root, server);
  ASSERT_TRUE(client);
  const auto conditions = std::vector<provider::ConditionsByCap>{Referenced({"alpha"})};
  ASSERT_FALSE(client->Prepare(base::Context::Background(), conditions));
  const size_t stableUses = 3;

  std::atomic<int> holes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(seed * 31 + t);
      for (int op = 0; op < 12; ++op) {
        int i = std::uniform_int_distribution<int>(0, kFiles - 1)(rng);
        int kind = std::uniform_int_distribution<int>(0, 9)(rng);
        if (i != 0 && kind < 6) {
          std::ofstream(path(i), std::ios::trunc) << RandomText(rng);
        } else if (i != 0 && kind < 7) {
          std::error_code ec;
          std::filesystem::remove(path(i), ec);
        }
        std::string spelled;
        switch (std::uniform_int_distribution<int>(0, 3)(rng)) {
          case 0:
            spelled = path(i);
            break;
          case 1:
            spelled = "file://" + path(i);
            break;  // raw space
          case 2:
            spelled = base::PathToFileURI(path(i));
            break;
          default:
            spelled = root + "/src/../src/f" + std::to_string(i) + ".ts";
            break;
        }
        // The test judges the outcome by the cache and the log, not this answer.
        (void)client->NotifyFileChanges(base::Context::Background(), {{spelled, "", true}});
        if (std::uniform_int_distribution<int>(0, 3)(rng) == 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int e = 0; e < 10; ++e) {
        (void)client->Evaluate(base::Context::Background(), "referenced", "");  // load only
        size_t seen = 0;
        for (const auto& s :
             client->GetAllDeclarations(base::Context::Background(), "alpha", false)) {
          auto* loc = std::get_if<protocol::Location>(&s.Location.Value);
          if (loc && loc->URI == base::PathToFileURI(path(0))) ++seen;
        }
        if (seen != stableUses) holes++;
      }
    });
  }
  for (auto& t : threads) t.join();
  client->WaitForSymbolCacheUpdates();
  EXPECT_EQ(holes.load(), 0) << "evaluations missed the uses of an unchanged file";

  auto fresh = StartClient(root, std::make_shared<FakeDocumentServer>(seed));
  ASSERT_TRUE(fresh);
  ASSERT_FALSE(fresh->Prepare(base::Context::Background(), conditions));
  EXPECT_EQ(CacheContent(*client), CacheContent(*fresh));
  const std::vector<std::string> notes = server->Notifications();
  for (const std::string& v : server->Violations()) {
    // A request may meet a document that a change closed after the request's
    // worker checked it (its answer is then dropped as stale); a request for a
    // document that was never announced, a second open or a stray close may not.
    EXPECT_TRUE(v.find("before didOpen") != std::string::npos &&
                std::count(notes.begin(), notes.end(),
                           "textDocument/didClose " + v.substr(v.find("file://"))) > 0)
        << v;
  }
  client->Stop();
  fresh->Stop();
}

TEST(CacheStress, ConcurrentChangesEndEqualToAFreshPrepare) {
  const uint64_t first = EnvNumber("QF_CACHE_STRESS_SEED", 1);
  const uint64_t count = EnvNumber("QF_CACHE_STRESS_SEEDS", 10);
  for (uint64_t s = first; s < first + count; ++s) {
    RunSeed(s);
    if (HasFailure()) {
      fprintf(stderr, "cache stress: failed at seed %llu\n", static_cast<unsigned long long>(s));
      return;
    }
  }
  fprintf(stderr, "cache stress: %llu seeds from %llu without a mismatch\n",
          static_cast<unsigned long long>(count), static_cast<unsigned long long>(first));
}

}  // namespace
}  // namespace base_service_client
