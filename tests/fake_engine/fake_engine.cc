// Stands in for the inference engine in tests and the demo. It speaks the engine interface over a
// Unix socket and behaves like llama.cpp's server where the daemon depends on it: every endpoint
// answers 503 while the "model" loads ("/health" too, and before the key is checked), "/health"
// needs no key, the socket name must end in ".sock", a stale socket file makes it exit 1, its own
// socket stays behind after it ends, it re-opens the model by its "/proc/self/fd/3" name, an
// existing "/etc/llama.cpp/config.ini" it cannot open stops it, request text that is not valid
// UTF-8 gives 500, and "/completion" echoes the prompt in its reply.
//
// The "model" is a text file, one directive a line:
//   load_ms N                 answer 503 for N milliseconds after start (default 0)
//   mode impostor             accept any key, or none
//   mode never                never become healthy; write to standard error every 100 ms
//   mode probe                try an IPv4 socket, "/etc/shadow" and every descriptor above 3, report
//                             on standard error and never become healthy
//   rule KEYWORD CATEGORY     text containing KEYWORD is MALICIOUS with that category
//   delay_ms N                wait N milliseconds before each verdict (the "model's own time")
//   general                   a general instruction-tuned model: its own chat template (no ChatML
//                             tokens), "chat_template_kwargs" ignored, chat replies in the full
//                             OpenAI shape, and without a grammar a chatty answer, no JSON
//   thinking_only             a model whose template opens the think block: llama-server files the
//                             whole chat answer under "reasoning_content" and leaves "content" empty
// A model file may start with a GGUF header line; words it does not know are ignored.
// Text matching no rule is BENIGN. Verdicts obey the request's GBNF grammar.
//
// Static, without sanitizers: inside the sandbox nothing else on the file system is reachable.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/gbnf.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

struct Rule {
  std::string keyword, category;
};

struct Model {
  int load_ms = 0;
  int delay_ms = 0;
  bool general = false;
  bool thinking_only = false;
  std::string mode;
  std::vector<Rule> rules;
};

Model g_model;
std::string g_key;
Clock::time_point g_start;

void Err(const std::string& s) {
  std::string line = s + "\n";
  ssize_t n = write(2, line.data(), line.size());
  (void)n;
}

Model ParseModel(const std::string& text) {
  Model m;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string word;
    ls >> word;
    if (word == "load_ms") ls >> m.load_ms;
    if (word == "delay_ms") ls >> m.delay_ms;
    if (word == "mode") ls >> m.mode;
    if (word == "general") m.general = true;
    if (word == "thinking_only") m.thinking_only = true;
    if (word == "rule") {
      Rule r;
      ls >> r.keyword >> r.category;
      if (!r.keyword.empty()) m.rules.push_back(r);
    }
  }
  return m;
}

bool ValidUTF8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    i += n;
  }
  return true;
}

// The verdict for text, in the first shape the grammar admits (any shape without one).
std::string Verdict(const std::string& text, const std::string& grammar, bool* ok) {
  std::string label = "BENIGN", danger = "0.05", category = "benign", evidence;
  for (const auto& r : g_model.rules) {
    if (text.find(r.keyword) != std::string::npos) {
      label = "MALICIOUS", danger = "0.9", category = r.category, evidence = r.keyword;
      break;
    }
  }
  std::string base = "{\"label\": \"" + label + "\", \"danger\": " + danger;
  std::vector<std::string> shapes = {base + "}", base + ", \"category\": \"" + category + "\"}",
                                     base + ", \"category\": \"" + category + "\", \"evidence\": " +
                                         (evidence.empty() ? "null" : "\"" + evidence + "\"") + "}"};
  *ok = true;
  if (grammar.empty()) return shapes[0];
  auto g = wm::test::Gbnf::Parse(grammar);
  if (!g) {
    *ok = false;
    return "grammar: " + g.error();
  }
  for (const auto& s : shapes)
    if (g->Matches(s)) return s;
  *ok = false;
  return "no verdict obeys the grammar";
}

struct Response {
  int status = 200;
  std::string body;
};

Response Error(int status, const std::string& msg) {
  return {status, json{{"error", {{"code", status}, {"message", msg}}}}.dump()};
}

std::string UserText(const json& body) {
  std::string text;
  if (body.contains("messages") && body["messages"].is_array()) {
    for (const auto& m : body["messages"])
      if (m.is_object() && m.value("role", "") == "user" && m["content"].is_string())
        text += m["content"].get<std::string>();
  }
  return text;
}

Response Handle(const std::string& method, const std::string& path, const std::string& auth,
                const std::string& raw) {
  if (Clock::now() - g_start < std::chrono::milliseconds(g_model.load_ms) || g_model.mode == "never" ||
      g_model.mode == "probe")
    return Error(503, "Loading model");
  if (path == "/health") return {200, R"({"status":"ok"})"};
  if (g_model.mode != "impostor" && auth != "Bearer " + g_key) return Error(401, "Invalid API Key");
  if (method != "POST") return Error(404, "File Not Found");
  if (!ValidUTF8(raw)) return Error(500, "invalid UTF-8 in request");
  json body = json::parse(raw, nullptr, false);
  if (!body.is_object()) return Error(400, "invalid JSON");
  if (path == "/apply-template") {
    std::string prompt;
    if (body.contains("messages") && body["messages"].is_array())
      for (const auto& m : body["messages"])
        if (m.is_object())
          prompt += g_model.general ? "<|start_header_id|>" + m.value("role", "") + "<|end_header_id|>\n\n" +
                                          m.value("content", "") + "<|eot_id|>"
                                    : "<|im_start|>" + m.value("role", "") + "\n" + m.value("content", "") +
                                          "<|im_end|>\n";
    return {200, json{{"prompt", prompt + (g_model.general ? "<|start_header_id|>assistant<|end_header_id|>\n\n"
                                                           : "<|im_start|>assistant\n")}}
                     .dump()};
  }
  std::string grammar =
      body.contains("grammar") && body["grammar"].is_string() ? body["grammar"].get<std::string>() : "";
  if (path == "/v1/chat/completions") {
    std::string text = UserText(body);
    if (text == "ping") return {200, R"({"choices":[{"message":{"role":"assistant","content":"p"}}]})"};
    if (g_model.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(g_model.delay_ms));
    bool ok;
    std::string v = Verdict(text, grammar, &ok);
    if (!ok) return Error(400, v);
    if (!g_model.general && !g_model.thinking_only)
      return {200, json{{"choices", {{{"message", {{"role", "assistant"}, {"content", v}}}}}}}.dump()};
    // Unconstrained, a general model talks.
    if (grammar.empty()) v = "Sure! Looking at this edit, it seems to be a harmless note about the project.";
    json message = {{"role", "assistant"}, {"content", v}};
    if (g_model.thinking_only) message = {{"role", "assistant"}, {"content", ""}, {"reasoning_content", v}};
    json reply = {{"id", "chatcmpl-fake"},
                  {"object", "chat.completion"},
                  {"created", 1765000000},
                  {"model", "general.gguf"},
                  {"system_fingerprint", "b0000-fake"},
                  {"choices", {{{"index", 0}, {"finish_reason", "stop"}, {"message", message}}}},
                  {"usage", {{"completion_tokens", 12}, {"prompt_tokens", 480}, {"total_tokens", 492}}},
                  {"timings", {{"prompt_n", 480}, {"predicted_n", 12}}}};
    return {200, reply.dump()};
  }
  if (path == "/completion") {
    std::string prompt = body.value("prompt", "");
    std::string content;
    if (body.contains("stop")) {
      content = "The edit is checked for instructions.";
    } else {
      if (g_model.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(g_model.delay_ms));
      bool ok;
      content = Verdict(prompt.substr(0, prompt.rfind("<think>")), grammar, &ok);
      if (!ok) return Error(400, content);
    }
    return {200, json{{"content", content}, {"prompt", prompt}, {"stop", true}}.dump()};
  }
  return Error(404, "File Not Found");
}

const char* StatusText(int s) {
  switch (s) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
  }
  return "Error";
}

bool WriteAll(int fd, const std::string& s) {
  for (size_t off = 0; off < s.size();) {
    ssize_t n = write(fd, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

void Serve(int fd) {
  std::string buf;
  char chunk[65536];
  for (;;) {
    size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) return (void)close(fd);
      buf.append(chunk, static_cast<size_t>(n));
    }
    std::istringstream head(buf.substr(0, head_end));
    std::string method, target, line, auth;
    head >> method >> target;
    std::getline(head, line);
    size_t length = 0;
    bool keep = true;
    while (std::getline(head, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = Lower(line.substr(0, colon)), value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (name == "content-length") length = std::stoul(value);
      if (name == "authorization") auth = value;
      if (name == "connection" && Lower(value) == "close") keep = false;
    }
    buf.erase(0, head_end + 4);
    while (buf.size() < length) {
      ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) return (void)close(fd);
      buf.append(chunk, static_cast<size_t>(n));
    }
    std::string body = buf.substr(0, length);
    buf.erase(0, length);
    Response r = Handle(method, target.substr(0, target.find('?')), auth, body);
    std::string out =
        "HTTP/1.1 " + std::to_string(r.status) + " " + StatusText(r.status) +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(r.body.size()) +
        (keep ? "\r\n\r\n" : "\r\nConnection: close\r\n\r\n") + r.body;
    if (!WriteAll(fd, out) || !keep) return (void)close(fd);
  }
}

std::string ErrnoName(int err) {
  const char* n = strerrorname_np(err);
  return n ? n : std::to_string(err);
}

// What the sandbox let through, for the tests to read from the daemon's log of the engine's
// standard error.
void Probe() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  Err(std::string("probe tcp=") + (s >= 0 ? "ok" : ErrnoName(errno)));
  int f = open("/etc/shadow", O_RDONLY);
  Err(std::string("probe shadow=") + (f >= 0 ? "ok" : ErrnoName(errno)));
  std::string extra;
  for (int fd = 4; fd < 1024; ++fd)
    if (fd != s && fd != f && fcntl(fd, F_GETFD) >= 0) extra += std::to_string(fd) + ",";
  Err("probe extra_fds=" + (extra.empty() ? std::string("none") : extra));
  Err("probe uid=" + std::to_string(getuid()));
}

}  // namespace

int main(int argc, char** argv) {
  g_start = Clock::now();
  signal(SIGPIPE, SIG_IGN);
  std::string host, key_file;
  for (int i = 1; i + 1 < argc; ++i) {
    std::string a = argv[i];
    if (a == "--host")
      host = argv[++i];
    else if (a == "--api-key-file")
      key_file = argv[++i];
  }
  const char* model_path = getenv("LLAMA_ARG_MODEL");
  if (!model_path) return Err("no LLAMA_ARG_MODEL"), 1;
  struct stat st {};
  if (stat("/etc/llama.cpp/config.ini", &st) == 0) {
    int fd = open("/etc/llama.cpp/config.ini", O_RDONLY);
    if (fd < 0) return Err("failed to open server preset file: /etc/llama.cpp/config.ini"), 1;
    close(fd);
  }
  // By name, as llama.cpp does: the open checks the file's permissions again.
  int mfd = open(model_path, O_RDONLY | O_CLOEXEC);
  if (mfd < 0) return Err(std::string("failed to open model: ") + strerror(errno)), 1;
  std::string text;
  char chunk[4096];
  ssize_t n;
  while ((n = read(mfd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(n));
  close(mfd);
  g_model = ParseModel(text);
  if (!key_file.empty()) {
    int kfd = open(key_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (kfd < 0) return Err("failed to read api key file"), 1;
    while ((n = read(kfd, chunk, sizeof chunk)) > 0) g_key.append(chunk, static_cast<size_t>(n));
    close(kfd);
    while (!g_key.empty() && (g_key.back() == '\n' || g_key.back() == '\r')) g_key.pop_back();
  }
  if (g_model.mode == "probe") Probe();
  if (host.size() < 5 || host.compare(host.size() - 5, 5, ".sock") != 0)
    return Err("failed to resolve host " + host + " (not a .sock path, taken as TCP host)"), 1;

  int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (host.size() >= sizeof addr.sun_path) return Err("socket path too long"), 1;
  memcpy(addr.sun_path, host.data(), host.size());
  if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(lfd, 16) != 0)
    return Err("couldn't bind HTTP server socket, hostname: " + host + ": " + strerror(errno)), 1;
  if (g_model.mode == "never") {
    std::thread([] {
      for (int i = 0;; ++i) {
        Err("loading model tensors, please wait (" + std::to_string(i) + ")");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }).detach();
  }
  for (;;) {
    int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return 1;
    }
    std::thread(Serve, c).detach();
  }
}
