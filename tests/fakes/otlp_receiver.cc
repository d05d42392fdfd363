/*
 * Starts a Node process that receives OTLP logs and reads its results back through files in a
 * directory shared with it. The constructor checks the prerequisites, launches the script and
 * learns the port from a file; the queries then reread the request log from disk on each call, so
 * they keep no state in step with the process.
 */
#include "fakes/otlp_receiver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "core/json.h"

namespace wm::test {

OtlpReceiver::OtlpReceiver(const TempDir& tmp, const std::string& name) : dir_(tmp / name) {
  MkdirAll(dir_);
  const std::string src = WM_OTEL_RECEIVER_DIR;
  std::string node = access("/usr/bin/node", X_OK) == 0 ? "/usr/bin/node" : "/usr/bin/nodejs";
  if (access(node.c_str(), X_OK) != 0) {
    ADD_FAILURE() << "OTLP receiver: node is not installed (run scripts/install-deps)";
    return;
  }
  if (access((src + "/node_modules/@opentelemetry/otlp-transformer/build/src/generated/root.js").c_str(),
             R_OK) != 0) {
    ADD_FAILURE() << "OTLP receiver: " << src
                  << "/node_modules lacks @opentelemetry/otlp-transformer (run scripts/install-deps)";
    return;
  }
  node_ = std::make_unique<Daemon>(node, std::vector<std::string>{src + "/receiver.js", dir_});
  std::string port;
  // The extraction fails while the file is missing or still empty, so polling goes on until a port
  // can be read.
  WaitFor([&] {
    std::ifstream f(dir_ + "/port");
    return static_cast<bool>(f >> port);
  });
  if (port.empty()) {
    ADD_FAILURE() << "OTLP receiver did not start: " << node_->err();
    return;
  }
  // Each early return above leaves port_ at 0, which is what makes ok() false.
  port_ = std::stoi(port);
}

OtlpReceiver::~OtlpReceiver() {
  if (node_) node_->Stop();
}

std::string OtlpReceiver::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> OtlpReceiver::Requests() const {
  std::vector<std::string> out;
  std::ifstream f(dir_ + "/requests.jsonl");
  for (std::string line; std::getline(f, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

size_t OtlpReceiver::RecordCount() const {
  size_t n = 0;
  for (const auto& line : Requests()) {
    auto j = ParseJSON(line);
    if (!j) continue;
    // Lines that do not parse, or whose body is not an object, count as zero records.
    if (!j->contains("body") || !(*j)["body"].is_object()) continue;
    for (const auto& rl : (*j)["body"].value("resourceLogs", Json::array()))
      for (const auto& sl : rl.value("scopeLogs", Json::array()))
        n += sl.value("logRecords", Json::array()).size();
  }
  return n;
}

bool OtlpReceiver::WaitForRecords(size_t n, std::chrono::milliseconds timeout) const {
  return WaitFor([&] { return RecordCount() >= n; }, timeout);
}

}  // namespace wm::test
