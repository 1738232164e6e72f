// Helpers shared by the prom tests: a collector with fixed samples, running an
// external tool, and decompressors.
#pragma once

#include <sys/wait.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "../../support/temp_dir.h"
#include "platform/prom/prom.h"

namespace platform::prom::testing {

// Sends fixed samples; describes the given descriptors (none: unchecked).
class StaticCollector : public Collector {
 public:
  explicit StaticCollector(std::vector<Metric> metrics,
                           std::vector<std::shared_ptr<const Desc>> described = {})
      : metrics_(std::move(metrics)), described_(std::move(described)) {}
  void Describe(DescSink& sink) override {
    for (const auto& d : described_) sink.Send(d);
  }
  // Sends the same list on each call and only reads it, so gathers can be repeated or overlap.
  void Collect(MetricSink& sink) override {
    for (const Metric& m : metrics_) sink.Send(m);
  }

 private:
  std::vector<Metric> metrics_;
  std::vector<std::shared_ptr<const Desc>> described_;
};

inline std::shared_ptr<Collector> Static(std::vector<Metric> metrics,
                                         std::vector<std::shared_ptr<const Desc>> described = {}) {
  return std::make_shared<StaticCollector>(std::move(metrics), std::move(described));
}

// Without labels the name alone identifies the series, so two of these with the same name in one
// registry are duplicates at gather time.
inline Metric Gauge(const std::string& name, const std::string& help, double value) {
  return MustNewConstMetric(NewDesc(name, help, {}, {}), MetricType::kGauge, value);
}

using TempDir = testsupport::TempDir;

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct ToolResult {
  int status = -1;     // exit status
  std::string output;  // standard output and standard error
};

// Runs `command` through the shell.
inline ToolResult Run(const std::string& command) {
  ToolResult r;
  // The redirection is appended as text, so in a pipeline or list of commands it covers the last
  // one only.
  FILE* f = popen((command + " 2>&1").c_str(), "r");
  // Status stays -1 here, which no normal exit can produce.
  if (f == nullptr) return r;
  char buf[4096];
  std::size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) r.output.append(buf, n);
  // The output is read to its end first, so the command is not cut off by a pipe closed early.
  int rc = pclose(f);
  // The wait status packs exit code and signal together; a shell ended by a signal gives -1.
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return r;
}

// The decoded gzip stream, or "<gunzip failed>".
inline std::string Gunzip(const std::string& in) {
  z_stream zs{};
  // 15 is the largest window, and adding 16 makes zlib accept a gzip wrapper only, so a zlib or
  // raw deflate stream fails.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return "<gunzip failed>";
  std::string out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  char buf[4096];
  // Truncated input cannot loop forever: with no bytes left to use, inflate returns Z_BUF_ERROR.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // avail_out counts the unused space, so 4000 left of 4096 means 96 new bytes.
    out.append(buf, sizeof buf - zs.avail_out);
  }
  // Bytes after the first gzip member count as failure too, so a stream of several members is
  // refused.
  bool complete = rc == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  return complete ? out : "<gunzip failed>";
}

// The decoded zstd frame, or "<unzstd failed>".
inline std::string Unzstd(const std::string& in) {
  // The deleter frees the context on the early error return as well.
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> d(ZSTD_createDCtx(), ZSTD_freeDCtx);
  std::string out;
  ZSTD_inBuffer input{in.data(), in.size(), 0};
  char buf[4096];
  std::size_t rc = 0;
  ZSTD_outBuffer output{};
  do {
    output = ZSTD_outBuffer{buf, sizeof buf, 0};
    rc = ZSTD_decompressStream(d.get(), &output, &input);
    if (ZSTD_isError(rc)) return "<unzstd failed>";
    out.append(buf, output.pos);
  } while (input.pos < input.size || output.pos == output.size);
  // Zero means a frame was fully decoded and flushed; a truncated one leaves a nonzero hint for
  // more input.
  return rc == 0 ? out : "<unzstd failed>";
}

}  // namespace platform::prom::testing
