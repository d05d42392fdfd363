#pragma once
// A real OTLP/HTTP logs receiver on loopback (tests/otel/receiver.js under Node): every body is
// decoded with the official OpenTelemetry protobuf definitions, and anything that does not match
// their JSON mapping is rejected and recorded as such.

#include <memory>
#include <string>
#include <vector>

#include "testutil.h"

namespace wm::test {

class OtlpReceiver {
 public:
  // A missing node or npm package fails the test with the reason; ok() is then false.
  explicit OtlpReceiver(const TempDir& tmp, const std::string& name = "otlp");
  ~OtlpReceiver();

  bool ok() const { return port_ != 0; }
  // "http://127.0.0.1:PORT"
  std::string url() const;
  // One JSON object per request: {"ok", "error", "method", "path", "headers", "body"}.
  std::vector<std::string> Requests() const;
  // Log records received so far, over all requests.
  size_t RecordCount() const;
  bool WaitForRecords(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;

 private:
  std::string dir_;
  int port_ = 0;
  std::unique_ptr<Daemon> node_;
};

}  // namespace wm::test
