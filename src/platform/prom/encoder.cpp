/*
 * Appends one metric family at a time to a reply, as plain text or through a reusable
 * protocol-buffer message. Append checks that samples and type agree, then either calls the text
 * writer or has Proto fill its message and serialise it. It remembers the output length on entry
 * and returns to it on an error or exception, so earlier families survive intact.
 */
#include "platform/prom/encoder.h"

#include <climits>
#include <exception>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>

#include "metrics.pb.h"
#include "platform/prom/text_format.h"

namespace platform::prom {
namespace pb = io::prometheus::client;

struct Encoder::Proto {
  pb::MetricFamily message;
  google::protobuf::TextFormat::Printer one_line;

  Proto() { one_line.SetSingleLineMode(true); }

  // Rebuilds the message from scratch. Clear drops the previous family's contents but lets
  // protobuf reuse its allocations, so the order of families does not matter.
  void Fill(const MetricFamily& f) {
    message.Clear();
    message.set_name(f.name);
    // An empty help text leaves the field unset instead of writing an empty string.
    if (!f.help.empty()) message.set_help(f.help);
    switch (f.type) {
      case MetricType::kCounter:
        message.set_type(pb::COUNTER);
        break;
      case MetricType::kGauge:
        message.set_type(pb::GAUGE);
        break;
      case MetricType::kUntyped:
        message.set_type(pb::UNTYPED);
        break;
      case MetricType::kHistogram:
        message.set_type(pb::HISTOGRAM);
        break;
    }
    for (const Sample& s : f.samples) {
      pb::Metric* m = message.add_metric();
      for (const auto& [name, value] : s.labels) {
        pb::LabelPair* l = m->add_label();
        l->set_name(name);
        l->set_value(value);
      }
      switch (f.type) {
        case MetricType::kCounter:
          m->mutable_counter()->set_value(s.value);
          break;
        case MetricType::kGauge:
          m->mutable_gauge()->set_value(s.value);
          break;
        case MetricType::kUntyped:
          m->mutable_untyped()->set_value(s.value);
          break;
        case MetricType::kHistogram:
          // Dereferenced without a test: Append has already made sure that each sample of a
          // histogram family holds histogram data.
          FillHistogram(*s.histogram, *m->mutable_histogram());
          break;
      }
    }
  }

  static void FillHistogram(const Histogram& from, pb::Histogram& to) {
    to.set_sample_count(from.count);
    to.set_sample_sum(from.sum);
    for (const auto& [bound, cumulative] : from.buckets) {
      pb::Bucket* b = to.add_bucket();
      // The counts are already cumulative in the source and are copied unchanged, in bucket order.
      b->set_cumulative_count(cumulative);
      b->set_upper_bound(bound);
    }
  }

  platform::Error AppendDelimited(std::string& out) {
    // This call also caches the sizes of nested messages, which SerializeWithCachedSizesToArray
    // relies on. The message must not change between the two.
    std::size_t size = message.ByteSizeLong();
    // Protocol-buffer messages are limited to 2 GiB, and the check also makes the narrowing to 32
    // bits lossless.
    if (size > INT_MAX) return platform::Error("metric family too large to encode");
    std::size_t start = out.size();
    auto size32 = static_cast<std::uint32_t>(size);
    // Reserves the length prefix and the message together. A 300-byte message needs a two-byte
    // varint (0xAC 0x02), so `out` grows by 302.
    out.resize(start + google::protobuf::io::CodedOutputStream::VarintSize32(size32) + size);
    auto* p = reinterpret_cast<std::uint8_t*>(out.data() + start);
    p = google::protobuf::io::CodedOutputStream::WriteVarint32ToArray(size32, p);
    message.SerializeWithCachedSizesToArray(p);
    return {};
  }

  platform::Error AppendText(std::string& out, bool single_line) {
    bool ok = false;
    {
      // The stream writes straight into `out`, so its scope ends before the string is edited
      // directly.
      google::protobuf::io::StringOutputStream stream(&out);
      ok = single_line ? one_line.Print(message, &stream)
                       : google::protobuf::TextFormat::Print(message, &stream);
    }
    if (!ok) return platform::Error("cannot render metric family as protocol-buffer text");
    // The one-line form ends in a space; the line break replaces it.
    while (single_line && !out.empty() && out.back() == ' ') out.pop_back();
    out += '\n';
    return {};
  }
};

Encoder::Encoder(Format format) : format_(format) {
  // The text format never touches the message, so none is made. The switch in Append relies on the
  // same split.
  if (format != Format::kText) proto_ = std::make_unique<Proto>();
}

// Defined here because unique_ptr needs the complete Proto type to delete it.
Encoder::~Encoder() = default;

platform::Error Encoder::Append(std::string& out, const MetricFamily& family) {
  // All samples are checked before the first byte is written. A histogram family needs histogram
  // data in every sample, and other types must have none.
  for (const Sample& s : family.samples) {
    if ((family.type == MetricType::kHistogram) != s.histogram.has_value()) {
      return platform::Error("metric family " + family.name + ": histogram data and type disagree");
    }
  }
  std::size_t start = out.size();
  try {
    platform::Error err;
    switch (format_) {
      case Format::kText:
        prom::AppendText(out, family);
        break;
      case Format::kProtoDelimited:
        proto_->Fill(family);
        err = proto_->AppendDelimited(out);
        break;
      case Format::kProtoText:
      case Format::kProtoCompactText:
        proto_->Fill(family);
        err = proto_->AppendText(out, format_ == Format::kProtoCompactText);
        break;
    }
    if (err) out.resize(start);
    return err;
  } catch (const std::exception& e) {
    // Covers exceptions such as a failed allocation halfway through a family; shrinking the string
    // needs no new memory.
    out.resize(start);
    return platform::Error(std::string("encoding metric family: ") + e.what());
  }
}

}  // namespace platform::prom
