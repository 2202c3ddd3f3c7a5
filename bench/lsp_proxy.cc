// A counting proxy between the provider and a real language server, for the
// real-project benchmark: the provider starts it as its language server, and it
// starts the real one (the command after "--"), passing every frame through
// unchanged while it counts, per method, the requests sent, the empty answers
// (null or []), the error answers, and the repeats (the same method asked
// again at the same document and position), and the notifications each side
// sends (for example the diagnostics the server publishes). It also checks
// every position sent against the text the document was opened with: a
// position past the end of its line (in UTF-16 code units, lines ended by
// "\n", "\r\n" or "\r" as LSP counts them) is counted per method, and so are
// the server's error answers and error log messages, by the first line of their
// text.
//
//   lsp_proxy --stats FILE -- typescript-language-server --stdio
//
// The counts are rewritten to FILE at most twice a second while they change and
// when the session ends ("exit" or end of input), as "key value" lines. With
// --empty-log FILE2 every request at a position that got an empty answer is
// also written there, one line each: method, URI, line, character (in the
// server's unit) and the text of that line, separated by tabs, so one can see
// which text matches the server cannot resolve.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/lsp_frame.h"

namespace {

using nlohmann::json;

struct Counts {
  std::mutex mu;
  std::condition_variable changed;
  bool dirty = false;
  bool done = false;
  std::map<std::string, long> values;
  std::unordered_map<std::string, std::string> pending;  // request id -> method
  std::set<std::string> asked;                           // method|uri|line:char
  // uri -> the UTF-16 length of each line of the text it was opened with
  std::unordered_map<std::string, std::vector<long>> lines;
  // With --empty-log: uri -> the lines of the text it was opened with, and
  // request id -> the position asked.
  FILE* emptyLog = nullptr;
  std::unordered_map<std::string, std::vector<std::string>> texts;
  std::unordered_map<std::string, std::pair<std::string, json>> askedAt;
};

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out(1);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n' || c == '\r') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out.emplace_back();
    } else {
      out.back() += c == '\t' ? ' ' : c;
    }
  }
  return out;
}

// The UTF-16 length of each line of text, lines ended as LSP ends them.
std::vector<long> LineLengths(const std::string& text) {
  std::vector<long> out(1, 0);
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\r') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out.push_back(0);
    } else if ((c & 0xC0) != 0x80) {
      out.back() += c >= 0xF0 ? 2 : 1;  // a 4-byte sequence is a surrogate pair
    }
  }
  return out;
}

// A key's text: the first line of a message, without the spaces the stats
// file uses as its separator.
std::string FirstLine(std::string m) {
  m = m.substr(0, m.find('\n')).substr(0, 100);
  for (char& ch : m) {
    if (ch == ' ' || ch == '\t' || ch == '\r') ch = '_';
  }
  return m;
}

std::string IdKey(const json& id) { return id.dump(); }

void Bump(Counts* c, const std::string& key) {
  ++c->values[key];
  c->dirty = true;
}

// Provider -> server.
void Outgoing(const json& msg, Counts* c) {
  if (!msg.is_object() || !msg.contains("method")) return;
  const std::string method = msg.value("method", "");
  std::lock_guard<std::mutex> l(c->mu);
  if (!msg.contains("id")) {
    Bump(c, "notify " + method);
    if (method == "textDocument/didOpen") {
      const json& d = msg["params"]["textDocument"];
      c->lines[d.value("uri", "")] = LineLengths(d.value("text", ""));
      if (c->emptyLog) c->texts[d.value("uri", "")] = SplitLines(d.value("text", ""));
    }
    return;
  }
  Bump(c, "request " + method);
  c->pending[IdKey(msg["id"])] = method;
  const json& params = msg.contains("params") ? msg["params"] : json();
  if (params.is_object() && params.contains("textDocument")) {
    std::string where = params["textDocument"].value("uri", "");
    if (params.contains("position")) {
      where += "|" + params["position"].dump();
      if (c->emptyLog) {
        c->askedAt[IdKey(msg["id"])] = {params["textDocument"].value("uri", ""),
                                        params["position"]};
      }
      auto doc = c->lines.find(params["textDocument"].value("uri", ""));
      const long line = params["position"].value("line", -1L);
      const long ch = params["position"].value("character", -1L);
      if (doc != c->lines.end() && (line < 0 || line >= static_cast<long>(doc->second.size()) ||
                                    ch < 0 || ch > doc->second[static_cast<size_t>(line)])) {
        Bump(c, "past-line-end " + method);
      }
    }
    if (!c->asked.insert(method + "|" + where).second) Bump(c, "repeat " + method);
  }
}

// Server -> provider.
void Incoming(const json& msg, Counts* c) {
  if (!msg.is_object()) return;
  std::lock_guard<std::mutex> l(c->mu);
  if (msg.contains("method")) {
    if (msg.contains("id")) return;
    const std::string method = msg.value("method", "");
    Bump(c, "server-notify " + method);
    if (method == "window/logMessage" && msg["params"].value("type", 0) == 1) {
      Bump(c, "server-error-log " + FirstLine(msg["params"].value("message", "")));
    }
    return;
  }
  if (!msg.contains("id")) return;
  auto it = c->pending.find(IdKey(msg["id"]));
  if (it == c->pending.end()) return;
  const std::string method = it->second;
  c->pending.erase(it);
  std::pair<std::string, json> at;
  if (c->emptyLog) {
    auto a = c->askedAt.find(IdKey(msg["id"]));
    if (a != c->askedAt.end()) {
      at = std::move(a->second);
      c->askedAt.erase(a);
    }
  }
  if (msg.contains("error")) {
    Bump(c, "error " + method);
    const json& e = msg["error"];
    Bump(c, "error-message " + method + " " +
                FirstLine(e.is_object() ? e.value("message", "") : e.dump()));
    return;
  }
  const json& r = msg.contains("result") ? msg["result"] : json();
  if (r.is_null() || (r.is_array() && r.empty())) {
    Bump(c, "empty " + method);
    if (c->emptyLog && !at.first.empty()) {
      const long line = at.second.value("line", -1L);
      const long ch = at.second.value("character", -1L);
      const auto& text = c->texts[at.first];
      const std::string lineText =
          line >= 0 && line < static_cast<long>(text.size()) ? text[static_cast<size_t>(line)] : "";
      std::fprintf(c->emptyLog, "%s\t%s\t%ld\t%ld\t%s\n", method.c_str(), at.first.c_str(), line,
                   ch, lineText.c_str());
    }
  }
}

void WriteStats(Counts* c, const std::string& path) {
  std::map<std::string, long> snapshot;
  {
    std::lock_guard<std::mutex> l(c->mu);
    snapshot = c->values;
    c->dirty = false;
  }
  std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) return;
  std::fprintf(f, "pid %d\n", static_cast<int>(getpid()));
  for (const auto& [k, v] : snapshot) std::fprintf(f, "%s %ld\n", k.c_str(), v);
  std::fclose(f);
  std::rename(tmp.c_str(), path.c_str());
}

void Pump(int from, int to, bool outgoing, Counts* c) {
  bench::FrameReader reader(from);
  std::string body, header;
  while (reader.Read(&body, &header)) {
    json msg = json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (!msg.is_discarded()) outgoing ? Outgoing(msg, c) : Incoming(msg, c);
    if (!bench::WriteAll(to, header + "\r\n\r\n" + body)) break;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string stats, emptyLog;
  int cmd = -1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--stats" && i + 1 < argc) {
      stats = argv[++i];
    } else if (a == "--empty-log" && i + 1 < argc) {
      emptyLog = argv[++i];
    } else if (a == "--") {
      cmd = i + 1;
      break;
    }
  }
  if (cmd < 0 || cmd >= argc) {
    std::fprintf(stderr,
                 "usage: lsp_proxy [--stats FILE] [--empty-log FILE] -- COMMAND [ARG...]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  int to_child[2], from_child[2];
  if (pipe(to_child) != 0 || pipe(from_child) != 0) return 1;
  pid_t child = fork();
  if (child == 0) {
    // The real server must not outlive the proxy when the provider kills it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    close(to_child[0]);
    close(to_child[1]);
    close(from_child[0]);
    close(from_child[1]);
    execvp(argv[cmd], argv + cmd);
    _exit(127);
  }
  close(to_child[0]);
  close(from_child[1]);

  Counts counts;
  if (!emptyLog.empty()) {
    counts.emptyLog = std::fopen(emptyLog.c_str(), "w");
    if (!counts.emptyLog) {
      std::perror(emptyLog.c_str());
      return 2;
    }
  }
  std::thread writer([&] {
    std::unique_lock<std::mutex> l(counts.mu);
    while (!counts.done) {
      counts.changed.wait_for(l, std::chrono::milliseconds(500));
      if (counts.dirty && !stats.empty()) {
        l.unlock();
        WriteStats(&counts, stats);
        l.lock();
      }
    }
  });
  std::thread back([&] { Pump(from_child[0], STDOUT_FILENO, false, &counts); });
  Pump(STDIN_FILENO, to_child[1], true, &counts);
  close(to_child[1]);  // the server sees the end of its input and exits
  int status = 0;
  waitpid(child, &status, 0);
  back.join();
  {
    std::lock_guard<std::mutex> l(counts.mu);
    counts.done = true;
  }
  counts.changed.notify_all();
  writer.join();
  if (!stats.empty()) WriteStats(&counts, stats);
  if (counts.emptyLog) std::fclose(counts.emptyLog);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
