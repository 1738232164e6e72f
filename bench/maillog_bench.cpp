// Parsing speed of the mail-log parser over a corpus shaped like a busy relay:
// the real Postfix capture repeated with fresh queue IDs, recipients, domains
// and client addresses. Beside it, in the same run, the floor of finding the
// line ends alone. Prints lines per CPU second of this thread, without and
// with every `top` family, and the resident memory before and after, which
// must not grow with the number of lines; then the resident memory of the top
// families before and after a million distinct users, clients and domains.
//   maillog_bench FIXTURE_LOG [COPIES] [PASSES] [DISTINCT]
#include <sys/resource.h>
#include <time.h>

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
#include "maillog/top.h"

namespace {

// CPU time of this thread: on a shared machine, the figure per core.
double ThreadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

long MaxRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// The resident memory now, which unlike the peak can be read twice.
long RssKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Lines `first` to `first + count` of a stream in which every user, client
// and recipient domain is new: per key a submission, its activation, a
// delivery, a SASL failure and a reject.
void Distinct(mailgauge::maillog::Ingest& ingest, unsigned first, unsigned count) {
  char line[512];
  for (unsigned k = first; k < first + count; ++k) {
    unsigned a = k >> 16 & 255, b = k >> 8 & 255, c = k & 255;
    auto feed = [&](int n) { ingest.Line(std::string_view(line, static_cast<std::size_t>(n))); };
    feed(std::snprintf(line, sizeof line,
                       "Dec 16 03:12:46 mx postfix/smtpd[7]: %011X: client=x[192.0.2.1], "
                       "sasl_method=PLAIN, sasl_username=user%u@example.org",
                       k, k));
    feed(std::snprintf(line, sizeof line,
                       "Dec 16 03:12:46 mx postfix/qmgr[8]: %011X: from=<user%u@example.org>, "
                       "size=900, nrcpt=1 (queue active)",
                       k, k));
    feed(std::snprintf(line, sizeof line,
                       "Dec 16 03:12:46 mx postfix/smtp[9]: %011X: to=<rcpt@d%u.example>, "
                       "relay=mx.d%u.example[203.0.113.1]:25, delay=0.2, "
                       "delays=0.01/0/0.1/0.09, dsn=2.0.0, status=sent (250 2.0.0 ok)",
                       k, k, k));
    feed(std::snprintf(line, sizeof line,
                       "Dec 16 03:12:46 mx postfix/smtpd[7]: warning: unknown[10.%u.%u.%u]: SASL "
                       "LOGIN authentication failed: UGFzc3dvcmQ6",
                       a, b, c));
    feed(std::snprintf(line, sizeof line,
                       "Dec 16 03:12:46 mx postfix/smtpd[7]: NOQUEUE: reject: RCPT from "
                       "unknown[10.%u.%u.%u]: 554 5.7.1 <a@b>: Relay access denied; from=<a@b> "
                       "to=<c@d> proto=ESMTP helo=<x>",
                       a, b, c));
  }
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

struct Rate {
  double cpu;   // lines per CPU second of this thread
  double wall;  // lines per elapsed second
};

template <typename F>
Rate LinesPerSecond(const std::string& corpus, unsigned passes, std::size_t& lines, F&& each) {
  lines = 0;
  double start = ThreadSeconds();
  auto wall_start = std::chrono::steady_clock::now();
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
  double cpu = ThreadSeconds() - start;
  double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  return {static_cast<double>(lines) / cpu, static_cast<double>(lines) / wall};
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
  unsigned distinct = argc > 4 ? std::atoi(argv[4]) : 1'000'000;
  std::string corpus;
  for (unsigned k = 0; k < copies; ++k) corpus += Vary(log, k);

  std::size_t lines = 0;
  std::size_t sink = 0;
  Rate floor = LinesPerSecond(corpus, passes, lines, [&](std::string_view l) { sink += l.size(); });

  std::vector<std::string> names{"postfix"};
  Rate parse = LinesPerSecond(corpus, passes, lines, [&](std::string_view l) {
    mailgauge::maillog::SyslogLine s;
    if (!mailgauge::maillog::SplitSyslogLine(l, s)) return;
    std::string_view service = mailgauge::maillog::MatchProgram(s.program, names);
    if (!service.empty())
      sink += static_cast<std::size_t>(mailgauge::maillog::ParseMessage(service, s.text).kind);
  });

  mailgauge::maillog::Ingest ingest(names);
  ingest.Line(std::string_view(corpus).substr(0, corpus.find('\n')));
  long rss_before = MaxRssKiB();
  Rate counted = LinesPerSecond(corpus, passes, lines, [&](std::string_view l) { ingest.Line(l); });
  long rss_after = MaxRssKiB();

  mailgauge::exporter::MailLogTopConfig top;
  top.Enabled = true;  // every family, as the defaults have them
  mailgauge::maillog::Ingest with_top(names, top);
  Rate topped =
      LinesPerSecond(corpus, passes, lines, [&](std::string_view l) { with_top.Line(l); });

  std::printf("corpus: %u copies of %zu bytes, %zu lines per run (%u passes), %.1f MiB\n", copies,
              log.size(), lines, passes, corpus.size() / 1048576.0);
  std::printf("%-32s %14s %14s %8s\n", "lines per second", "per CPU s", "elapsed", "x floor");
  auto row = [&](const char* what, Rate r) {
    std::printf("%-32s %14.0f %14.0f %8.2f\n", what, r.cpu, r.wall, floor.cpu / r.cpu);
  };
  row("floor (find line ends)", floor);
  row("parse (syslog form + handler)", parse);
  row("ingest (parse + counters)", counted);
  row("top (ingest + every top family)", topped);
  std::printf("max RSS: %ld KiB before ingesting, %ld KiB after %zu lines (+%ld KiB)\n", rss_before,
              rss_after, lines, rss_after - rss_before);

  // Distinct keys: the summaries and the map of waiting IDs fill up at the
  // start, then stay as they are.
  corpus.clear();
  corpus.shrink_to_fit();
  long empty = RssKiB();
  mailgauge::maillog::Ingest fresh(names, top);
  const unsigned warm = 100'000;
  Distinct(fresh, 0, warm);
  long warmed = RssKiB();
  double start = ThreadSeconds();
  Distinct(fresh, warm, distinct);
  double spent = ThreadSeconds() - start;
  long done = RssKiB();
  std::printf("%-32s %14.0f\n", "distinct (every line a top event)", 5.0 * distinct / spent);
  std::printf(
      "RSS with every top family: %ld KiB before, %ld KiB after %u distinct users, clients and "
      "domains, %ld KiB after %u more (+%ld KiB)\n",
      empty, warmed, warm, done, distinct, done - warmed);

  // The figures above fill one interval of the window, as a run of seconds
  // does; these spread the keys over a whole window, which fills all twelve.
  long unfilled = RssKiB();
  mailgauge::maillog::TopTalkers spread(top);
  std::string key;
  for (unsigned k = 0; k < distinct; ++k) {
    auto now = top.Window * k / distinct;
    key = "user" + std::to_string(k);
    spread.Submission(key, now, key);
    spread.Activation(key, 1, now);
    spread.AuthFailure("10." + std::to_string(k >> 16 & 255) + "." + std::to_string(k >> 8 & 255) +
                           "." + std::to_string(k & 255),
                       now);
    spread.Reject("192.0.2.1", now);
    spread.Delivery("rcpt@d" + key, "sent", now);
  }
  std::printf("RSS of every top family over a whole window of %u distinct keys each: +%ld KiB\n",
              distinct, RssKiB() - unfilled);

  // A scrape of that window: the first merges the closed intervals, the ones
  // after share the merge until an interval closes.
  struct Count : platform::prom::MetricSink {
    std::size_t n = 0;
    void Send(platform::prom::Metric) override { ++n; }
  } scraped;
  long before_scrape = RssKiB();
  auto end = top.Window - std::chrono::seconds(1);
  double first = ThreadSeconds();
  spread.Collect(scraped, end);
  double second = ThreadSeconds();
  spread.Collect(scraped, end);
  double done_scrapes = ThreadSeconds();
  std::printf("scrape of that window: first %.1f ms, next %.1f ms; RSS +%ld KiB\n",
              (second - first) * 1e3, (done_scrapes - second) * 1e3, RssKiB() - before_scrape);
  return sink == 0 || scraped.n == 0 ? 1 : 0;
}
