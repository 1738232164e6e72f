/*
 * Compresses bodies with each encoding, decodes them with the test helpers and compares the result
 * with the input. The same tests run for identity, gzip and zstd, first one call at a time and
 * then from four threads at once. A last test looks at the leading bytes of the two compressed
 * forms.
 */
#include "platform/prom/compress.h"

#include <thread>

#include <gtest/gtest.h>

#include "test_util.h"

namespace platform::prom {
namespace {

std::string Decode(Encoding e, const std::string& coded) {
  switch (e) {
    case Encoding::kGzip:
      return testing::Gunzip(coded);
    case Encoding::kZstd:
      return testing::Unzstd(coded);
    case Encoding::kIdentity:
      break;
  }
  // Identity leaves the switch and comes here, its bytes unchanged.
  return coded;
}

// About 3 MB of lines whose numbers jump about instead of counting up. The largest product, 199999
// * 7919, still fits an int.
std::string LargeBody() {
  std::string body;
  for (int i = 0; i < 200000; ++i) body += "m{i=\"" + std::to_string(i * 7919 % 100003) + "\"} 1\n";
  return body;
}

class PromCompressTest : public ::testing::TestWithParam<Encoding> {};

TEST_P(PromCompressTest, RoundTripsAfterWhatWasThere) {
  for (const std::string& body : {std::string(), std::string("a 1\n"), LargeBody()}) {
    std::string out = "prefix";
    // The returned error is false on success. Output is appended, so the six bytes already there
    // must survive and are cut off before decoding.
    ASSERT_FALSE(Compress(GetParam(), body, out));
    ASSERT_TRUE(out.starts_with("prefix"));
    EXPECT_EQ(Decode(GetParam(), out.substr(6)), body) << "size " << body.size();
  }
}

// Pooled streams are reset between uses and safe to share between threads.
TEST_P(PromCompressTest, ConcurrentUsesStayIndependent) {
  std::vector<std::string> results(4);
  {
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < results.size(); ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) {
          // Letter and length both depend on the thread, and the length on the round too: thread 2
          // in round 5 compresses 125 times 'c'. Data left over from another use would show as a
          // mismatch.
          std::string body(100 + t * 10 + i, static_cast<char>('a' + t));
          std::string out;
          if (Compress(GetParam(), body, out) || Decode(GetParam(), out) != body) {
            results[t] = "mismatch at " + std::to_string(i);
            return;
          }
        }
        results[t] = "ok";
      });
    }
  }
  // The inner scope has joined the threads by now, so the results are complete.
  for (const std::string& r : results) EXPECT_EQ(r, "ok");
}

INSTANTIATE_TEST_SUITE_P(Encodings, PromCompressTest,
                         ::testing::Values(Encoding::kIdentity, Encoding::kGzip, Encoding::kZstd),
                         [](const auto& info) { return std::string(EncodingName(info.param)); });

TEST(PromCompressFormatTest, GzipAndZstdFrames) {
  std::string gz;
  std::string zst;
  ASSERT_FALSE(Compress(Encoding::kGzip, "x", gz));
  ASSERT_FALSE(Compress(Encoding::kZstd, "x", zst));
  EXPECT_TRUE(gz.starts_with("\x1f\x8b\x08"));                    // gzip magic, deflate
  EXPECT_TRUE(zst.starts_with(std::string("\x28\xb5\x2f\xfd")));  // zstd frame magic
}

}  // namespace
}  // namespace platform::prom
