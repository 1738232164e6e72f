// Parsing speed of the mail-log parser over a corpus shaped like a busy relay:
// the real Postfix capture repeated with fresh queue IDs, recipients, domains
// and client addresses. Beside it, in the same run, the floor of finding the
// line ends alone. Prints lines per second on this thread, and the resident
// memory before and after, which must not grow with the number of lines.
//   maillog_bench FIXTURE_LOG [COPIES] [PASSES]
#include <sys/resource.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "maillog/ingest.h"
#include "maillog/parser.h"

namespace {

using Clock = std::chrono::steady_clock;

long MaxRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

bool IsQueueId(const std::string& s, std::size_t at) {
  std::size_t n = 0;
  while (at + n < s.size() && std::isxdigit(static_cast<unsigned char>(s[at + n])) &&
         !std::islower(static_cast<unsigned char>(s[at + n])))
    ++n;
  return n == 11 && (at == 0 || s[at - 1] == ' ') &&
         (at + n == s.size() || s[at + n] == ':' || s[at + n] == '\n' || s[at + n] == ')');
}

void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// Copy `k` of the capture: every queue ID, address and domain made unique to it.
std::string Vary(const std::string& log, unsigned k) {
  std::string out = log;
  for (std::size_t at = 0; at < out.size(); ++at) {
    if (!IsQueueId(out, at)) continue;
    char id[16];
    unsigned long seed = std::strtoul(out.substr(at, 6).c_str(), nullptr, 16);
    std::snprintf(id, sizeof id, "%05X%06X", k & 0xFFFFF, static_cast<unsigned>(seed & 0xFFFFFF));
    out.replace(at, 11, id, 11);
  }
  char domain[32], ip[32];
  std::snprintf(domain, sizeof domain, "d%u.example", k % 9973);
  std::snprintf(ip, sizeof ip, "10.%u.%u.%u", (k >> 16) & 255, (k >> 8) & 255, k & 255);
  ReplaceAll(out, "fixture.invalid", domain);
  ReplaceAll(out, "127.0.0.1", ip);
  ReplaceAll(out, "nobody@", "u" + std::to_string(k % 100003) + "@");
  return out;
}

template <typename F>
double LinesPerSecond(const std::string& corpus, unsigned passes, std::size_t& lines, F&& each) {
  lines = 0;
  auto start = Clock::now();
  for (unsigned p = 0; p < passes; ++p) {
    const char* at = corpus.data();
    const char* end = at + corpus.size();
    while (at < end) {
      const char* nl = static_cast<const char*>(std::memchr(at, '\n', end - at));
      if (nl == nullptr) nl = end;
      each(std::string_view(at, nl - at));
      ++lines;
      at = nl + 1;
    }
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return lines / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: maillog_bench FIXTURE_LOG [COPIES] [PASSES]\n");
    return 2;
  }
  std::ifstream in(argv[1]);
  std::stringstream buf;
  buf << in.rdbuf();
  std::string log = buf.str();
  if (log.empty()) {
    std::fprintf(stderr, "maillog_bench: nothing in %s\n", argv[1]);
    return 1;
  }
  unsigned copies = argc > 2 ? std::atoi(argv[2]) : 2000;
  unsigned passes = argc > 3 ? std::atoi(argv[3]) : 5;
  std::string corpus;
  for (unsigned k = 0; k < copies; ++k) corpus += Vary(log, k);

  std::size_t lines = 0;
  std::size_t sink = 0;
  double floor =
      LinesPerSecond(corpus, passes, lines, [&](std::string_view l) { sink += l.size(); });

  std::vector<std::string> names{"postfix"};
  double parse = LinesPerSecond(corpus, passes, lines, [&](std::string_view l) {
    mailgauge::maillog::SyslogLine s;
    if (!mailgauge::maillog::SplitSyslogLine(l, s)) return;
    std::string_view service = mailgauge::maillog::MatchProgram(s.program, names);
    if (!service.empty())
      sink += static_cast<std::size_t>(mailgauge::maillog::ParseMessage(service, s.text).kind);
  });

  mailgauge::maillog::Ingest ingest(names);
  ingest.Line(std::string_view(corpus).substr(0, corpus.find('\n')));
  long rss_before = MaxRssKiB();
  double counted =
      LinesPerSecond(corpus, passes, lines, [&](std::string_view l) { ingest.Line(l); });
  long rss_after = MaxRssKiB();

  std::printf("corpus: %u copies of %zu bytes, %zu lines per run (%u passes), %.1f MiB\n", copies,
              log.size(), lines, passes, corpus.size() / 1048576.0);
  std::printf("floor (find line ends): %.0f lines/s\n", floor);
  std::printf("parse (syslog form + handler): %.0f lines/s (%.2fx the floor's time)\n", parse,
              floor / parse);
  std::printf("ingest (parse + counters): %.0f lines/s (%.2fx the floor's time)\n", counted,
              floor / counted);
  std::printf("max RSS: %ld KiB before ingesting, %ld KiB after %zu lines (+%ld KiB)\n", rss_before,
              rss_after, lines, rss_after - rss_before);
  return sink == 0 ? 1 : 0;
}
