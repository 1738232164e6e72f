/*
 * Encodes three metric families in the delimited, text and compact text forms of the protobuf
 * format and lets protoc judge the bytes, so the encoder is not checked against itself. The
 * delimited form is decoded without a schema and compared field by field. The two text forms are
 * turned back into binary by protoc and must equal the delimited message. One family also goes
 * through the plain text format.
 */
#include "platform/prom/encoder.h"

#include <algorithm>
#include <limits>

#include <gtest/gtest.h>

#include "test_util.h"

namespace platform::prom {
namespace {

// protoc is the oracle: --decode_raw knows nothing of our schema, --encode
// reads the text renderings with the public field names.
const std::string kProtoc = "protoc -I" PROM_PROTO_DIR " metrics.proto";

// Between them the families cover a label with help text, no help and no labels at all, and two
// labels with a non-ASCII value, characters to be escaped and an infinite sample.
std::vector<MetricFamily> Fixture() {
  return {
      {"queue_messages", "Messages queued", MetricType::kGauge, {{{{"queue", "hold"}}, 3}}},
      {"deliveries_total", "", MetricType::kCounter, {{{}, 1}}},
      {"odd",
       "quote \" and\nline",
       MetricType::kUntyped,
       {{{{"a", "x"}, {"b", "\xe9\x98\x9f"}}, -std::numeric_limits<double>::infinity()}}},
  };
}

// Splits a delimited body into its messages: varint length, then bytes.
std::vector<std::string> SplitDelimited(const std::string& body) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < body.size()) {
    std::size_t len = 0;
    int shift = 0;
    unsigned char b = 0;
    // Seven bits a byte, lowest group first, with the top bit set while more follow: 0x96 0x01
    // gives 22 + (1 << 7) = 150. at() throws if the body ends inside a length.
    do {
      b = static_cast<unsigned char>(body.at(i++));
      len |= static_cast<std::size_t>(b & 0x7f) << shift;
      shift += 7;
    } while (b & 0x80);
    // substr stops at the end of the body, but i moves on by the full length, so a message cut
    // short leaves i past the end and fails the check below.
    out.push_back(body.substr(i, len));
    i += len;
  }
  EXPECT_EQ(i, body.size()) << "last message cut short";
  return out;
}

TEST(PromEncoderTest, DelimitedDecodesWithPublicFieldNumbers) {
  Encoder encoder(Format::kProtoDelimited);
  std::string body;
  for (const MetricFamily& f : Fixture()) ASSERT_FALSE(encoder.Append(body, f));
  std::vector<std::string> messages = SplitDelimited(body);
  ASSERT_EQ(messages.size(), 3u);

  // Without a schema protoc shows field numbers, and doubles as their bits. Empty help leaves
  // field 2 out, while the counter's type is written even though it is 0.
  const char* expected[] = {
      // name, help, type GAUGE, metric{label{name,value}, gauge{value 3.0}}
      "1: \"queue_messages\"\n2: \"Messages queued\"\n3: 1\n"
      "4 {\n  1 {\n    1: \"queue\"\n    2: \"hold\"\n  }\n"
      "  2 {\n    1: 0x4008000000000000\n  }\n}\n",
      // no help; type COUNTER is 0; counter{value 1.0}
      "1: \"deliveries_total\"\n3: 0\n4 {\n  3 {\n    1: 0x3ff0000000000000\n  }\n}\n",
      // type UNTYPED is 3; untyped{value -Inf} is field 5
      "1: \"odd\"\n2: \"quote \\\" and\\nline\"\n3: 3\n"
      "4 {\n  1 {\n    1: \"a\"\n    2: \"x\"\n  }\n"
      "  1 {\n    1: \"b\"\n    2: \"\\351\\230\\237\"\n  }\n"
      "  5 {\n    1: 0xfff0000000000000\n  }\n}\n",
  };
  testing::TempDir dir;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    std::string file = dir.Write("m" + std::to_string(i), messages[i]);
    testing::ToolResult r = testing::Run("protoc --decode_raw < " + file);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, expected[i]) << "message " << i;
  }
}

// Each text rendering, read back by protoc, is the very message of the
// delimited form.
TEST(PromEncoderTest, TextRenderingsEncodeToTheSameMessage) {
  testing::TempDir dir;
  for (const MetricFamily& f : Fixture()) {
    Encoder delimited(Format::kProtoDelimited);
    std::string binary;
    ASSERT_FALSE(delimited.Append(binary, f));
    std::string message = SplitDelimited(binary).at(0);

    for (Format format : {Format::kProtoText, Format::kProtoCompactText}) {
      Encoder encoder(format);
      // Stands for output already in the buffer. The encoder must append after it, and its five
      // bytes are removed before protoc reads the text.
      std::string text = "kept\n";
      ASSERT_FALSE(encoder.Append(text, f));
      ASSERT_TRUE(text.starts_with("kept\n"));
      text.erase(0, 5);
      ASSERT_TRUE(text.ends_with("\n")) << text;
      // The compact form is a single line, with no space left before its line break.
      if (format == Format::kProtoCompactText) {
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
        EXPECT_NE(text[text.size() - 2], ' ') << text;
      }
      std::string in = dir.Write("family.txt", text);
      std::string out = dir.Path("family.bin");
      testing::ToolResult r = testing::Run(
          kProtoc + " --encode=io.prometheus.client.MetricFamily < " + in + " > " + out);
      ASSERT_EQ(r.status, 0) << r.output << text;
      // Comparing bytes, not values, also covers the order of the fields and which of them are
      // present.
      EXPECT_EQ(testing::ReadFile(out), message) << text;
    }
  }
}

TEST(PromEncoderTest, TextFormatMatchesTextEncoder) {
  Encoder encoder(Format::kText);
  std::string body;
  ASSERT_FALSE(encoder.Append(body, Fixture()[0]));
  EXPECT_EQ(body,
            "# HELP queue_messages Messages queued\n"
            "# TYPE queue_messages gauge\n"
            "queue_messages{queue=\"hold\"} 3\n");
}

}  // namespace
}  // namespace platform::prom
