// A scripted language server for the client's tests.
//
// Speaks Content-Length framed JSON-RPC on standard input and output.
//   fake_lsp_server --script FILE [--log FILE]
// The script is a JSON object:
//   "rules": list of {"method", "match" (object that must be contained in the
//            params), "result" | "error" {code, message} | "rawResult" (JSON
//            text sent as the result unchanged), "times" (how often the rule
//            may fire; unlimited when absent), "delayMs", "waitForFile" (reply
//            only once that path exists), "noReply" (never answer),
//            "exit" (exit with this status instead of answering),
//            "replyId" (answer under this ID instead of the request's)}.
//            The first rule that matches and still has uses answers.
//   "afterInitialized": messages sent to the client once "initialized" arrives
//            (objects with "method", "params" and optionally "id").
//   "atStart": messages sent before anything is read, in the same form.
//   "floodDiagnostics": after "initialized", publish one diagnostic for this
//            many distinct URIs (file:///flood/N.ts), then for
//            file:///flood/done.ts.
//   "rawAfterInitialized": byte strings written unchanged once "initialized"
//            arrives, each given as {"text": ...} or {"hex": ...}; the server
//            then goes on reading and answering as before.
//   "ignoreTerm": ignore SIGTERM, SIGINT and SIGHUP.
// Without a rule "initialize" answers with definition and document-symbol
// support, any other request answers null. Every message received is appended
// to the log as one JSON line {"t_ns": steady-clock nanoseconds, "msg": ...}.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

using nlohmann::json;

namespace {

std::mutex out_mu;
std::mutex log_mu;
FILE* log_file = nullptr;

void Send(const json& msg) {
  std::string body = msg.dump();
  std::lock_guard<std::mutex> lock(out_mu);
  std::string frame = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  fwrite(frame.data(), 1, frame.size(), stdout);
  fflush(stdout);
}

void Log(const json& msg) {
  if (!log_file) return;
  long long t = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count();
  std::string line = json{{"t_ns", t}, {"msg", msg}}.dump() + "\n";
  std::lock_guard<std::mutex> lock(log_mu);
  fwrite(line.data(), 1, line.size(), log_file);
  fflush(log_file);
}

bool Contains(const json& have, const json& want) {
  if (want.is_object()) {
    if (!have.is_object()) return false;
    for (const auto& [k, v] : want.items()) {
      if (!have.contains(k) || !Contains(have[k], v)) return false;
    }
    return true;
  }
  return have == want;
}

void SendMessages(const json& list) {
  for (const auto& m : list) {
    json out = {{"jsonrpc", "2.0"}, {"method", m["method"]}};
    if (m.contains("params")) out["params"] = m["params"];
    if (m.contains("id")) out["id"] = m["id"];
    Send(out);
  }
}

void SendRaw(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(out_mu);
  fwrite(bytes.data(), 1, bytes.size(), stdout);
  fflush(stdout);
}

std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

bool ReadFrame(std::string* body) {
  size_t length = 0;
  bool have_length = false;
  std::string line;
  for (;;) {
    line.clear();
    int c;
    while ((c = fgetc(stdin)) != EOF && c != '\n') line += static_cast<char>(c);
    if (c == EOF) return false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    if (line.rfind("Content-Length:", 0) == 0) {
      length = std::stoul(line.substr(15));
      have_length = true;
    }
  }
  if (!have_length) return false;
  body->resize(length);
  return fread(body->data(), 1, length, stdin) == length;
}

}  // namespace

int main(int argc, char** argv) {
  std::string script_path, log_path;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--script") script_path = argv[i + 1];
    if (a == "--log") log_path = argv[i + 1];
  }
  json script = json::object();
  if (!script_path.empty()) {
    std::ifstream in(script_path);
    script = json::parse(in);
  }
  if (!log_path.empty()) log_file = fopen(log_path.c_str(), "a");
  if (script.value("ignoreTerm", false)) {
    signal(SIGTERM, SIG_IGN);
    signal(SIGINT, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
  }
  json rules = script.value("rules", json::array());
  std::vector<int> used(rules.size(), 0);
  Log(json{{"started", static_cast<long long>(getpid())}});
  SendMessages(script.value("atStart", json::array()));

  std::vector<std::thread> repliers;
  std::string body;
  while (ReadFrame(&body)) {
    json msg = json::parse(body, nullptr, false);
    Log(msg);
    if (!msg.is_object() || !msg.contains("method")) continue;  // a response to our request
    std::string method = msg["method"];
    json params = msg.value("params", json());
    bool is_call = msg.contains("id");

    const json* rule = nullptr;
    for (size_t i = 0; i < rules.size(); ++i) {
      const json& r = rules[i];
      if (r.value("method", "") != method) continue;
      if (r.contains("match") && !Contains(params, r["match"])) continue;
      if (r.contains("times") && used[i] >= r["times"].get<int>()) continue;
      ++used[i];
      rule = &r;
      break;
    }
    if (rule && rule->contains("exit")) {
      fflush(stdout);
      _exit((*rule)["exit"].get<int>());
    }
    if (method == "initialized") {
      SendMessages(script.value("afterInitialized", json::array()));
      int flood = script.value("floodDiagnostics", 0);
      json diag = {
          {"range",
           {{"start", {{"line", 0}, {"character", 0}}}, {"end", {{"line", 0}, {"character", 1}}}}},
          {"message", std::string(200, 'x')}};
      for (int i = 0; i <= flood && flood > 0; ++i) {
        std::string uri =
            "file:///flood/" + (i == flood ? std::string("done") : std::to_string(i)) + ".ts";
        Send(json{{"jsonrpc", "2.0"},
                  {"method", "textDocument/publishDiagnostics"},
                  {"params", {{"uri", uri}, {"diagnostics", json::array({diag})}}}});
      }
      if (script.contains("rawAfterInitialized")) {
        for (const auto& r : script["rawAfterInitialized"]) {
          SendRaw(r.contains("hex") ? FromHex(r["hex"]) : r.value("text", ""));
        }
        // Go on answering: a client whose reader got past the bytes must be able
        // to prove it with a round trip.
      }
    }
    if (!is_call) continue;
    json reply = {{"jsonrpc", "2.0"}, {"id", msg["id"]}};
    if (rule && rule->contains("replyId")) reply["id"] = (*rule)["replyId"];
    std::string raw_result;
    if (rule) {
      if (rule->value("noReply", false)) continue;
      if (rule->contains("error")) {
        reply["error"] = (*rule)["error"];
      } else if (rule->contains("rawResult")) {
        raw_result = (*rule)["rawResult"];
      } else {
        reply["result"] = rule->value("result", json());
      }
    } else if (method == "initialize") {
      reply["result"] = {
          {"capabilities", {{"definitionProvider", true}, {"documentSymbolProvider", true}}},
          {"serverInfo", {{"name", "fake"}, {"version", "1"}}}};
    } else {
      reply["result"] = nullptr;
    }
    int delay_ms = rule ? rule->value("delayMs", 0) : 0;
    std::string wait_file = rule ? rule->value("waitForFile", "") : "";
    auto send = [reply, raw_result, delay_ms, wait_file] {
      if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      struct stat st;
      while (!wait_file.empty() && stat(wait_file.c_str(), &st) != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (raw_result.empty()) {
        Send(reply);
        return;
      }
      std::string head = reply.dump();  // {"id":..,"jsonrpc":"2.0"}
      head.pop_back();
      std::string body = head + ",\"result\":" + raw_result + "}";
      std::lock_guard<std::mutex> lock(out_mu);
      std::string frame = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      fwrite(frame.data(), 1, frame.size(), stdout);
      fflush(stdout);
    };
    if (delay_ms > 0 || !wait_file.empty()) {
      repliers.emplace_back(send);
    } else {
      send();
    }
  }
  for (auto& t : repliers) t.join();
  return 0;
}
