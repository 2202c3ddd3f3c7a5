/*
 * Checks Run and the built program at two levels. The in-process tests go through RunWith, which
 * calls Run with a provider that has no clients, captures both output streams and leaves signals
 * unhandled, so a stop context has to end a run that serves. The Program tests start a binary
 * through ChildProcess, talk to it over a Unix socket with gRPC, send it a real signal and then
 * judge its exit status and the files it left. Those files are read after the child has been
 * reaped wherever a test judges the finished log.
 */
#include "external-providers/quillfern/main/run.h"

#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "provider/internal/grpc/library.grpc.pb.h"
#include "test_support/file_capture.h"

// POSIX leaves this declaration to the program. ChildProcess copies the list so that the child
// inherits the test's environment.
extern char** environ;

namespace quillfern::main {
namespace {

// The least a provider needs for Run to build a server: it answers Capabilities with one entry and
// refuses Init, so the in-process tests cannot start an analysis client by accident.
class NoClients : public provider::BaseClient {
 public:
  std::vector<provider::Capability> Capabilities() override { return {{"referenced", {}, {}}}; }
  base::Result<provider::InitResult> Init(const base::Context&, const base::Logger&,
                                          const provider::InitConfig&) override {
    return base::Error::New("none");
  }
};

// A channel that retries quickly while the server is still coming up.
std::shared_ptr<grpc::Channel> UnixChannel(const std::string& path) {
  // The first attempts usually come before the socket exists. Retries start 20 ms apart and back
  // off to at most 100 ms, so WaitForConnected returns soon after the server listens instead of
  // sitting out gRPC's much longer default pauses.
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 20);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 20);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 100);
  return grpc::CreateCustomChannel("unix:" + path, grpc::InsecureChannelCredentials(), args);
}

struct Outcome {
  int status;
  std::string out;
  std::string err;
  std::string provider_name;  // as the factory received it; "-" when not called
};

Outcome RunWith(std::vector<std::string> args, base::Context stop = base::Context::Background()) {
  // Run takes args[0] as the program name, so the tests pass just the flags. The vector is a
  // by-value copy, and the caller's list stays as it was.
  args.insert(args.begin(), "quillfern");
  test_support::FileCapture out, err;
  // The "-" marks a factory that was not called. An empty string could not do that, since it might
  // also be a name the factory received.
  Outcome o{0, "", "", "-"};
  RunOptions opts;
  opts.out = out.get();
  opts.err = err.get();
  opts.handle_signals = false;
  opts.stop = stop;
  o.status = Run(
      args,
      [&](const std::string& name, const base::Logger&) {
        // Written through a reference to the local o, which outlives the call because Run returns
        // before o is read or returned.
        o.provider_name = name;
        return std::make_shared<NoClients>();
      },
      opts);
  o.out = out.Text();
  o.err = err.Text();
  return o;
}

TEST(Run, NoServingLocation) {
  Outcome o = RunWith({});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.provider_name, "nodejs") << "the provider is built before the location is checked";
  // The text searched for starts at " level=", so whatever precedes it in the record is not
  // compared, while the closing line break pins logger=quillfern as the last field.
  EXPECT_NE(o.out.find(" level=error msg=\"port or socket must be set.\" error=\"no serving "
                       "location\" logger=quillfern\n"),
            std::string::npos)
      << o.out;
  // The bare program also says what it takes.
  EXPECT_EQ(o.err.rfind("Usage of quillfern:\n", 0), 0u) << o.err;
  Outcome flags = RunWith({"-name", "x"});
  EXPECT_EQ(flags.status, 1);
  EXPECT_EQ(flags.err, "") << "flags without a location get the log record only";
}

TEST(Run, LogLevelThreshold) {
  // Level 0 silences even the error record, yet the status stays 1 and the factory still receives
  // "x": the threshold affects the log and not the outcome. The -1 case below shows that a
  // negative level lets the record through, so it must not be treated like 0.
  Outcome silent = RunWith({"-log-level", "0", "-name", "x"});
  EXPECT_EQ(silent.status, 1);
  EXPECT_EQ(silent.out, "");
  EXPECT_EQ(silent.provider_name, "x");
  Outcome all = RunWith({"-log-level", "-1"});
  EXPECT_EQ(all.status, 1);
  EXPECT_NE(all.out.find("port or socket must be set."), std::string::npos);
}

TEST(Run, HelpAndFlagErrors) {
  Outcome help = RunWith({"-help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, "");
  // rfind with position 0 can match nowhere but at the start of the text, so a result of 0 means
  // "begins with". The same form is used for the other prefix checks here.
  EXPECT_EQ(help.err.rfind("Usage of quillfern:\n", 0), 0u) << help.err;
  EXPECT_EQ(help.provider_name, "-");

  Outcome bad = RunWith({"-nope"});
  // Status 2 keeps a flag that cannot be parsed apart from status 1, which stands for a run that
  // was understood but could not serve.
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err.rfind("flag provided but not defined: -nope\nUsage of quillfern:\n", 0), 0u)
      << bad.err;
  EXPECT_NE(bad.err.find("-socket string"), std::string::npos);
}

TEST(Run, VersionAndCommandWords) {
  Outcome version = RunWith({"--version"});
  EXPECT_EQ(version.status, 0);
  // The version goes to the output stream, whereas the help text below is looked for on the error
  // stream.
  EXPECT_EQ(version.out, "quillfern 0.1.0\n");
  EXPECT_EQ(version.provider_name, "-");

  Outcome help = RunWith({"help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.err.find("quillfern check [options] [PROJECT]"), std::string::npos) << help.err;

  // A mistyped command must not fall through to the serving path. That would end with status 1 and
  // the missing-location record, which tells the user nothing about the typo.
  Outcome typo = RunWith({"chekc", "--rules", "r.yaml", "."});
  EXPECT_EQ(typo.status, 2);
  EXPECT_EQ(typo.out, "") << "no \"port or socket must be set.\" record";
  EXPECT_EQ(typo.err.rfind("unknown command \"chekc\" (did you mean \"check\"?)", 0), 0u)
      << typo.err;
}

TEST(Run, ServerFailureIsReportedAndEndsWithOne) {
  // A secret without TLS makes the server refuse to start, which gives a quick server failure
  // without occupying a port or needing a stop.
  Outcome o = RunWith({"-socket", "/tmp/qf-run-unused.sock", "-secretKey", "hush"});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.out.find("msg=\"server exited\" error=\"to use JWT authentication you must use "
                       "TLS\""),
            std::string::npos)
      << o.out;
  EXPECT_EQ(o.out.find("hush"), std::string::npos) << "the secret must never be logged";
}

TEST(Run, SecretKeyFile) {
  // mkdtemp overwrites the XXXXXX in place, so the template has to be a writable array and not a
  // pointer to a literal. The other tests that need a directory do the same.
  char tmpl[] = "/tmp/qf-secret-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before Run opens it.
  std::ofstream(dir + "/good") << "s3cret-value\n";
  std::ofstream(dir + "/empty") << "";
  // A lone line break must count as empty too, so the emptiness check has to come after the break
  // is dropped: "\n" becomes "" and is refused.
  std::ofstream(dir + "/newline") << "\n";
  std::filesystem::create_directory(dir + "/a-directory");
  std::string sock = dir + "/p.sock";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string want;  // in the log
  } cases[] = {
      {"missing",
       {"-secretKeyFile", dir + "/missing"},
       "secretKeyFile " + dir + "/missing: open: no such file or directory"},
      {"a directory",
       {"-secretKeyFile", dir + "/a-directory"},
       "secretKeyFile " + dir + "/a-directory: not a regular file"},
      {"empty",
       {"-secretKeyFile", dir + "/empty"},
       "secretKeyFile " + dir + "/empty: the file is empty"},
      {"only a line break",
       {"-secretKeyFile", dir + "/newline"},
       "secretKeyFile " + dir + "/newline: the file is empty"},
      {"both ways",
       {"-secretKeyFile", dir + "/good", "-secretKey", "x"},
       "-secretKey and -secretKeyFile are both set; give only one"},
      // The secret is read and used: the server then insists on TLS.
      {"good", {"-secretKeyFile", dir + "/good"}, "to use JWT authentication you must use TLS"},
  };
  // RunWith is given no stop here, so each case depends on Run failing by itself. If the secret in
  // the "good" file were ignored, the server would start without TLS and this loop would hang
  // instead of reaching the status check.
  for (const Case& c : cases) {
    // The location is valid in each case, so a status of 1 cannot come from the missing-location
    // check.
    std::vector<std::string> args = {"-socket", sock};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome o = RunWith(args);
    EXPECT_EQ(o.status, 1) << c.name;
    EXPECT_NE(o.out.find(c.want), std::string::npos) << c.name << ": " << o.out;
    EXPECT_EQ(o.out.find("s3cret"), std::string::npos) << "the secret must never be logged";
  }

  // Worked through: "two words\r\n" loses both characters of its one break, spaces inside are
  // kept, and "x\n\n" loses its last "\n" and keeps the first.
  std::ofstream(dir + "/crlf") << "two words\r\n";
  std::ofstream(dir + "/two-breaks") << "x\n\n";
  EXPECT_EQ(ReadSecretKeyFile(dir + "/good").value, "s3cret-value");
  EXPECT_EQ(ReadSecretKeyFile(dir + "/crlf").value, "two words");
  EXPECT_EQ(ReadSecretKeyFile(dir + "/two-breaks").value, "x\n") << "only one break is dropped";
  std::filesystem::remove_all(dir);
}

TEST(Run, ServesUntilStoppedThenEndsWithZero) {
  char tmpl[] = "/tmp/qf-run-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string sock = dir + "/p.sock";
  auto [stop, cancel] = base::WithCancel(base::Context::Background());
  Outcome o;
  // The init-capture gives the thread its own copy of stop; before C++20 a lambda cannot capture a
  // structured binding directly. The thread writes o, which must not be read until the join below.
  std::thread t([&, stop = stop] { o = RunWith({"-socket", sock}, stop); });
  auto channel = UnixChannel(sock);
  ASSERT_TRUE(
      channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(20)));
  grpc::ClientContext ctx;
  provider::pb::CapabilitiesResponse caps;
  // A connected channel shows that something listens on the socket. An answered call shows that
  // the provider service is registered and serving before the stop is requested.
  EXPECT_TRUE(provider::pb::ProviderService::NewStub(channel)
                  ->Capabilities(&ctx, google::protobuf::Empty(), &caps)
                  .ok());
  cancel();
  t.join();
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_NE(o.out.find("msg=\"server listening at " + sock + "\""), std::string::npos) << o.out;
  std::filesystem::remove_all(dir);
}

// The real program (with a scripted provider) in a child process.
class ChildProcess {
 public:
  // Starts program with args. stop_file reaches the child through an environment variable, and
  // out_file receives its combined output. The default program carries the scripted provider;
  // tests that need the real one pass QF_PROGRAM.
  explicit ChildProcess(const std::vector<std::string>& args, const std::string& stop_file,
                        const std::string& out_file, const char* program = QF_FAKE_MAIN) {
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    // posix_spawn wants arrays of char* ended by a null pointer. These point into the strings of
    // all, which must not grow or change until the spawn call has returned.
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_strings = {"QF_FAKE_STOP_FILE=" + stop_file};
    for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
    // Pointers are collected in a second pass, after env_strings is complete. Taken while it was
    // still growing, they could dangle, because a reallocation moves short strings together with
    // their characters.
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The order matters: descriptor 1 is first opened on the file, then copied to 2. Both share
    // one file offset, so records and errors land in the file without overwriting one another.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // posix_spawn returns an error number instead of setting errno, and it does not search PATH,
    // so program has to be a usable path.
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  ~ChildProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Valid until the child is reaped. Afterwards pid_ is -1, which kill would take as every process
  // the caller may signal.
  void Signal(int signo) { ::kill(pid_, signo); }
  // The exit status, or -1 when it did not exit normally.
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // The system may reuse a reaped process id, so it is forgotten here; otherwise the destructor
    // could kill an unrelated process.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // As Wait, but gives up after limit (killing the process): -2 then.
  int WaitAtMost(std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs, so the loop polls at 20 ms
    // steps. On a timeout pid_ stays set, which is what lets the destructor kill and reap the
    // child.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) return -2;  // the destructor kills it
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};

// A file that does not exist yet reads as an empty string. The polling loops below rely on this,
// since they start reading before the child has written anything.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(Program, TerminationSignalStopsEveryClientAndExitsZero) {
  for (int signo : {SIGTERM, SIGINT}) {
    char tmpl[] = "/tmp/qf-prog-XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    std::string sock = dir + "/p.sock";
    ChildProcess child({"-socket", sock}, dir + "/stopped", dir + "/out");
    auto channel = UnixChannel(sock);
    ASSERT_TRUE(
        channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(20)));
    auto stub = provider::pb::ProviderService::NewStub(channel);
    // Two clients, so that a stop which ends just the first one is caught by the two-line and
    // two-record checks below. The context is declared inside the loop because a gRPC
    // ClientContext serves a single call.
    for (int i = 0; i < 2; ++i) {
      grpc::ClientContext ctx;
      provider::pb::Config config;
      config.set_location("/src");
      provider::pb::InitResponse resp;
      grpc::Status st = stub->Init(&ctx, config, &resp);
      ASSERT_TRUE(st.ok()) << st.error_message();
      ASSERT_TRUE(resp.successful()) << resp.error();
    }
    child.Signal(signo);
    EXPECT_EQ(child.Wait(), 0) << Slurp(dir + "/out");
    // Read after Wait, when the child can write no more. One line is expected per started client.
    EXPECT_EQ(Slurp(dir + "/stopped"), "stopped\nstopped\n");
    // The operator's log: one record per client start and stop, nothing at
    // error level for an orderly stop, and a last word.
    std::string log = Slurp(dir + "/out");
    auto count = [&](const std::string& text) {
      size_t n = 0;
      // The search resumes one character after the last hit, and the loop ends when find returns
      // npos.
      for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
      return n;
    };
    EXPECT_EQ(count("msg=\"analysis client started\""), 2u) << log;
    EXPECT_EQ(count("msg=\"analysis client stopped\""), 2u) << log;
    EXPECT_EQ(count("level=error"), 0u) << log;
    // The text searched for is a backslash followed by the letter n, which is how a line break
    // inside a quoted message would show up in a record.
    EXPECT_EQ(count("\\n"), 0u) << "no escaped line breaks in messages\n" << log;
    ASSERT_FALSE(log.empty());
    // Starting the search at size - 2 skips the final line break. For "a\nb\n" (size 4) it starts
    // at 2, finds the break at 1 and yields "b\n". With a single record rfind returns npos, and
    // adding 1 wraps to 0, which selects the whole log.
    std::string last = log.substr(log.rfind('\n', log.size() - 2) + 1);
    EXPECT_NE(last.find("level=info msg=stopped"), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(sock)) << "the socket file is removed on the way out";
    std::filesystem::remove_all(dir);
  }
}

TEST(Program, TerminationSignalCancelsAnInitStillBuildingItsClient) {
  char tmpl[] = "/tmp/qf-prog-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string sock = dir + "/p.sock";
  ChildProcess child({"-socket", sock}, dir + "/notes", dir + "/out");
  auto channel = UnixChannel(sock);
  ASSERT_TRUE(
      channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(20)));
  grpc::Status init_status;
  // Init does not return while the client is under construction, so it runs on its own thread and
  // leaves this one free to send the signal.
  std::thread init([&] {
    grpc::ClientContext ctx;
    provider::pb::Config config;
    config.set_location("/block");
    provider::pb::InitResponse resp;
    init_status = provider::pb::ProviderService::NewStub(channel)->Init(&ctx, config, &resp);
  });
  // Waits up to about 20 s (2000 rounds of 10 ms) for construction to begin. A signal sent earlier
  // would test the stop of an idle server instead.
  for (int i = 0; i < 2000 && Slurp(dir + "/notes").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(Slurp(dir + "/notes"), "construction started\n");
  auto signalled = std::chrono::steady_clock::now();
  child.Signal(SIGTERM);
  // The grace period is 2 s; a loaded machine gets generous room beyond it.
  EXPECT_EQ(child.WaitAtMost(std::chrono::seconds(30)), 0) << Slurp(dir + "/out");
  // Tighter than the 30 s given to WaitAtMost, so a child that ends after, say, 25 s is still
  // reaped normally but fails here as too slow.
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(20));
  init.join();
  // The second line shows that the cancellation reached the construction itself, and that the
  // process did not simply exit over it.
  EXPECT_EQ(Slurp(dir + "/notes"), "construction started\nconstruction cancelled\n");
  std::filesystem::remove_all(dir);
}

// A stop asked for by the operator while a Prepare waits on its language
// server: the cancelled requests are the expected end of the work, not
// errors. The real provider, with a scripted server that never answers the
// document-symbol requests of the files under discovery.
TEST(Program, TerminationSignalDuringPrepareIsNoError) {
  char tmpl[] = "/tmp/qf-prog-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string sock = dir + "/p.sock";
  std::filesystem::create_directory(dir + "/src");
  for (const char* name : {"a.ts", "b.ts", "c.ts", "d.ts", "e.ts", "f.ts"}) {
    std::ofstream(dir + "/src/" + name) << "export const widget = 1;\nwidget;\n";
  }
  std::ofstream(dir + "/script.json")
      << R"({"rules": [{"method": "textDocument/documentSymbol", "noReply": true},
                       {"method": "textDocument/definition", "noReply": true}]})";
  ChildProcess child({"-socket", sock}, dir + "/notes", dir + "/out", QF_PROGRAM);
  auto channel = UnixChannel(sock);
  ASSERT_TRUE(
      channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(20)));
  auto stub = provider::pb::ProviderService::NewStub(channel);
  provider::pb::InitResponse init;
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    provider::pb::Config config;
    config.set_location(dir + "/src");
    auto& fields = *config.mutable_providerspecificconfig()->mutable_fields();
    fields["lspServerPath"].set_string_value(QF_FAKE_LSP_SERVER);
    auto* args = fields["lspServerArgs"].mutable_list_value();
    args->add_values()->set_string_value("--script");
    args->add_values()->set_string_value(dir + "/script.json");
    args->add_values()->set_string_value("--log");
    // The scripted server is told to log to this file. It is how the test learns that a request
    // has arrived, since no reply will show it.
    args->add_values()->set_string_value(dir + "/received");
    fields["lspServerStartupDelay"].set_number_value(0);
    ASSERT_TRUE(stub->Init(&ctx, config, &init).ok());
    ASSERT_TRUE(init.successful()) << init.error() << Slurp(dir + "/out");
  }
  // Prepare blocks on the unanswered requests, so it runs beside the test. It uses the id from
  // Init, which must therefore have succeeded first.
  std::thread prepare([&] {
    grpc::ClientContext ctx;
    provider::pb::PrepareRequest req;
    req.set_id(init.id());
    auto* cond = req.add_conditions();
    cond->set_cap("referenced");
    cond->add_conditioninfo("referenced:\n  pattern: widget\n");
    provider::pb::PrepareResponse resp;
    (void)stub->Prepare(&ctx, req, &resp);  // ends with the server, one way or another
  });
  // Stopped while discovery waits on the language server.
  bool waiting = false;
  // Polls for up to about 30 s. The signal has to fall while a request is pending, or the absence
  // of error records would prove nothing about cancelled work.
  for (int i = 0; i < 3000 && !waiting; ++i) {
    waiting = Slurp(dir + "/received").find("textDocument/documentSymbol") != std::string::npos;
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(waiting) << Slurp(dir + "/out");
  child.Signal(SIGTERM);
  EXPECT_EQ(child.WaitAtMost(std::chrono::seconds(30)), 0) << Slurp(dir + "/out");
  prepare.join();
  std::string log = Slurp(dir + "/out");
  EXPECT_EQ(log.find("level=error"), std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"analysis client stopped\""), std::string::npos) << log;
  std::filesystem::remove_all(dir);
}

// A language server that exits at once is reported with its own exit status,
// in plain words first, every time: its exit races the provider's reaction to
// the end of its output.
TEST(Program, LanguageServerThatExitsAtOnceIsReportedWithItsStatus) {
  char tmpl[] = "/tmp/qf-prog-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string sock = dir + "/p.sock";
  ChildProcess child({"-socket", sock}, dir + "/notes", dir + "/out", QF_PROGRAM);
  auto channel = UnixChannel(sock);
  ASSERT_TRUE(
      channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(20)));
  auto stub = provider::pb::ProviderService::NewStub(channel);
  // One program serves all 20 attempts. Repeating raises the chance of meeting both orders of the
  // race, and it also shows that a failed start leaves the provider able to take the next Init.
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    provider::pb::Config config;
    config.set_location(dir);
    auto& fields = *config.mutable_providerspecificconfig()->mutable_fields();
    fields["lspServerPath"].set_string_value("/bin/true");
    fields["lspServerArgs"].mutable_list_value()->add_values()->set_string_value("--stdio");
    fields["lspServerInitializationOptions"].set_string_value(
        R"({"tsserver":{"useSyntaxServer":"never"}})");
    fields["lspServerStartupDelay"].set_number_value(0);
    provider::pb::InitResponse resp;
    // Two layers are checked: the call itself succeeds, and the failure to start is carried inside
    // the response.
    ASSERT_TRUE(stub->Init(&ctx, config, &resp).ok());
    EXPECT_FALSE(resp.successful());
    EXPECT_NE(resp.error().find("the language server exited with status 0 during start-up"),
              std::string::npos)
        << resp.error();
  }
  child.Signal(SIGTERM);
  EXPECT_EQ(child.WaitAtMost(std::chrono::seconds(30)), 0) << Slurp(dir + "/out");
  std::filesystem::remove_all(dir);
}

TEST(Program, AllowListKeepsTheRealProviderFromRunningOtherPrograms) {
  char tmpl[] = "/tmp/qf-prog-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string sock = dir + "/p.sock";
  std::filesystem::create_directory(dir + "/bin");
  // The allowed directory is a fresh, empty one, so /bin/sh lies outside it while the option
  // itself names an existing place.
  ChildProcess child({"-socket", sock, "-allow-program", dir + "/bin"}, dir + "/notes",
                     dir + "/out", QF_PROGRAM);
  auto channel = UnixChannel(sock);
  ASSERT_TRUE(
      channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(20)));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  provider::pb::Config config;
  config.set_location(dir);
  auto& fields = *config.mutable_providerspecificconfig()->mutable_fields();
  fields["lspServerPath"].set_string_value("/bin/sh");
  auto* args = fields["lspServerArgs"].mutable_list_value();
  args->add_values()->set_string_value("-c");
  // Had the shell run, it would have created this file, so the test need not rely on the refusal
  // message alone.
  args->add_values()->set_string_value("touch " + dir + "/marker");
  provider::pb::InitResponse resp;
  grpc::Status st = provider::pb::ProviderService::NewStub(channel)->Init(&ctx, config, &resp);
  // Unlike a language server that fails to start, a refused program is a gRPC error status, not an
  // unsuccessful response.
  EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED) << st.error_message();
  EXPECT_NE(st.error_message().find("/bin/sh"), std::string::npos) << st.error_message();
  child.Signal(SIGTERM);
  EXPECT_EQ(child.WaitAtMost(std::chrono::seconds(30)), 0) << Slurp(dir + "/out");
  // Checked after the child has exited, so a program started late, after the refusal was sent,
  // would have had time to leave its mark.
  EXPECT_FALSE(std::filesystem::exists(dir + "/marker")) << "the refused program never ran";
  std::filesystem::remove_all(dir);
}

TEST(Program, ExitStatuses) {
  char tmpl[] = "/tmp/qf-prog-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  struct Case {
    std::vector<std::string> args;
    // No location gives 1, help gives 0, and both an unknown flag and a port that is not a number
    // give 2. None of these runs gets as far as serving, so a plain Wait is enough.
    int status;
  } cases[] = {{{}, 1}, {{"-h"}, 0}, {{"-bogus"}, 2}, {{"-port", "x"}, 2}};
  for (const Case& c : cases) {
    ChildProcess child(c.args, dir + "/stopped", dir + "/out");
    EXPECT_EQ(child.Wait(), c.status);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quillfern::main
