// Every bound the HTTP server puts on what one client can make it hold or
// wait for, in one place. Each line says why the value is what it is.
#pragma once

#include <chrono>
#include <cstddef>

namespace platform::http::limits {

// Request line plus header fields; the platform default that clients know.
inline constexpr std::size_t kMaxHeaderBytes = 1 << 20;
// Request bodies are counted and dropped; no route reads one, so 1 MiB is
// generous and a larger body gets 413.
inline constexpr std::size_t kMaxBodyBytes = 1 << 20;
// Header fields of one request: real clients send a few dozen; each parsed
// field costs a few dozen bytes beyond its text, so 1 MiB of "a:b" lines
// would cost twenty times its size without a cap. More gets 431.
inline constexpr std::size_t kMaxHeaderFields = 256;
// One request header field value: far above any real one (cookies stay
// under 4 KiB), and keeps one field from taking the whole header budget.
inline constexpr std::size_t kMaxFieldValueBytes = 64 * 1024;
// A chunk-size line with its extensions, or the trailer section, is held whole
// until its end arrives; real clients send a few bytes of either.
inline constexpr std::size_t kMaxChunkMetaBytes = 64 * 1024;
// Chunk lines plus trailers over the whole body: without it a client could
// send endless one-byte chunks with long extensions below the body limit.
inline constexpr std::size_t kMaxChunkOverheadBytes = 1 << 20;
// The read buffer: one full header block plus one read.
inline constexpr std::size_t kReadChunk = 16 * 1024;
inline constexpr std::size_t kMaxReadBuffer = kMaxHeaderBytes + kReadChunk;
// A read buffer grown past this is given back between requests, so one large
// header does not pin memory for the life of a keep-alive connection.
inline constexpr std::size_t kKeepReadBuffer = 64 * 1024;

// A complete request header from a new connection, or from the first byte of
// a later request: slow enough for any real client, short enough that a
// dripping client (slowloris) cannot hold a connection for long.
inline constexpr auto kHeaderTimeout = std::chrono::seconds(10);
// A keep-alive connection waiting for its next request: longer than the
// scrape intervals Prometheus uses (up to a minute or two), so scrapers keep
// their connection.
inline constexpr auto kIdleTimeout = std::chrono::seconds(120);
// A request body (at most kMaxBodyBytes, which no route reads) after its
// header: room for a slow uplink, no room for a client that drips it.
inline constexpr auto kBodyTimeout = std::chrono::seconds(30);
// Writing one whole reply: far longer than any scrape timeout, so a client
// that reads a few bytes now and then cannot hold a connection for long.
inline constexpr auto kWriteTimeout = std::chrono::seconds(30);
// A reply whose client has taken no bytes for this long is stuck (a reader
// takes some every few milliseconds): its connection may be closed to make
// room for others.
inline constexpr auto kStuckReply = std::chrono::seconds(1);

// Bytes all connections together may hold in read buffers, parsed headers
// and unsent replies: far above what scrapers need (a reply is a few KiB to
// a few MiB), well below the unit's memory ceiling. A connection that would
// pass it gets 431 (while reading a header) or 503 and is closed.
inline constexpr std::size_t kMemoryBudget = 64u << 20;
// What a connection holds without drawing on the budget: its first read
// buffer and a small request and reply, so a plain scrape always gets in.
inline constexpr std::size_t kConnectionAllowance = 32 * 1024;
// What a TLS connection holds beyond a plain one: OpenSSL's record buffers
// and session state, some 40 KiB for the life of the connection.
inline constexpr std::size_t kTlsConnectionBytes = 48 * 1024;
// How long a reply that does not fit waits for stuck replies to be given up:
// longer than kStuckReply, so one that turns stuck meanwhile gives way.
inline constexpr auto kBudgetWait = std::chrono::milliseconds(1500);
// Replies waiting for budget at once: each holds its body meanwhile, so
// beyond these a reply that does not fit is refused at once.
inline constexpr std::size_t kMaxBudgetWaiters = 4;
// Allocations from this size on (grown read buffers, large headers and
// replies) get pages of their own that go back to the system when freed;
// glibc would otherwise raise the threshold after the first large free and
// keep freed megabytes in the heaps of the connection threads.
inline constexpr std::size_t kMmapThreshold = 128 * 1024;
// A reply the client has not taken yet, beyond which a pipelined request
// behind it is not read: below the socket buffer, above a small reply.
inline constexpr int kUnsentLowWater = 16 * 1024;
// The bookkeeping cost of one parsed header field beyond its text.
inline constexpr std::size_t kFieldOverheadBytes = 96;

// Threads of connections whose request has outgrown one read (kReadChunk),
// which no scrape's does, that read and parse at once; the others wait for a
// turn without using the CPU.
inline constexpr std::size_t kOversizedReaders = 2;

// Exposition renders (gather, encoding, compression) running at once; the
// scrapes beyond wait for one, and scrapes of the same format share one.
// Each holds a few times its reply, so two keep the peak small and let a
// second format proceed while a slow one renders.
inline constexpr std::size_t kMaxRenders = 2;

// Media ranges of an "Accept" (codings of an "Accept-Encoding") that content
// negotiation considers: real clients list a handful. A longer list gets the
// default form, so negotiation costs no more than a few KiB.
inline constexpr std::size_t kMaxAcceptElements = 64;
// Parameters of one media range: real ones carry up to four.
inline constexpr std::size_t kMaxAcceptParams = 16;

// After an error reply the server stops writing and reads what the client
// still sends for a short while, so that closing does not reset the
// connection before the client has read the reply.
inline constexpr auto kLingerTime = std::chrono::milliseconds(500);
inline constexpr std::size_t kLingerBytes = 64u << 20;

// Descriptors kept free below RLIMIT_NOFILE for everything but connections:
// the listener, standard streams, the log file, spool listings of concurrent
// scrapes, and connections evicted but not yet closed.
inline constexpr std::size_t kFdHeadroom = 128;
// Of the headroom: connections evicted whose threads have not closed them
// yet. Threads end within milliseconds; past this, no more are evicted until
// some have.
inline constexpr std::size_t kEvictedSlack = 64;
// Of the headroom: connections above the cap for those whose first bytes hold
// a whole request header, so a scrape is served while every slot is busy.
inline constexpr std::size_t kReserveSlots = 8;
// Of the headroom: accepted connections waiting for room without a thread.
// Past this, the oldest that has not sent a whole header is closed, so a
// flood in the listen queue cannot keep a fresh scrape behind it.
inline constexpr std::size_t kMaxWaiting = 32;
static_assert(kEvictedSlack + kReserveSlots + kMaxWaiting + 16 <= kFdHeadroom,
              "the listener, log, and spool listings need some descriptors too");
// How many bytes of a waiting connection are looked at for the end of its
// header, or for a whole TLS ClientHello: a scrape's header is a few hundred
// bytes, a ClientHello under 2 KiB.
inline constexpr std::size_t kFreshHeaderBytes = 4096;
// Connections accepted at one wake: enough to empty the listen queue of a
// flood within a few wakes, few enough that a stop is noticed at once.
inline constexpr std::size_t kAcceptBurst = 256;
// How often waiting connections are looked at again while they wait: room
// made by a finished request or a header's end arriving wakes no one.
inline constexpr auto kWaitingRecheck = std::chrono::milliseconds(50);
// Never more connections than this, whatever the descriptor limit: each holds
// a thread.
inline constexpr std::size_t kMaxConnections = 4096;
// A connection thread runs one handler at a time; a metrics scrape needs a few
// tens of KiB. Small stacks keep thousands of threads cheap in address space.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::size_t kThreadStackBytes = 8u << 20;  // sanitizers need far more stack
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr std::size_t kThreadStackBytes = 8u << 20;
#else
inline constexpr std::size_t kThreadStackBytes = 256u << 10;
#endif
#else
inline constexpr std::size_t kThreadStackBytes = 256u << 10;
#endif

}  // namespace platform::http::limits
