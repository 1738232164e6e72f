/*
 * Compresses a reply body in memory and appends the result to the caller's string. Compress picks
 * the coding; Gzip borrows a Deflater from the pool for the call, and Zstd makes its own context.
 * Both codings grow the output to the library's worst-case bound, compress in one step and cut it
 * back to the real length, or to the old length on failure. The input must not point into the
 * output string, because growing it may move the storage.
 */
#include "platform/prom/compress.h"

#include <climits>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <zlib.h>
#include <zstd.h>

#include "platform/sync/mutex.h"

namespace platform::prom {
namespace {

// One deflate stream with a gzip wrapper; its ~256 KiB of state is why it is
// pooled rather than made per reply.
class Deflater {
 public:
  Deflater() {
    // 15 window bits plus 16: a gzip header and trailer instead of zlib's.
    ok_ = deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) ==
          Z_OK;
  }
  ~Deflater() {
    if (ok_) deflateEnd(&zs_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  platform::Error Compress(std::string_view in, std::string& out) {
    if (!ok_) return platform::Error("gzip: cannot initialise the compressor");
    // zlib counts in unsigned int. Refusing inputs above half its range leaves room for the bound,
    // which is somewhat larger than the input.
    if (in.size() > UINT_MAX / 2) return platform::Error("gzip: body too large");
    // Readies the stream for new input without freeing its memory, which is what makes pooling
    // worthwhile. It also zeroes total_out, used below as the length of this stream alone.
    if (deflateReset(&zs_) != Z_OK) return platform::Error("gzip: cannot reset the compressor");
    std::size_t start = out.size();
    uLong bound = deflateBound(&zs_, static_cast<uLong>(in.size()));
    out.resize(start + bound);
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs_.avail_in = static_cast<uInt>(in.size());
    // Taken after the resize, which may have reallocated the string.
    zs_.next_out = reinterpret_cast<Bytef*>(out.data() + start);
    zs_.avail_out = static_cast<uInt>(bound);
    int rc = deflate(&zs_, Z_FINISH);
    // With Z_FINISH and room for the bound, one call should finish the stream. Anything else is an
    // error, and the partial bytes are dropped.
    if (rc != Z_STREAM_END) {
      out.resize(start);
      return platform::Error(fmt::format("gzip: deflate failed ({})", rc));
    }
    out.resize(start + zs_.total_out);
    return {};
  }

 private:
  z_stream zs_{};
  bool ok_ = false;
};

// Holds idle compressors only. One in use belongs to its borrower, so the lock is not held during
// compression.
class DeflaterPool {
 public:
  std::unique_ptr<Deflater> Take() {
    {
      sync::MutexLock lock(mu_);
      if (!idle_.empty()) {
        std::unique_ptr<Deflater> d = std::move(idle_.back());
        idle_.pop_back();
        return d;
      }
    }
    // Made outside the lock, so the allocation does not hold up other callers.
    return std::make_unique<Deflater>();
  }

  void Give(std::unique_ptr<Deflater> d) {
    sync::MutexLock lock(mu_);
    // Enough for the scrapes that usually overlap; more are freed.
    if (idle_.size() < 8) idle_.push_back(std::move(d));
  }

 private:
  sync::Mutex mu_;
  std::vector<std::unique_ptr<Deflater>> idle_ GUARDED_BY(mu_);
};

DeflaterPool& Pool() {
  static DeflaterPool pool;
  return pool;
}

platform::Error Gzip(std::string_view in, std::string& out) {
  std::unique_ptr<Deflater> d = Pool().Take();
  platform::Error err = d->Compress(in, out);
  // A compressor that failed is not returned to the pool; it is destroyed here, and a later call
  // makes a new one.
  if (!err) Pool().Give(std::move(d));
  return err;
}

platform::Error Zstd(std::string_view in, std::string& out) {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  if (!cctx) return platform::Error("zstd: cannot create the compressor");
  std::size_t start = out.size();
  std::size_t bound = ZSTD_compressBound(in.size());
  if (ZSTD_isError(bound)) return platform::Error("zstd: body too large");
  out.resize(start + bound);
  std::size_t n = ZSTD_compressCCtx(cctx.get(), out.data() + start, bound, in.data(), in.size(),
                                    /*compressionLevel=*/1);
  if (ZSTD_isError(n)) {
    out.resize(start);
    return platform::Error(fmt::format("zstd: {}", ZSTD_getErrorName(n)));
  }
  out.resize(start + n);
  return {};
}

}  // namespace

platform::Error Compress(Encoding encoding, std::string_view in, std::string& out) {
  switch (encoding) {
    case Encoding::kGzip:
      return Gzip(in, out);
    case Encoding::kZstd:
      return Zstd(in, out);
    case Encoding::kIdentity:
      break;
  }
  // Reached for identity, which needs no bound or rollback.
  out.append(in);
  return {};
}

}  // namespace platform::prom
