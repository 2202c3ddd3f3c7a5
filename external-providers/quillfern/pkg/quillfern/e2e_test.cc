// End to end: the built program, a real language server and a gRPC client, on
// a copy of the fixture project placed under a directory whose name holds a
// space. Checks the exact incidents of several conditions, that a file edited
// on disk is seen after NotifyFileChanges, and that Stop leaves no
// language-server process and no temporary directory behind. Every case runs
// with both servers scripts/setup installs (typescript-language-server over
// TypeScript 5.9's tsserver, and TypeScript 7's native server), so that a
// difference in their answers fails a test.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "base/uri.h"
#include "provider/internal/grpc/library.grpc.pb.h"
#include "test_support/proc.h"

namespace {

namespace fs = std::filesystem;
namespace pb = provider::pb;
using Clock = std::chrono::steady_clock;
using Places = std::vector<std::string>;

// One language server under test and what it leaves while it runs.
struct Server {
  std::string name;
  std::string path;
  std::vector<std::string> args;
  std::string initOptions;
  std::string process;       // a word of its command line
  int privateDirsPerClient;  // its TMPDIR, and the tsserver without diagnostics
};

const Server kServers[] = {
    {"tsserver",
     QF_REPO_ROOT "/node_modules/.bin/typescript-language-server",
     {"--stdio"},
     R"({"tsserver":{"useSyntaxServer":"never"}})",
     "typescript-language-server",
     2},
    {"native", QF_NATIVE_TSC, {"--lsp", "--stdio"}, "", "--lsp", 1},
};

// ---- processes ----

using test_support::Cmdline;
using test_support::Descendants;
using test_support::Processes;
using test_support::ProcInfo;

// True when a process recorded earlier has ended: gone, reused, or (when it
// is no longer the program's child) a zombie waiting for init.
bool Ended(int pid, const ProcInfo& was, int program) {
  std::map<int, ProcInfo> now = Processes();
  auto it = now.find(pid);
  if (it == now.end() || it->second.start != was.start) return true;
  return it->second.state == 'Z' && it->second.ppid != program;
}

class Program {
 public:
  Program(const fs::path& dir, const std::string& socket, const fs::path& tmpdir) {
    log_ = dir / "program.log";
    pid_ = fork();
    if (pid_ == 0) {
      FILE* out = fopen(log_.c_str(), "w");
      dup2(fileno(out), 1);
      dup2(fileno(out), 2);
      setenv("TMPDIR", tmpdir.c_str(), 1);
      execl(QF_PROGRAM, QF_PROGRAM, "-socket", socket.c_str(), "-log-level", "7", nullptr);
      _exit(127);
    }
  }
  ~Program() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  int pid() const { return pid_; }
  std::string Log() const {
    std::ifstream in(log_);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

 private:
  pid_t pid_ = -1;
  fs::path log_;
};

// ---- wire helpers ----

google::protobuf::Value Text(const std::string& s) {
  google::protobuf::Value v;
  v.set_string_value(s);
  return v;
}

google::protobuf::Value List(const std::vector<std::string>& items) {
  google::protobuf::Value v;
  for (const std::string& s : items) *v.mutable_list_value()->add_values() = Text(s);
  return v;
}

std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

class EndToEnd : public ::testing::TestWithParam<Server> {
 protected:
  void SetUp() override {
    ASSERT_EQ(access(GetParam().path.c_str(), X_OK), 0)
        << GetParam().path << ": run scripts/setup (it installs both language servers)";
    dir_ = fs::temp_directory_path() / ("qf-e2e-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    root_ = dir_ / "my project";
    tmpdir_ = dir_ / "tmp";
    fs::create_directories(root_);
    fs::create_directories(tmpdir_);
    fs::copy(QF_FIXTURE_DIR, root_, fs::copy_options::recursive);
    rootURI_ = base::PathToFileURI(root_.string());
    socket_ = (dir_ / "qf.sock").string();
    program_ = std::make_unique<Program>(dir_, socket_, tmpdir_);
    channel_ = grpc::CreateChannel("unix:" + socket_, grpc::InsecureChannelCredentials());
    // The socket appears once the program serves.
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!fs::exists(socket_) && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(
        channel_->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(30)))
        << program_->Log();
    stub_ = pb::ProviderService::NewStub(channel_);
  }

  void TearDown() override {
    if (HasFailure()) std::cerr << "---- program log ----\n" << program_->Log();
    program_.reset();
    fs::remove_all(dir_);
  }

  int64_t Init(bool withLocation) {
    pb::Config cfg;
    if (withLocation) cfg.set_location(root_.string());
    cfg.set_analysismode("full");
    auto& f = *cfg.mutable_providerspecificconfig()->mutable_fields();
    f["lspServerName"] = Text("nodejs");
    f["lspServerPath"] = Text(GetParam().path);
    f["lspServerArgs"] = List(GetParam().args);
    f["lspServerInitializationOptions"] = Text(GetParam().initOptions);
    f["dependencyFolders"] = List({"node_modules"});
    // Replaced by the location.
    if (withLocation) f["workspaceFolders"] = List({"file:///nowhere"});
    grpc::ClientContext ctx;
    pb::InitResponse resp;
    grpc::Status st = stub_->Init(&ctx, cfg, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    EXPECT_TRUE(resp.successful()) << resp.error();
    return resp.id();
  }

  void Prepare(int64_t id, const std::vector<std::string>& patterns) {
    pb::PrepareRequest req;
    req.set_id(id);
    auto* c = req.add_conditions();
    c->set_cap("referenced");
    for (const std::string& p : patterns)
      c->add_conditioninfo("referenced:\n  pattern: " + Quote(p) + "\n");
    grpc::ClientContext ctx;
    pb::PrepareResponse resp;
    grpc::Status st = stub_->Prepare(&ctx, req, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    ASSERT_EQ(resp.error(), "");
  }

  // The incidents of one condition as sorted "path:line:start-end" texts,
  // paths relative to the project root; every incident's fields are checked
  // for consistency on the way.
  Places Evaluate(int64_t id, const std::string& condition) {
    pb::EvaluateRequest req;
    req.set_id(id);
    req.set_cap("referenced");
    req.set_conditioninfo(condition);
    grpc::ClientContext ctx;
    pb::EvaluateResponse resp;
    grpc::Status st = stub_->Evaluate(&ctx, req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    EXPECT_TRUE(resp.successful()) << resp.error();
    Places out;
    EXPECT_EQ(resp.response().matched(), resp.response().incidentcontexts_size() > 0);
    for (const pb::IncidentContext& i : resp.response().incidentcontexts()) {
      const std::string& uri = i.fileuri();
      EXPECT_EQ(uri.rfind(rootURI_ + "/", 0), 0u) << uri;
      const auto& vars = i.variables().fields();
      EXPECT_EQ(vars.size(), 1u);
      EXPECT_EQ(vars.count("file") ? vars.at("file").string_value() : "", uri);
      EXPECT_EQ(i.codelocation().startposition().line(), double(i.linenumber()));
      EXPECT_EQ(i.codelocation().endposition().line(), double(i.linenumber()));
      EXPECT_FALSE(i.has_effort());
      EXPECT_FALSE(i.isdependencyincident());
      out.push_back(uri.substr(rootURI_.size() + 1) + ":" + std::to_string(i.linenumber()) + ":" +
                    std::to_string(int(i.codelocation().startposition().character())) + "-" +
                    std::to_string(int(i.codelocation().endposition().character())));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  Places Referenced(int64_t id, const std::string& pattern, const std::string& extra = "") {
    return Evaluate(id, "referenced:\n  pattern: " + Quote(pattern) + "\n" + extra);
  }

  void Stop(int64_t id) {
    pb::ServiceRequest req;
    req.set_id(id);
    grpc::ClientContext ctx;
    google::protobuf::Empty resp;
    ASSERT_TRUE(stub_->Stop(&ctx, req, &resp).ok());
  }

  fs::path dir_, root_, tmpdir_;
  std::string rootURI_, socket_;
  std::unique_ptr<Program> program_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<pb::ProviderService::Stub> stub_;
};

TEST_P(EndToEnd, ReferencedConditionsOnARealLanguageServer) {
  // The engine watches progress while it prepares.
  grpc::ClientContext streamCtx;
  pb::PrepareProgressRequest progressReq;
  auto stream = stub_->StreamPrepareProgress(&streamCtx, progressReq);
  std::mutex mu;
  std::condition_variable arrived;
  std::vector<pb::ProgressEvent> events;
  std::thread reader([&] {
    pb::ProgressEvent e;
    while (stream->Read(&e)) {
      std::lock_guard<std::mutex> l(mu);
      events.push_back(e);
      arrived.notify_all();
    }
  });

  int64_t id = Init(true);
  Prepare(id, {"getUser", "rend(er)?", "@acme/widgets#fn", "@acme/widgets-extra#fn"});

  // A bare name: every use and the definition in the project's source files;
  // never the minified bundle or dist/.
  const Places getUser = {
      "src/admin.js:1:9-16",
      "src/admin.js:3:21-28",
      "src/app.ts:2:9-16",
      "src/app.ts:5:15-22",
      "src/local.ts:6:16-23",
      "src/shared%20utils/format.ts:1:9-16",
      "src/shared%20utils/format.ts:4:25-32",
      "src/widget.jsx:2:9-16",
      "src/widget.jsx:4:42-49",
  };
  EXPECT_EQ(Referenced(id, "getUser"), getUser);
  // A regular expression (matched ignoring case against the symbols found).
  EXPECT_EQ(Referenced(id, "rend(er)?"),
            (Places{"src/widget.jsx:1:9-15", "src/widget.jsx:4:35-41"}));
  // Package-qualified: only the package's fn, not the project's own fn and not
  // the fn of the package whose name begins with the same text.
  EXPECT_EQ(Referenced(id, "@acme/widgets#fn"),
            (Places{"src/app.ts:1:9-11", "src/app.ts:6:9-11", "src/shared%20utils/format.ts:2:9-11",
                    "src/shared%20utils/format.ts:4:33-35", "src/view.tsx:1:9-11",
                    "src/view.tsx:4:15-17"}));
  EXPECT_EQ(Referenced(id, "@acme/widgets-extra#fn"),
            (Places{"src/extra.js:1:9-11", "src/extra.js:3:21-23"}));
  // A bare fn is every fn.
  EXPECT_EQ(Referenced(id, "fn"),
            (Places{"src/app.ts:1:9-11", "src/app.ts:6:9-11", "src/extra.js:1:9-11",
                    "src/extra.js:3:21-23", "src/local-use.ts:1:9-11", "src/local-use.ts:3:21-23",
                    "src/local.ts:2:16-18", "src/shared%20utils/format.ts:2:9-11",
                    "src/shared%20utils/format.ts:4:33-35", "src/view.tsx:1:9-11",
                    "src/view.tsx:4:15-17"}));

  // filepaths, under the directory with a space.
  std::string format = (root_ / "src/shared utils/format.ts").string();
  EXPECT_EQ(
      Referenced(id, "getUser", "filepaths: [" + Quote(format) + "]\n"),
      (Places{"src/shared%20utils/format.ts:1:9-16", "src/shared%20utils/format.ts:4:25-32"}));
  // A path scope: src without its shared utils.
  std::string scope = "template:\n  tarnwick.io/path-scope:\n    filepaths: [" +
                      Quote((root_ / "src").string()) + "]\n    excludedPaths: [" +
                      Quote((root_ / "src/shared utils").string()) + "]\n";
  Places scoped;
  for (const std::string& p : getUser) {
    if (p.find("shared") == std::string::npos) scoped.push_back(p);
  }
  EXPECT_EQ(Referenced(id, "getUser", scope), scoped);

  {
    // The hub hands events to the stream on a thread of its own, so the last
    // one may still be on its way when Prepare has answered: wait for it
    // (bounded) instead of reading whatever arrived so far.
    std::unique_lock<std::mutex> l(mu);
    arrived.wait_for(l, std::chrono::seconds(30),
                     [&] { return !events.empty() && events.back().filesprocessed() == 8; });
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().totalfiles(), 8);
    EXPECT_EQ(events.back().filesprocessed(), 8);
  }

  // An edit on disk, announced by the engine, is seen by the next evaluation.
  fs::path admin = root_ / "src/admin.js";
  std::string edited =
      "import { getUser } from \"./local\";\n\nexport const admin = getUser(0);\n"
      "export const again = getUser(5);\n";
  std::ofstream(admin) << edited;
  pb::NotifyFileChangesRequest change;
  change.set_id(id);
  auto* fc = change.add_changes();
  fc->set_uri(base::PathToFileURI(admin.string()));
  fc->set_content(edited);
  fc->set_saved(true);
  {
    grpc::ClientContext ctx;
    pb::NotifyFileChangesResponse resp;
    ASSERT_TRUE(stub_->NotifyFileChanges(&ctx, change, &resp).ok());
    EXPECT_EQ(resp.error(), "");
  }
  Places afterEdit = getUser;
  afterEdit.push_back("src/admin.js:4:21-28");
  std::sort(afterEdit.begin(), afterEdit.end());
  EXPECT_EQ(Referenced(id, "getUser"), afterEdit);

  // A second client without any project makes a temporary root.
  int64_t bare = Init(false);
  EXPECT_TRUE(Referenced(bare, "getUser").empty());

  // Stop ends every language-server process and removes the temporary root.
  std::map<int, ProcInfo> before = Descendants(program_->pid());
  int servers = 0;
  for (const auto& [pid, p] : before) {
    if (Cmdline(pid).find(GetParam().process) != std::string::npos) ++servers;
  }
  EXPECT_EQ(servers, 2);
  // Every private temporary directory carries the program's name: the
  // temporary root of the bare client, each language server's own TMPDIR
  // (where typescript-language-server keeps its cancellation pipes), and
  // each client's tsserver without diagnostics, which that server runs; the
  // native server has no tsserver.
  auto ownTempDirs = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmpdir_)) {
      std::string name = e.path().filename();
      if (name.rfind("quillfern-", 0) == 0) out.push_back(name);
    }
    return out;
  };
  EXPECT_EQ(ownTempDirs().size(), 1u + 2u * GetParam().privateDirsPerClient);
  int quietTsservers = 0, otherTsservers = 0;
  for (const auto& [pid, p] : before) {
    const std::string cmd = Cmdline(pid);
    if (cmd.find("tsserver.js") == std::string::npos) continue;
    if (cmd.find((tmpdir_ / "quillfern-ts-").string()) != std::string::npos) {
      ++quietTsservers;
    } else {
      ++otherTsservers;
    }
  }
  EXPECT_GE(quietTsservers, GetParam().name == "tsserver" ? 2 : 0);
  EXPECT_EQ(otherTsservers, 0);
  Stop(id);
  Stop(bare);
  auto deadline = Clock::now() + std::chrono::seconds(20);
  for (const auto& [pid, p] : before) {
    while (!Ended(pid, p, program_->pid()) && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(Ended(pid, p, program_->pid())) << pid << " " << Cmdline(pid);
  }
  EXPECT_EQ(ownTempDirs(), std::vector<std::string>{});

  streamCtx.TryCancel();
  reader.join();
}

INSTANTIATE_TEST_SUITE_P(BothServers, EndToEnd, ::testing::ValuesIn(kServers),
                         [](const ::testing::TestParamInfo<Server>& p) { return p.param.name; });

}  // namespace
