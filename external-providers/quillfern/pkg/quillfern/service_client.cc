#include "external-providers/quillfern/pkg/quillfern/service_client.h"

#include <re2/re2.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <variant>

#include "base/filepath.h"
#include "base/queue.h"
#include "base/uri.h"
#include "external-providers/quillfern/pkg/quillfern/language_server.h"
#include "external-providers/quillfern/pkg/quillfern/quiet_tsserver.h"
#include "external-providers/quillfern/pkg/quillfern/referenced_condition.h"
#include "external-providers/quillfern/pkg/quillfern/search_rules.h"
#include "external-providers/quillfern/pkg/quillfern/symbol_cache_helper.h"
#include "lsp/base_service_client/base_handlers.h"
#include "lsp/base_service_client/default_symbol_search_helper.h"
#include "lsp/base_service_client/symbol_text.h"
#include "output/v1/tarnwick/violations.h"
#include "process/temp_dirs.h"
#include "provider/lib/file_searcher.h"

namespace quillfern {
namespace {

namespace bsc = base_service_client;
using provider::lib::NormalizePathForComparison;

// The hand-over record of the evaluation's file search.
struct fileSearchResult {
  std::shared_ptr<const NodeServiceClient::fileSet> files;  // normalised paths
  base::Error err;
};

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A URI must have a scheme and well-formed escapes to be reported.
base::Error CheckURI(const std::string& uri) {
  size_t colon = uri.find(':');
  bool scheme_ok = colon != std::string::npos && colon > 0 && std::isalpha(uint8_t(uri[0]));
  for (size_t i = 1; scheme_ok && i < colon; ++i) {
    char c = uri[i];
    scheme_ok = std::isalnum(uint8_t(c)) || c == '+' || c == '-' || c == '.';
  }
  if (!scheme_ok) return base::Error::New("parse \"" + uri + "\": missing protocol scheme");
  for (size_t i = 0; i < uri.size(); ++i) {
    if (uri[i] != '%') continue;
    if (i + 2 >= uri.size() || !IsHex(uri[i + 1]) || !IsHex(uri[i + 2])) {
      return base::Error::New("parse \"" + uri + "\": invalid URL escape \"" + uri.substr(i, 3) +
                              "\"");
    }
  }
  return base::Error();
}

// The searcher reads a space inside a file-path entry as a separator between
// two entries, so a path under a directory such as "my project" would match
// nothing. An entry that names an existing file or directory of the project as
// a whole is therefore handed over as an equivalent anchored expression on the
// project-relative path, with its spaces written as \x20.
std::vector<std::string> KeepWholePaths(const std::vector<std::string>& entries,
                                        const std::string& basePath) {
  namespace fp = base::filepath;
  std::vector<std::string> out;
  for (const std::string& e : entries) {
    if (e.find(' ') == std::string::npos || basePath.empty()) {
      out.push_back(e);
      continue;
    }
    std::string abs = fp::IsAbs(e) ? fp::Clean(e) : fp::Join(basePath, e);
    std::error_code ec;
    std::filesystem::file_status st = std::filesystem::status(abs, ec);
    base::Result<std::string> rel = fp::Rel(fp::Clean(basePath), abs);
    if (ec || !std::filesystem::exists(st) || !rel.ok() || rel.value == "." ||
        rel.value.rfind("..", 0) == 0) {
      out.push_back(e);
      continue;
    }
    std::string quoted = RE2::QuoteMeta("/" + rel.value);
    for (size_t pos; (pos = quoted.find("\\ ")) != std::string::npos;) {
      quoted.replace(pos, 2, "\\x20");
    }
    out.push_back("^" + quoted + (std::filesystem::is_directory(st) ? "/" : "$"));
  }
  return out;
}

// What becomes of the symbols of one file in an evaluation: reported, left
// out (outside the first workspace folder, inside a dependency folder, or not
// in the rule's files), or the evaluation fails (a URI that can't be read).
// The symbols of one file come together, so the last file's verdict is kept.
class fileJudge {
 public:
  enum class verdict { skip, keep, fail };

  fileJudge(const bsc::LSPServiceClientConfig& bc, const NodeServiceClient::fileSet* files)
      : bc_(bc),
        files_(files),
        root_(bc.WorkspaceFolders.empty() ? std::nullopt
                                          : std::optional<std::string>(NormalizePathForComparison(
                                                bc.WorkspaceFolders[0]))) {}

  verdict operator()(const std::string& uri) {
    if (haveLast_ && lastURI_ == uri) return last_;
    haveLast_ = true;
    lastURI_ = uri;
    last_ = judge(uri);
    return last_;
  }
  // Why the last file failed.
  const base::Error& err() const { return err_; }

 private:
  verdict judge(const std::string& uri) {
    if (!root_) return verdict::skip;
    const std::string normalized = NormalizePathForComparison(uri);
    if (!root_->empty() && !base::filepath::Contains(*root_, normalized)) return verdict::skip;
    for (const std::string& d : bc_.DependencyFolders) {
      if (!d.empty() && uri.find(d) != std::string::npos) return verdict::skip;
    }
    if ((err_ = CheckURI(uri))) return verdict::fail;
    if (files_ && !files_->count(normalized)) return verdict::skip;
    return verdict::keep;
  }

  const bsc::LSPServiceClientConfig& bc_;
  const NodeServiceClient::fileSet* files_;
  const std::optional<std::string> root_;
  bool haveLast_ = false;
  std::string lastURI_;
  verdict last_ = verdict::skip;
  base::Error err_;
};

// The incidents of one evaluation, where the symbols they come from are
// kept: one place (a symbol's location) per incident. Holds lists, when given,
// so that the places stay valid as long as the source does.
class placedIncidents : public provider::IncidentSource {
 public:
  placedIncidents(std::vector<const protocol::Location*> places,
                  base_service_client::SymbolCache::Snapshot lists)
      : places_(std::move(places)), lists_(std::move(lists)) {}

  size_t Size() const override { return places_.size(); }

  // The line is the engine's, counted from 1; the characters are the
  // server's, from 0.
  void View(size_t i, provider::IncidentView* out) const override {
    const protocol::Location& loc = *places_[i];
    const double line = static_cast<double>(loc.Range.Start.Line) + 1;
    out->FileURI = loc.URI;
    out->LineNumber = static_cast<int64_t>(loc.Range.Start.Line) + 1;
    out->CodeLocation = provider::Location{{line, static_cast<double>(loc.Range.Start.Character)},
                                           {line, static_cast<double>(loc.Range.End.Character)}};
    out->Variables.clear();
    out->Variables.emplace_back("file", loc.URI);
  }

 private:
  const std::vector<const protocol::Location*> places_;
  const base_service_client::SymbolCache::Snapshot lists_;
};

}  // namespace

// ---- configuration and initialize parameters ----

nlohmann::json parseInitializationOptions(const std::string& text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !(j.is_null() || j.is_object())) {
    j = nlohmann::json::object();  // empty, not JSON, or not an object
  }
  return j;
}

base::Error checkLocation(const std::string& location) {
  if (location.empty()) return base::Error();
  if (!base::filepath::IsAbs(location)) {
    return base::Error::New("location \"" + location + "\" is not an absolute path");
  }
  std::error_code ec;
  std::filesystem::file_status st = std::filesystem::status(location, ec);
  if (ec || !std::filesystem::exists(st)) {
    return base::Error::New(
        "location \"" + location + "\" does not exist" +
        (ec && ec != std::errc::no_such_file_or_directory ? ": " + ec.message() : std::string()));
  }
  if (!std::filesystem::is_directory(st)) {
    return base::Error::New("location \"" + location + "\" is not a directory");
  }
  return base::Error();
}

base::Result<NodeClientSetup> settleNodeClient(const provider::InitConfig& c) {
  NodeClientSetup s;
  base::Result<bsc::LSPServiceClientConfig> read =
      bsc::ReadLSPServiceClientConfig(c.ProviderSpecificConfig);
  if (!read.ok()) return read.err;
  static_cast<bsc::LSPServiceClientConfig&>(s.Config) = std::move(read.value);
  s.includedPaths = provider::lib::GetIncludedPathsFromConfig(c, /*allowFilePaths=*/false);
  if (!c.Location.empty()) s.Config.WorkspaceFolders = {base::PathToFileURI(c.Location)};
  s.Roots = bsc::MakeProjectRoots(c.Location, s.Config.WorkspaceFolders);

  protocol::InitializeParams& p = s.Params;
  if (!s.Config.WorkspaceFolders.empty()) p.RootURI = s.Config.WorkspaceFolders.front();
  std::set<std::string> seen;
  for (const std::string& folder : s.Config.WorkspaceFolders) {
    if (!seen.insert(folder).second) continue;
    std::string stripped = folder;
    for (size_t pos; (pos = stripped.find("file://")) != std::string::npos;) {
      stripped.erase(pos, 7);
    }
    p.WorkspaceFolders.push_back({folder, base::filepath::Base(stripped)});
  }
  protocol::WorkspaceClientCapabilities ws;
  ws.WorkspaceFolders = true;
  ws.Diagnostics = protocol::DiagnosticWorkspaceClientCapabilities{true};
  protocol::TextDocumentClientCapabilities td;
  td.Definition = protocol::DefinitionClientCapabilities{};
  td.Definition->LinkSupport = true;
  td.DocumentSymbol = protocol::DocumentSymbolClientCapabilities{};
  td.DocumentSymbol->HierarchicalDocumentSymbolSupport = true;
  p.Capabilities.Workspace = std::move(ws);
  p.Capabilities.TextDocument = std::move(td);
  p.InitializationOptions = parseInitializationOptions(s.Config.LspServerInitializationOptions);
  return s;
}

// ---- the client ----

NodeServiceClient::~NodeServiceClient() = default;

base::Result<provider::ProviderEvaluateResponse> NodeServiceClient::Evaluate(
    const base::Context& ctx, const std::string& cap, const std::string& condition_info) {
  base::Result<provider::ProviderEvaluateResponse> r =
      evaluator_->Evaluate(ctx, cap, condition_info);
  if (r.ok()) r.value.TakeFound();
  return r;
}

base::Result<provider::ProviderEvaluateResponse> NodeServiceClient::EvaluateInPlace(
    const base::Context& ctx, const std::string& cap, const std::string& condition_info) {
  return evaluator_->Evaluate(ctx, cap, condition_info);
}

base::Result<std::map<std::string, std::vector<std::shared_ptr<tarnwick::Dep>>>>
NodeServiceClient::GetDependencies(const base::Context&) {
  return std::map<std::string, std::vector<std::shared_ptr<tarnwick::Dep>>>{};
}

base::Result<std::map<std::string, std::vector<tarnwick::DepDAGItem>>>
NodeServiceClient::GetDependenciesDAG(const base::Context&) {
  return std::map<std::string, std::vector<tarnwick::DepDAGItem>>{};
}

base::Error NodeServiceClient::NotifyFileChanges(const base::Context& ctx,
                                                 const std::vector<provider::FileChange>& changes) {
  forgetFileSets();
  return base_->NotifyFileChanges(ctx, changes);
}

base::Error NodeServiceClient::Prepare(const base::Context& ctx,
                                       const std::vector<provider::ConditionsByCap>& conditions) {
  forgetFileSets();
  base::Error err = base_->Prepare(ctx, conditions);
  if (err) return err;
  // A package part that names the wrong folder finds nothing, silently: say
  // where the name's definitions do lie.
  for (const QualifierFinding& f : UnmatchedQualifiers(conditions)) {
    std::string folders;
    for (const std::string& d : f.definedIn) folders += (folders.empty() ? "" : ", ") + d;
    log_.Info("package qualifier matches no definition", "pattern", f.pattern, "package", f.package,
              "definitionsIn", folders);
  }
  return {};
}

namespace {

// The folder a definition lies in, as a package part would name it: the
// package below the last node_modules ("node_modules/@types/react"), or else
// the file's own folder.
std::string DefinitionFolder(const std::string& uri) {
  base::Result<std::string> path = base::FileURIToPath(uri);
  const std::string p = path.ok() ? path.value : uri;
  constexpr std::string_view kDeps = "/node_modules/";
  size_t at = p.rfind(kDeps);
  if (at == std::string::npos) return std::filesystem::path(p).parent_path().string();
  size_t name = at + kDeps.size();
  size_t end = p.find('/', name);
  if (end != std::string::npos && p[name] == '@') end = p.find('/', end + 1);
  return p.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
}

}  // namespace

std::vector<NodeServiceClient::QualifierFinding> NodeServiceClient::UnmatchedQualifiers(
    const std::vector<provider::ConditionsByCap>& conditions) const {
  std::vector<QualifierFinding> out;
  if (!base_ || !helper_ || !base_->symbolCache()) return out;
  bsc::SymbolCache::Snapshot cache = base_->symbolCache()->SharedSnapshot();
  std::set<std::string> seen;
  for (const provider::ConditionsByCap& c : conditions) {
    if (c.Cap != "referenced") continue;
    for (const std::string& doc : c.Conditions) {
      base::Result<referencedCondition> rc = ReadReferencedCondition(doc);
      if (!rc.ok()) continue;
      const std::string& pattern = rc.value.Referenced.Pattern;
      parsedQuery q = parseQuery(pattern);
      if (!q.Package || !q.Scope || !q.Query || !seen.insert(pattern).second) continue;
      std::shared_ptr<const bsc::SymbolFilter> qualified = helper_->CompileSymbolFilter({pattern});
      std::shared_ptr<const bsc::SymbolFilter> named = helper_->CompileSymbolFilter({*q.Query});
      bool matched = false;
      std::set<std::string> folders;
      for (const auto& [uri, pairs] : *cache) {
        if (!pairs) continue;
        for (const bsc::WorkspaceSymbolDefinitionsPair& pair : *pairs) {
          if (qualified->Matches(pair)) {
            matched = true;
            break;
          }
          if (!named->Matches(pair)) continue;
          for (const protocol::WorkspaceSymbol& def : pair.Definitions) {
            if (const auto* loc = std::get_if<protocol::Location>(&def.Location.Value)) {
              folders.insert(DefinitionFolder(loc->URI));
            }
          }
        }
        if (matched) break;
      }
      if (matched || folders.empty()) continue;
      QualifierFinding f{pattern, *q.Package + "/" + *q.Scope, {}};
      for (const std::string& d : folders) {
        if (f.definedIn.size() == 5) break;
        f.definedIn.push_back(d);
      }
      out.push_back(std::move(f));
    }
  }
  return out;
}

void NodeServiceClient::Stop() {
  base_->Stop();
  if (quietTsserver_) quietTsserver_->Remove();
}

base::Result<provider::ProviderEvaluateResponse> NodeServiceClient::EvaluateReferenced(
    const base::Context& ctx, const std::string&, const std::string& info) {
  base::Result<referencedCondition> read = ReadReferencedCondition(info);
  if (!read.ok()) return base::Error::New("error unmarshaling query info");
  const referencedCondition& cond = read.value;
  if (cond.Referenced.Pattern.empty()) return base::Error::New("unable to get query info");
  // A pattern that doesn't compile would match nothing: say so rather than
  // answer "no uses".
  if (std::optional<std::string> query = parseQuery(cond.Referenced.Pattern).Query;
      query && hasRegexMeta(*query)) {
    base::Result<std::shared_ptr<const RE2>> re = bsc::compileSymbolQueryRegex(*query);
    if (!re.ok()) return base::Error::Wrap("invalid pattern \"" + *query + "\"", re.err);
  }

  auto [scopeIncluded, scopeExcluded] = cond.GetScopedFilepaths();
  const bsc::LSPServiceClientConfig& bc = base_->BaseConfig();
  std::string basePath =
      bc.WorkspaceFolders.empty() ? "" : base::LocationToPath(bc.WorkspaceFolders[0]);
  std::vector<std::string> depFolders;
  for (const std::string& d : bc.DependencyFolders) {
    if (!d.empty()) depFolders.push_back(d);
  }

  provider::lib::FileSearcher searcher;
  searcher.BasePath = basePath;
  searcher.ProviderConfigConstraints = {includedPaths, depFolders};
  searcher.RuleScopeConstraints = {scopeIncluded, scopeExcluded};
  searcher.FailFast = true;
  searcher.Log = base_->Log();
  provider::lib::SearchCriteria criteria;
  criteria.ConditionFilepaths = KeepWholePaths(cond.Filepaths, basePath);

  // The files the condition may report on, cached per distinct file paths
  // and path scope until the next Prepare or file change; otherwise the walk
  // overlaps with the cache query on a task of its own, which always hands
  // over exactly one result, so the wait below ends. Without a project folder
  // no symbol can become an incident, so there is nothing to search.
  const std::string fileSetKey =
      nlohmann::json::array({cond.Filepaths, scopeIncluded, scopeExcluded})
          .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const uint64_t generation = filesGeneration_.load();
  std::shared_ptr<const fileSet> files = basePath.empty() ? nullptr : cachedFileSet(fileSetKey);
  base::BoundedQueue<fileSearchResult> handOver(1);
  base::Logger log = base_->Log();
  std::thread search;
  if (basePath.empty() || files) {
    handOver.TryPut(fileSearchResult{});
    handOver.Close();
  } else {
    search = std::thread([&searcher, &criteria, &handOver, &ctx, log] {
      provider::lib::FileSearchResult found = searcher.Search(ctx, criteria);
      for (const provider::lib::SkippedDirectory& d : found.skipped) {
        log.V(base::Verbosity::kStep)
            .Info("skipping unreadable directory", "path", d.path, "error", d.err.Message());
      }
      fileSearchResult r;
      if (found.err) {
        // A search the caller gave up on is no failure of the search.
        if (!ctx.Done()) log.Error(found.err, "failed to search for files");
        r.err = found.err;
      } else {
        auto set = std::make_shared<fileSet>();
        set->reserve(found.files.size());
        for (const std::string& f : found.files) set->insert(NormalizePathForComparison(f));
        r.files = std::move(set);
      }
      handOver.TryPut(std::move(r));
      handOver.Close();
    });
  }

  // Symbols in files the evaluation is sure to leave out are not even matched:
  // with a narrow file set already known, most of the cache is passed over.
  // The same verdicts are given again below, where the file set is complete.
  // The symbols are read where the cache holds them, not copied.
  fileJudge prefilter(bc, files.get());
  bsc::LSPServiceClientBase::CachedDeclarations found = base_->FindCachedDeclarations(
      ctx, cond.Referenced.Pattern,
      [&prefilter](const std::string& uri) { return prefilter(uri) != fileJudge::verdict::skip; });

  // The search looks at ctx too, so this wait ends soon after ctx does.
  base::Result<fileSearchResult> searched = handOver.Take(base::Context::Background());
  if (search.joinable()) search.join();
  if (ctx.Done()) return ctx.Err();
  // Incidents outside the rule's files must never be reported; without the
  // file set the evaluation can't tell which those are.
  if (!searched.ok()) return base::Error::Wrap("failed to search for files", searched.err);
  if (searched.value.err) {
    return base::Error::Wrap("failed to search for files", searched.value.err);
  }
  if (!basePath.empty() && !files) {
    files = searched.value.files;
    storeFileSet(fileSetKey, generation, files);
  }

  base::Result<std::vector<const protocol::Location*>> places =
      incidentPlaces(found.symbols, files.get());
  if (!places.ok()) return places.err;
  if (places.value.empty()) return provider::ProviderEvaluateResponse{};

  // The answer is written from the places where the cache holds them; its
  // snapshot keeps them valid, whatever the cache stores meanwhile.
  provider::ProviderEvaluateResponse resp;
  base_->Log().Info("incidents for referenced condition", "incidents", places.value.size(),
                    "condition", cond.Referenced.Pattern);
  resp.Found = std::make_shared<placedIncidents>(std::move(places.value), std::move(found.lists));
  resp.Matched = true;
  return resp;
}

std::shared_ptr<const NodeServiceClient::fileSet> NodeServiceClient::cachedFileSet(
    const std::string& key) {
  base::MutexLock l(fileSetsMu_);
  auto it = fileSets_.find(key);
  return it == fileSets_.end() ? nullptr : it->second;
}

void NodeServiceClient::storeFileSet(const std::string& key, uint64_t generation,
                                     std::shared_ptr<const fileSet> files) {
  base::MutexLock l(fileSetsMu_);
  // A set searched before the latest change may already be out of date.
  if (generation != filesGeneration_.load()) return;
  if (fileSets_.size() >= kMaxCachedFileSets) fileSets_.clear();
  fileSets_[key] = std::move(files);
}

void NodeServiceClient::forgetFileSets() {
  base::MutexLock l(fileSetsMu_);
  filesGeneration_.fetch_add(1);
  fileSets_.clear();
}

base::Result<std::vector<provider::IncidentContext>> NodeServiceClient::EvaluateSymbols(
    const base::Context&, const std::vector<protocol::WorkspaceSymbol>& symbols,
    const fileSet* files) {
  std::vector<const protocol::WorkspaceSymbol*> refs;
  refs.reserve(symbols.size());
  for (const protocol::WorkspaceSymbol& s : symbols) refs.push_back(&s);
  base::Result<std::vector<const protocol::Location*>> places = incidentPlaces(refs, files);
  if (!places.ok()) return places.err;
  std::vector<provider::IncidentContext> out;
  placedIncidents(std::move(places.value), nullptr).AppendRecords(&out);
  return out;
}

base::Result<std::vector<const protocol::Location*>> NodeServiceClient::incidentPlaces(
    const std::vector<const protocol::WorkspaceSymbol*>& symbols, const fileSet* files) {
  if (base_->BaseConfig().WorkspaceFolders.empty()) {
    return std::vector<const protocol::Location*>{};
  }
  fileJudge judge(base_->BaseConfig(), files);

  // One entry per distinct place; the incident is a function of the place.
  // Places are ordered by file URI, then position. The symbols come file by
  // file, so a URI is compared with the previous one and looked up only when
  // it changes; the distinct URIs are ranked once, and the sort compares
  // numbers.
  struct place {
    uint32_t file;  // an index into uris, then its rank
    const protocol::Location* loc;
  };
  std::vector<place> places;
  places.reserve(symbols.size());
  std::vector<std::string_view> uris;
  std::unordered_map<std::string_view, uint32_t> fileIndex;
  uint32_t current = 0;
  for (const protocol::WorkspaceSymbol* sp : symbols) {
    const protocol::WorkspaceSymbol& s = *sp;
    const protocol::Location* loc = std::get_if<protocol::Location>(&s.Location.Value);
    if (!loc) {
      base_->Log()
          .V(base::Verbosity::kQuery)
          .Info("unable to get base location", "symbol", bsc::SymbolText(s));
      continue;
    }
    switch (judge(loc->URI)) {
      case fileJudge::verdict::skip:
        continue;
      case fileJudge::verdict::fail:
        return judge.err();
      case fileJudge::verdict::keep:
        if (uris.empty() || uris[current] != loc->URI) {
          auto [it, added] = fileIndex.try_emplace(loc->URI, static_cast<uint32_t>(uris.size()));
          if (added) uris.push_back(loc->URI);
          current = it->second;
        }
        places.push_back({current, loc});
    }
  }
  std::vector<uint32_t> byName(uris.size()), rank(uris.size());
  for (uint32_t i = 0; i < byName.size(); ++i) byName[i] = i;
  std::sort(byName.begin(), byName.end(),
            [&uris](uint32_t a, uint32_t b) { return uris[a] < uris[b]; });
  for (uint32_t r = 0; r < byName.size(); ++r) rank[byName[r]] = r;
  for (place& p : places) p.file = rank[p.file];
  auto key = [](const place& p) {
    const protocol::Range& r = p.loc->Range;
    return std::make_tuple(p.file, r.Start.Line, r.Start.Character, r.End.Character);
  };
  std::sort(places.begin(), places.end(),
            [&](const place& a, const place& b) { return key(a) < key(b); });
  places.erase(std::unique(places.begin(), places.end(),
                           [&](const place& a, const place& b) { return key(a) == key(b); }),
               places.end());

  std::vector<const protocol::Location*> out;
  out.reserve(places.size());
  for (const place& p : places) out.push_back(p.loc);
  return out;
}

// ---- the builder ----

std::vector<bsc::LSPServiceClientCapability<NodeServiceClient>>
NodeServiceClientBuilder::GetNodeServiceClientCapabilities(const base::Logger& log) {
  provider::OpenAPISchemaReflector reflector("3.0.3");
  base::Result<provider::Capability> referenced =
      provider::ToProviderCap(reflector, log, referencedCondition{}, "referenced");
  if (!referenced.ok()) {
    log.Error(referenced.err, "unable to get referenced cap");
    return {};
  }
  bsc::LSPServiceClientCapability<NodeServiceClient> cap;
  cap.Name = referenced.value.Name;
  cap.Input = referenced.value.Input;
  cap.Output = referenced.value.Output;
  cap.Fn = bsc::LSPServiceClientFunc<NodeServiceClient>(
      [](NodeServiceClient* client, const base::Context& ctx, const std::string& name,
         const std::string& info) { return client->EvaluateReferenced(ctx, name, info); });
  return {cap};
}

base::Result<std::shared_ptr<provider::ServiceClient>> NodeServiceClientBuilder::Init(
    const base::Context& ctx, const base::Logger& log, provider::InitConfig c) {
  if (base::Error err = checkLocation(c.Location)) return err;
  auto client = std::make_shared<NodeServiceClient>();
  base::Result<NodeClientSetup> setup = settleNodeClient(c);
  if (!setup.ok()) return setup.err;
  client->includedPaths = std::move(setup.value.includedPaths);
  // The options that depend on the server are chosen before it has said
  // what it is: by the setting or its program, checked against its word once
  // it answers.
  base::Result<ServerKind> known =
      ServerKindOf(c.ProviderSpecificConfig, setup.value.Config.LspServerPath);
  if (!known.ok()) return known.err;
  const ServerKind kind = known.value;
  nlohmann::json& options = setup.value.Params.InitializationOptions;
  AddServerOptions(options, kind);
  if (kind == ServerKind::tsserver && !c.RPC) {
    const std::vector<std::string>& folders = setup.value.Config.WorkspaceFolders;
    client->quietTsserver_ =
        QuietTsserver::Use(options, folders.empty() ? "" : base::LocationToPath(folders.front()),
                           setup.value.Config.LspServerPath, log);
  }

  std::shared_ptr<jsonrpc2::Handler> handler = bsc::LogHandler(log);
  client->helper_ = NewNodejsSymbolCacheHelper(log, std::move(setup.value.Roots));
  client->log_ = log;
  // The keys were read once, by settleNodeClient; the base takes them as read.
  auto base = bsc::LSPServiceClientBase::NewLSPServiceClientBase(
      ctx, log, c, static_cast<bsc::LSPServiceClientConfig&&>(std::move(setup.value.Config)),
      handler, std::move(setup.value.Params), client->helper_, Progress, Options);
  if (!base.ok()) return base.err;
  client->base_ = std::move(base.value);
  if (!c.Initialized) CheckServerInfo(kind, client->base_->ServerInfo(), client->base_->Log());

  auto evaluator =
      bsc::NewLspServiceClientEvaluator(client.get(), GetNodeServiceClientCapabilities(log));
  if (!evaluator.ok()) {
    client->base_->Stop();
    return evaluator.err;
  }
  client->evaluator_ = std::move(evaluator.value);
  return std::shared_ptr<provider::ServiceClient>(client);
}

}  // namespace quillfern
