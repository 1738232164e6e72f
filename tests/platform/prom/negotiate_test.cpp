/*
 * Checks how a scrape response is shaped by the request headers. Accept decides the exposition
 * format and the name escaping, a pair that ContentTypeHeader then turns into the response header,
 * and Accept-Encoding separately decides the compression. Nearly all of it is tables of header
 * text against the expected choice. Input that cannot be used is no error: it falls back to plain
 * text with underscores, or to no compression. Both parsers are also tested at the limit on list
 * elements.
 */
#include "platform/prom/negotiate.h"

#include <gtest/gtest.h>

#include "platform/http/limits.h"

namespace platform::prom {
namespace {

// This range alone selects nothing, because a protobuf range counts only with an encoding
// parameter that is known. The table has it falling back to text.
constexpr const char* kProto =
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily";
const std::string kDelimited = std::string(kProto) + ";encoding=delimited";

using http::limits::kMaxAcceptElements;
using http::limits::kMaxAcceptParams;

// Builds headers that land exactly on a limit or one past it. A count of zero gives an empty
// string.
std::string Repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The header is an owned string because many cases are put together at run time. The escaping is
// only a view, so it must point at a literal or something else that outlives the test.
struct AcceptCase {
  std::string accept;
  Format format;
  std::string_view escaping;
};

// The quotes make an empty header or stray spaces visible in a failure.
void PrintTo(const AcceptCase& c, std::ostream* os) { *os << '"' << c.accept << '"'; }

class PromAcceptTest : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(PromAcceptTest, ChoosesFormatAndEscaping) {
  // There is no error path to test: each header, however broken, yields a format and an escaping.
  Negotiated n = NegotiateFormat(GetParam().accept);
  // The cases have no name generator and are known only by number, so the header is printed to
  // tell which one failed.
  EXPECT_EQ(n.format, GetParam().format) << GetParam().accept;
  EXPECT_EQ(n.escaping, GetParam().escaping) << GetParam().accept;
}

// A missing q counts as 1. The limits are tested on both sides: kMaxAcceptElements - 1 fillers
// plus the delimited range just fit, while the same range followed by kMaxAcceptElements fillers
// is one too many and gets the default, although it came first. kDelimited already carries two
// parameters, proto and encoding, so kMaxAcceptParams - 2 more fill the allowance. When no range
// decides, the last known scheme read stays: allow-utf-8 and then values gives values. When the
// first range decides, a later scheme no longer counts.
INSTANTIATE_TEST_SUITE_P(
    Formats, PromAcceptTest,
    ::testing::Values(
        AcceptCase{"", Format::kText, "underscores"},
        AcceptCase{kDelimited, Format::kProtoDelimited, "underscores"},
        AcceptCase{std::string(kProto) + ";encoding=text", Format::kProtoText, "underscores"},
        AcceptCase{std::string(kProto) + ";encoding=compact-text", Format::kProtoCompactText,
                   "underscores"},
        AcceptCase{"text/plain;version=0.0.4", Format::kText, "underscores"},
        // Quality first, wherever the range stands.
        AcceptCase{kDelimited + ";q=0.9,text/plain;version=0.0.4;q=0.5", Format::kProtoDelimited,
                   "underscores"},
        AcceptCase{"text/plain;version=0.0.4;q=0.5, " + kDelimited + ";q=0.9",
                   Format::kProtoDelimited, "underscores"},
        // Equal quality: header order.
        AcceptCase{"text/plain, " + kDelimited, Format::kText, "underscores"},
        // Equal quality: a concrete type before "*/*", so "*/*" is never reached.
        AcceptCase{"*/*;escaping=dots, " + kDelimited, Format::kProtoDelimited, "underscores"},
        AcceptCase{"*/*;escaping=dots, text/plain;version=0.0.4", Format::kText, "underscores"},
        AcceptCase{"*/plain;escaping=dots, text/plain", Format::kText, "underscores"},
        // A concrete subtype before "*".
        AcceptCase{"text/*;escaping=dots, text/plain", Format::kText, "underscores"},
        // What a Prometheus server sends; OpenMetrics is never produced.
        AcceptCase{"application/openmetrics-text;version=1.0.0,application/openmetrics-text;"
                   "version=0.0.1;q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
                   Format::kText, "underscores"},
        AcceptCase{"application/openmetrics-text", Format::kText, "underscores"},
        AcceptCase{"*/*", Format::kText, "underscores"},
        AcceptCase{"*", Format::kText, "underscores"},
        // Ranges passed over.
        AcceptCase{"text/plain;version=0.0.5, " + kDelimited + ";q=0.1", Format::kProtoDelimited,
                   "underscores"},
        AcceptCase{"application/vnd.google.protobuf;proto=other.Message;encoding=delimited",
                   Format::kText, "underscores"},
        AcceptCase{std::string(kProto) + ";encoding=json", Format::kText, "underscores"},
        AcceptCase{kProto, Format::kText, "underscores"},
        AcceptCase{kDelimited + ";q=0", Format::kText, "underscores"},
        // Escaping: known schemes replace the default up to the deciding range.
        AcceptCase{"text/plain;escaping=dots", Format::kText, "dots"},
        AcceptCase{"text/plain;escaping=allow-utf-8", Format::kText, "allow-utf-8"},
        AcceptCase{"text/plain;escaping=bogus", Format::kText, "underscores"},
        AcceptCase{kDelimited + ";escaping=dots, text/plain;escaping=values;q=0.5",
                   Format::kProtoDelimited, "dots"},
        AcceptCase{"application/openmetrics-text;escaping=allow-utf-8, "
                   "text/html;escaping=values;q=0.5",
                   Format::kText, "values"},
        // Names and parameter names in any case; quoted values.
        AcceptCase{"APPLICATION/VND.GOOGLE.PROTOBUF; PROTO=io.prometheus.client.MetricFamily; "
                   "Encoding=delimited",
                   Format::kProtoDelimited, "underscores"},
        AcceptCase{"application/vnd.google.protobuf;proto=\"io.prometheus.client.MetricFamily\";"
                   "encoding=\"delimited\"",
                   Format::kProtoDelimited, "underscores"},
        // Garbage: skipped, never fatal.
        AcceptCase{kDelimited + ";q=2", Format::kText, "underscores"},
        AcceptCase{kDelimited + ";q=abc", Format::kText, "underscores"},
        AcceptCase{kDelimited + ";q=", Format::kText, "underscores"},
        AcceptCase{kDelimited + ";q=nan", Format::kText, "underscores"},
        AcceptCase{"\"unterminated, " + kDelimited, Format::kText, "underscores"},
        AcceptCase{";;;,,,=;=,/,a/b/c, " + kDelimited, Format::kProtoDelimited, "underscores"},
        AcceptCase{"text/plain;escaping=\"dots", Format::kText, "underscores"},
        AcceptCase{std::string("\x01\xff/\x80;q=0.5"), Format::kText, "underscores"},
        // Bounds: a list longer than any client's gets the default, and so
        // does a range with more parameters than any client sends; up to
        // them, everything counts.
        AcceptCase{Repeat("a/b, ", kMaxAcceptElements - 1) + kDelimited, Format::kProtoDelimited,
                   "underscores"},
        AcceptCase{kDelimited + ";escaping=dots" + Repeat(", a/b", kMaxAcceptElements),
                   Format::kText, "underscores"},
        AcceptCase{kDelimited + Repeat(";a=b", kMaxAcceptParams - 2), Format::kProtoDelimited,
                   "underscores"},
        AcceptCase{kDelimited + Repeat(";a=b", kMaxAcceptParams - 1), Format::kText, "underscores"},
        AcceptCase{Repeat("*,", 400000) + "*", Format::kText, "underscores"}));

TEST(PromContentTypeTest, HeaderValues) {
  // Each format has its own fixed parameters, and only the text form names a version and a
  // charset. The escaping closes the header in every case, even when it is the default.
  struct Case {
    Negotiated n;
    const char* header;
  } cases[] = {
      {{Format::kText, "underscores"},
       "text/plain; version=0.0.4; charset=utf-8; escaping=underscores"},
      {{Format::kText, "dots"}, "text/plain; version=0.0.4; charset=utf-8; escaping=dots"},
      {{Format::kProtoDelimited, "values"},
       "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
       "encoding=delimited; escaping=values"},
      {{Format::kProtoText, "underscores"},
       "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
       "encoding=text; escaping=underscores"},
      {{Format::kProtoCompactText, "allow-utf-8"},
       "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
       "encoding=compact-text; escaping=allow-utf-8"},
  };
  // The comparison is exact, so the order of the parameters and the space after each semicolon are
  // part of what is checked.
  for (const Case& c : cases) EXPECT_EQ(ContentTypeHeader(c.n), c.header);
}

// An owned string is needed here because one case contains a zero byte. It is built with an
// explicit length of 6, or it would end after its first byte.
struct EncodingCase {
  std::string accept_encoding;
  Encoding encoding;
};

void PrintTo(const EncodingCase& c, std::ostream* os) { *os << '"' << c.accept_encoding << '"'; }

class PromEncodingTest : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(PromEncodingTest, ChoosesCoding) {
  EXPECT_EQ(NegotiateEncoding(GetParam().accept_encoding), GetParam().encoding)
      << GetParam().accept_encoding;
}

// With equal quality gzip beats zstd in either order, unlike Accept, where the header order
// settles a tie. Otherwise the higher quality wins: zstd at 0.95 over gzip at 0.9, with deflate
// passed over as unsupported. A "*" never brings in a compression, and at 0.8 it even leaves gzip
// at 0.5 unused. Identity is the answer when nothing fits, even for "*;q=0". At the limit,
// kMaxAcceptElements - 1 fillers plus gzip still count, but one element more gives identity,
// although each element there is gzip.
INSTANTIATE_TEST_SUITE_P(
    Codings, PromEncodingTest,
    ::testing::Values(
        EncodingCase{"", Encoding::kIdentity}, EncodingCase{"gzip", Encoding::kGzip},
        EncodingCase{"gzip, zstd", Encoding::kGzip}, EncodingCase{"zstd, gzip", Encoding::kGzip},
        EncodingCase{"zstd", Encoding::kZstd},
        EncodingCase{"zstd;q=1, gzip;q=0.5", Encoding::kZstd},
        EncodingCase{"*", Encoding::kIdentity}, EncodingCase{"br", Encoding::kIdentity},
        EncodingCase{"gzip;q=0", Encoding::kIdentity}, EncodingCase{"*;q=0", Encoding::kIdentity},
        EncodingCase{"gzip;q=0.5, *;q=0.8", Encoding::kIdentity},
        EncodingCase{"identity;q=0, gzip;q=0.1", Encoding::kGzip},
        EncodingCase{"deflate, gzip;q=0.9, zstd;q=0.95", Encoding::kZstd},
        EncodingCase{"GZip", Encoding::kGzip}, EncodingCase{"gzip;level=9", Encoding::kGzip},
        EncodingCase{", , gzip ,,", Encoding::kGzip}, EncodingCase{"x-gzip", Encoding::kIdentity},
        // Malformed qualities drop their coding.
        EncodingCase{"gzip;q=abc", Encoding::kIdentity},
        EncodingCase{"gzip;q=", Encoding::kIdentity},
        EncodingCase{"gzip;q=1.5", Encoding::kIdentity},
        EncodingCase{"gzip;q=-1", Encoding::kIdentity},
        EncodingCase{"zstd;q=0x1, gzip;q=0.2", Encoding::kGzip},
        EncodingCase{"gzip;q=\"0.5", Encoding::kIdentity},
        EncodingCase{std::string("\xff\x00zstd", 6), Encoding::kIdentity},
        EncodingCase{Repeat("br, ", kMaxAcceptElements - 1) + "gzip", Encoding::kGzip},
        EncodingCase{Repeat("gzip, ", kMaxAcceptElements) + "gzip", Encoding::kIdentity}));

// These are the lower-case names used in HTTP headers. Requests may spell them in any case, as the
// "GZip" row shows, but the names given out are fixed.
TEST(PromEncodingNameTest, Names) {
  EXPECT_EQ(EncodingName(Encoding::kIdentity), "identity");
  EXPECT_EQ(EncodingName(Encoding::kGzip), "gzip");
  EXPECT_EQ(EncodingName(Encoding::kZstd), "zstd");
}

}  // namespace
}  // namespace platform::prom
