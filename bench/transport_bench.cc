// JSON-RPC round trips per second over a socketpair, against a plain framed
// loop over the same kind of socketpair, at 1, 8 and 64 calls in flight.
//
// Both sides talk to the same echo peer, which turns each framed request into
// a framed response carrying the request's id and its params as the result.
// The provider figure drives a jsonrpc2::Connection (StartCall/Await, one
// caller thread keeping N calls outstanding); the anchor is one thread that
// writes frames and reads the answers itself, keeping N outstanding. The
// ratio of the two, from the same run, is printed at the end.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "jsonrpc2_v2/conn.h"

namespace {

// Params of the size of a typical definition request.
const nlohmann::json& Params() {
  static const nlohmann::json p = {
      {"textDocument", {{"uri", "file:///home/dev/project/src/components/widget.ts"}}},
      {"position", {{"line", 120}, {"character", 17}}}};
  return p;
}

// Reads Content-Length frames from a descriptor, buffered.
class FrameReader {
 public:
  explicit FrameReader(int fd) : fd_(fd) {}

  // The next body, or false at the end of the stream.
  bool Next(std::string* body) {
    size_t length = 0;
    for (;;) {
      std::string_view line;
      if (!Line(&line)) return false;
      if (line == "\r\n" || line == "\n") break;
      if (line.rfind("Content-Length:", 0) == 0) {
        length = std::strtoul(std::string(line.substr(15)).c_str(), nullptr, 10);
      }
    }
    while (end_ - pos_ < length) {
      if (!Fill()) return false;
    }
    body->assign(buf_.data() + pos_, length);
    pos_ += length;
    return true;
  }

 private:
  bool Line(std::string_view* line) {
    for (;;) {
      const char* start = buf_.data() + pos_;
      const void* nl = std::memchr(start, '\n', end_ - pos_);
      if (nl) {
        size_t len = static_cast<const char*>(nl) - start + 1;
        *line = std::string_view(start, len);
        pos_ += len;
        return true;
      }
      if (!Fill()) return false;
    }
  }

  bool Fill() {
    if (pos_ > 0) {
      std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);
    ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (n <= 0) return false;
    end_ += static_cast<size_t>(n);
    return true;
  }

  int fd_;
  std::string buf_ = std::string(64 * 1024, '\0');
  size_t pos_ = 0;
  size_t end_ = 0;
};

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string Frame(std::string_view body) {
  return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// The value text of "key": in a flat-enough JSON object written by our
// encoder (id before method before params).
std::string_view Member(std::string_view body, std::string_view key, bool to_end) {
  size_t at = body.find(key);
  if (at == std::string_view::npos) return {};
  size_t start = at + key.size();
  if (to_end) return body.substr(start, body.size() - 1 - start);  // up to the final '}'
  size_t end = body.find_first_of(",}", start);
  return body.substr(start, end - start);
}

// The echo peer: answers every call with its params as the result.
void EchoPeer(int fd) {
  FrameReader in(fd);
  std::string body;
  std::string out;
  while (in.Next(&body)) {
    std::string_view id = Member(body, "\"id\":", false);
    if (id.empty()) continue;  // a notification
    std::string_view params = Member(body, "\"params\":", true);
    std::string resp = "{\"jsonrpc\":\"2.0\",\"id\":";
    resp.append(id);
    resp += ",\"result\":";
    resp.append(params.empty() ? std::string_view("null") : params);
    resp += '}';
    out = Frame(resp);
    if (!WriteAll(fd, out)) break;
  }
  ::close(fd);
}

// CPU time and context switches of the whole process (every thread, the echo
// peer's included), so a figure can be compared per round trip even on a
// machine whose load makes the wall rate move.
struct Usage {
  double cpu_us;
  double switches;
  static Usage Now() {
    struct rusage ru = {};
    ::getrusage(RUSAGE_SELF, &ru);
    auto us = [](const struct timeval& tv) { return tv.tv_sec * 1e6 + tv.tv_usec; };
    return {us(ru.ru_utime) + us(ru.ru_stime), static_cast<double>(ru.ru_nvcsw + ru.ru_nivcsw)};
  }
};

// Adds the process's CPU and switches per round trip since start.
void SetPerRoundTrip(benchmark::State& state, const Usage& start) {
  Usage end = Usage::Now();
  const double n = static_cast<double>(state.iterations());
  if (n <= 0) return;
  state.counters["proc_cpu_us"] = (end.cpu_us - start.cpu_us) / n;
  state.counters["switches"] = (end.switches - start.switches) / n;
}

struct Pair {
  int mine;
  std::thread peer;
  Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    mine = fds[0];
    peer = std::thread(EchoPeer, fds[1]);
  }
};

void BM_Connection(benchmark::State& state) {
  const auto in_flight = static_cast<size_t>(state.range(0));
  Pair pair;
  jsonrpc2::ConnectionOptions options;
  auto conn = jsonrpc2::NewSocketConnection(base::Context::Background(), pair.mine, options);
  if (!conn.ok()) {
    state.SkipWithError(conn.err.Message().c_str());
    pair.peer.join();
    return;
  }
  const base::Context ctx = base::Context::Background();
  std::deque<std::shared_ptr<jsonrpc2::OutgoingCall>> calls;
  std::string raw;
  for (size_t i = 0; i < in_flight; ++i) {
    calls.push_back(conn.value->StartCall(ctx, "textDocument/definition", Params()));
  }
  const Usage start = Usage::Now();
  for (auto _ : state) {
    if (base::Error err = calls.front()->Await(ctx, &raw)) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
    calls.pop_front();
    calls.push_back(conn.value->StartCall(ctx, "textDocument/definition", Params()));
  }
  SetPerRoundTrip(state, start);
  for (auto& c : calls) (void)c->Await(ctx, &raw);
  state.SetItemsProcessed(state.iterations());
  (void)conn.value->Close();  // the figures are taken; how the close went does not change them
  pair.peer.join();
}

void BM_PlainLoop(benchmark::State& state) {
  const auto in_flight = static_cast<size_t>(state.range(0));
  Pair pair;
  FrameReader in(pair.mine);
  int64_t next_id = 0;
  // The same bytes a connection writes: the request encoded from the params
  // for every call, then framed.
  auto send = [&] {
    std::string body = "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(++next_id) +
                       ",\"method\":\"textDocument/definition\",\"params\":" + Params().dump() +
                       "}";
    return WriteAll(pair.mine, Frame(body));
  };
  std::string body;
  for (size_t i = 0; i < in_flight; ++i) send();
  const Usage start = Usage::Now();
  for (auto _ : state) {
    if (!in.Next(&body)) {
      state.SkipWithError("echo peer went away");
      break;
    }
    benchmark::DoNotOptimize(body.data());
    send();
  }
  SetPerRoundTrip(state, start);
  for (size_t i = 0; i < in_flight; ++i) in.Next(&body);
  state.SetItemsProcessed(state.iterations());
  ::shutdown(pair.mine, SHUT_WR);
  pair.peer.join();
  ::close(pair.mine);
}

BENCHMARK(BM_Connection)->Arg(1)->Arg(8)->Arg(64)->UseRealTime();
BENCHMARK(BM_PlainLoop)->Arg(1)->Arg(8)->Arg(64)->UseRealTime();

// Prints what the console reporter prints, then the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // One figure per benchmark: the median when repetitions are aggregated,
    // otherwise the (last) plain run.
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type != Run::RT_Iteration && !median) continue;
      auto it = r.counters.find("items_per_second");
      if (it == r.counters.end()) continue;
      std::string name = r.run_name.function_name + "/" + r.run_name.args;
      if (median || !medians_.count(name)) rates_[name] = it->second.value;
      if (median) medians_.insert(name);
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nround trips per second (connection / plain framed loop):\n");
    for (int n : {1, 8, 64}) {
      double c = Rate("BM_Connection/" + std::to_string(n));
      double p = Rate("BM_PlainLoop/" + std::to_string(n));
      if (c <= 0 || p <= 0) continue;
      std::printf("  %2d in flight: %9.0f / %9.0f = 1/%.2f (%.2f)\n", n, c, p, p / c, c / p);
    }
  }

 private:
  double Rate(const std::string& name) const {
    auto it = rates_.find(name);
    return it == rates_.end() ? 0 : it->second;
  }

  std::map<std::string, double> rates_;
  std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
