/*
 * Encodes raw pixels as PNG and turns PNG or JPEG bytes into a PNG scaled to fit a square box.
 * Encoding filters the rows, deflates them into one zlib stream, on the calling thread or in
 * parallel strips, and wraps that stream in PNG chunks. Re-encoding decodes by content, resizes in
 * two passes unless the image already has the box's size, and encodes with the decoder's channel
 * count. Codec failures come back as strings, those of libjpeg by way of a long jump. The one
 * state kept between calls is a compressor per thread.
 */
#include "src/api/image_encoding.h"

#include <libdeflate.h>
#include <png.h>
// jpeglib.h needs the standard I/O declarations first.
#include <csetjmp>
#include <cstdio>
#include <jpeglib.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <memory>
#include <numbers>
#include <thread>

namespace tessivar::api {
namespace {

// Level 1 is the fastest real compression of libdeflate and zlib alike: speed before size.
constexpr int kFastLevel = 1;
// Compared with width * height * channels before the pixel buffer is allocated, so a small file
// cannot claim a huge image. For RGBA this allows 134,217,728 pixels, about 11,585 x 11,585.
constexpr std::size_t kMaxDecodeBytes = 536'870'912;  // 512 MiB
// A longer segment is split over several IDAT chunks; decoders join their data again, so the cuts
// may fall anywhere in the zlib stream.
constexpr std::size_t kMaxIdatChunk = 8u << 20;

// Sub filters a row once; Adaptive tries all five PNG filters on each row and keeps the cheapest,
// trading time for size.
enum class RowFilter { Sub, Adaptive };

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

libdeflate_compressor* fast_compressor() {
  // One per thread: allocating it costs more than compressing a small image.
  thread_local std::unique_ptr<libdeflate_compressor, CompressorDeleter> c(libdeflate_alloc_compressor(kFastLevel));
  // The thread keeps ownership: callers must not free the pointer or hand it to another thread. It
  // is null when the allocation failed.
  return c.get();
}

// PNG stores its integers with the most significant byte first: 13 becomes 00 00 00 0D.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// Appends length, type, data and CRC. The array type makes the compiler insist on a four-letter
// literal, whose closing NUL is not written. The length field has 32 bits, so len must fit;
// encode() stays at 8 MiB or less.
void put_chunk(std::vector<std::uint8_t>& out, const char (&type)[5], const std::uint8_t* data, std::size_t len) {
  put_u32(out, static_cast<std::uint32_t>(len));
  // An offset rather than a pointer, because the inserts below may move the vector's storage. The
  // CRC covers type and data but not the length, hence len + 4 bytes from here.
  const std::size_t type_at = out.size();
  out.insert(out.end(), type, type + 4);
  if (len > 0) out.insert(out.end(), data, data + len);
  put_u32(out, libdeflate_crc32(0, out.data() + type_at, len + 4));
}

// Predicts a byte from its left (a), upper (b) and upper-left (c) neighbours by taking the one
// nearest to a + b - c. With a = 100, b = 110, c = 90 the estimate is 120 and the distances are
// 20, 10 and 30, so b wins. Ties must go to a, then b, then c: a decoder repeats this choice, and
// another order would give it different pixels.
std::uint8_t paeth(int a, int b, int c) {
  int p = a + b - c;
  int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(a);
  if (pb <= pc) return static_cast<std::uint8_t>(b);
  return static_cast<std::uint8_t>(c);
}

// Writes filter type `type` of `row` (prev: the row above, or null) into dst[0..len+1).
// bpp: bytes per pixel (1 to 4).
void filter_row(int type, const std::uint8_t* row, const std::uint8_t* prev, std::size_t len, std::size_t bpp,
                std::uint8_t* dst) {
  dst[0] = static_cast<std::uint8_t>(type);
  std::uint8_t* d = dst + 1;
  switch (type) {
    case 0: std::memcpy(d, row, len); break;
    case 1:
      // The first pixel has no left neighbour, which counts as zero, so its bytes are copied
      // unchanged.
      std::memcpy(d, row, std::min(bpp, len));
      // Differences wrap modulo 256, and a decoder undoes them by adding modulo 256: 10 - 250 =
      // -240 is stored as 16, and 16 + 250 = 266 gives 10 again.
      for (std::size_t i = bpp; i < len; ++i) d[i] = static_cast<std::uint8_t>(row[i] - row[i - bpp]);
      break;
    case 2:
      for (std::size_t i = 0; i < len; ++i) d[i] = static_cast<std::uint8_t>(row[i] - (prev ? prev[i] : 0));
      break;
    case 3:
      for (std::size_t i = 0; i < len; ++i) {
        int left = i >= bpp ? row[i - bpp] : 0;
        int up = prev ? prev[i] : 0;
        // The sum is taken in int, so 255 + 255 does not wrap before it is halved. The half is
        // rounded down: left 5 and up 8 predict 6.
        d[i] = static_cast<std::uint8_t>(row[i] - ((left + up) >> 1));
      }
      break;
    default:
      for (std::size_t i = 0; i < len; ++i) {
        int left = i >= bpp ? row[i - bpp] : 0;
        int up = prev ? prev[i] : 0;
        int up_left = (prev && i >= bpp) ? prev[i - bpp] : 0;
        d[i] = static_cast<std::uint8_t>(row[i] - paeth(left, up, up_left));
      }
  }
}

// Reads each filtered byte as a signed difference, so 255 counts as 1 and 128 as 128. Small
// changes in either direction are therefore cheap, as they tend to compress well.
std::uint64_t cost(const std::uint8_t* filtered, std::size_t len) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < len; ++i) sum += static_cast<std::uint64_t>(std::abs(static_cast<std::int8_t>(filtered[i])));
  return sum;
}


// Filters rows [y0, y1) into dst, each row prefixed with its filter type byte.
void filter_rows(const std::uint8_t* pixels, std::size_t row_len, std::size_t bpp, std::size_t y0, std::size_t y1,
                 RowFilter mode, std::uint8_t* dst) {
  // One scratch row serves the whole call; Sub mode writes straight to dst and leaves it empty.
  std::vector<std::uint8_t> trial(mode == RowFilter::Adaptive ? row_len + 1 : 0);
  for (std::size_t y = y0; y < y1; ++y, dst += row_len + 1) {
    const std::uint8_t* row = pixels + y * row_len;
    // The row above comes from the unfiltered source image, even when it belongs to another strip
    // or block. That makes the result independent of how the rows are divided and lets the strips
    // be filtered at the same time.
    const std::uint8_t* prev = y > 0 ? row - row_len : nullptr;
    if (mode == RowFilter::Sub) {
      filter_row(1, row, prev, row_len, bpp, dst);
      continue;
    }
    // Minimum sum of absolute differences, the usual heuristic.
    std::uint64_t best = UINT64_MAX;
    for (int type = 0; type <= 4; ++type) {
      filter_row(type, row, prev, row_len, bpp, trial.data());
      std::uint64_t c = cost(trial.data() + 1, row_len);
      // The strict comparison lets the lowest filter type win a tie. The first trial is always
      // taken, since its cost is below UINT64_MAX.
      if (c < best) {
        best = c;
        std::memcpy(dst, trial.data(), row_len + 1);
      }
    }
  }
}

// A piece of the zlib stream. Buffers are sized for the worst case but only the written part is
// ever touched (no zero-filling: untouched pages of a large buffer are never even mapped).
struct Segment {
  // Left uninitialised on allocation: only the first size bytes may be read.
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t size = 0;

  explicit Segment(std::size_t capacity = 0) : bytes(std::make_unique_for_overwrite<std::uint8_t[]>(capacity)) {}
  const std::uint8_t* data() const { return bytes.get(); }
};

// Small images: one zlib stream from libdeflate's fastest level.
std::expected<std::vector<Segment>, std::string> compress_whole(const std::uint8_t* pixels, std::size_t row_len,
                                                                std::size_t bpp, std::size_t height, RowFilter mode) {
  // Each row takes one extra byte for its filter type.
  const std::size_t filtered_len = (row_len + 1) * height;
  auto filtered = std::make_unique_for_overwrite<std::uint8_t[]>(filtered_len);
  filter_rows(pixels, row_len, bpp, 0, height, mode, filtered.get());
  libdeflate_compressor* compressor = fast_compressor();
  if (compressor == nullptr) return std::unexpected(std::string("cannot allocate the deflate compressor"));
  // The bound is libdeflate's worst case for this length, so the output fits; a result of 0 is
  // still reported as a failure.
  const std::size_t bound = libdeflate_zlib_compress_bound(compressor, filtered_len);
  Segment z(bound);
  z.size = libdeflate_zlib_compress(compressor, filtered.get(), filtered_len, z.bytes.get(), bound);
  if (z.size == 0) return std::unexpected(std::string("deflate compression failed"));
  std::vector<Segment> out;
  out.push_back(std::move(z));
  return out;
}

// Large images: horizontal strips filtered and deflated (zlib, level 1) on threads of their own,
// a few rows at a time. Every strip but the last ends with a sync flush, so the raw streams join
// into one deflate stream; the zlib header goes before the first and the Adler-32 of the whole
// after the last.
std::expected<std::vector<Segment>, std::string> compress_strips(const std::uint8_t* pixels, std::size_t row_len,
                                                                 std::size_t bpp, std::size_t height, RowFilter mode,
                                                                 std::size_t strips) {
  constexpr std::size_t kBlockRows = 16;
  struct Strip {
    Segment out;
    // 1 is the Adler-32 of no data, the value every running checksum must start from.
    uLong adler = 1;
    std::size_t len = 0;
    bool ok = false;
  };
  // Sized before the threads start and never resized while they run. Each worker writes only its
  // own element, so no lock is needed.
  std::vector<Strip> parts(strips);
  auto work = [&](std::size_t k) {
    // Multiplying before dividing spreads the remainder and leaves no gap or overlap: 10 rows in 3
    // strips give 0-3, 3-6 and 6-10, each end exclusive.
    const std::size_t y0 = height * k / strips, y1 = height * (k + 1) / strips;
    const bool last = k + 1 == strips;
    Strip& part = parts[k];
    part.len = (row_len + 1) * (y1 - y0);
    z_stream zs{};
    // Negative window bits ask for raw deflate with a 32 KiB window and no header or checksum,
    // which would otherwise stand in the middle of the joined stream. On failure ok stays false,
    // and the caller reports it after the join.
    if (deflateInit2(&zs, kFastLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return;
    const std::size_t head = k == 0 ? 2 : 0;
    // deflateBound does not count the flush that ends a strip, so some bytes are added for it. The
    // first strip also reserves 2 bytes for the zlib header and the last one 4 for the checksum.
    const std::size_t capacity = head + deflateBound(&zs, part.len) + 16 + (last ? 4 : 0);
    part.out = Segment(capacity);
    zs.next_out = part.out.bytes.get() + head;
    zs.avail_out = static_cast<uInt>(capacity - head);
    auto block = std::make_unique_for_overwrite<std::uint8_t[]>(kBlockRows * (row_len + 1));
    int rc = Z_OK;
    for (std::size_t y = y0; y < y1 && rc == Z_OK; y += kBlockRows) {
      const std::size_t yb = std::min(y + kBlockRows, y1);
      const std::size_t n = (yb - y) * (row_len + 1);
      filter_rows(pixels, row_len, bpp, y, yb, mode, block.get());
      // The zlib checksum covers the filtered bytes, filter types included, not the original
      // pixels.
      part.adler = adler32_z(part.adler, block.get(), n);
      zs.next_in = block.get();
      zs.avail_in = static_cast<uInt>(n);
      // Only the strip's final block flushes. A sync flush ends on a byte boundary without marking
      // the end of the stream, so the next strip's bytes can follow directly; Z_FINISH in the last
      // strip writes the end mark.
      const int flush = yb < y1 ? Z_NO_FLUSH : (last ? Z_FINISH : Z_SYNC_FLUSH);
      rc = deflate(&zs, flush);
      // The next round overwrites the block, so deflate must have taken all of it by now.
      if (zs.avail_in != 0) rc = Z_BUF_ERROR;  // the buffer holds the worst case: never short
    }
    // A sync flush is known to be complete only if output space is left over; a full buffer could
    // mean that bytes are still pending inside zlib.
    part.ok = last ? rc == Z_STREAM_END : (rc == Z_OK && zs.avail_out > 0);
    part.out.size = head + zs.total_out;
    deflateEnd(&zs);
  };
  std::vector<std::thread> threads;
  // The calling thread does strip 0 itself, so n strips start n - 1 threads. All are joined before
  // any result is looked at, as the workers refer to this function's locals.
  for (std::size_t k = 1; k < strips; ++k) threads.emplace_back(work, k);
  work(0);
  for (auto& t : threads) t.join();

  uLong adler = 1;
  for (auto& part : parts) {
    if (!part.ok) return std::unexpected(std::string("deflate compression failed"));
    // Combining needs the strips in image order and the length of each one's filtered data, so the
    // checksum of the whole comes out without reading the bytes again.
    adler = adler32_combine(adler, part.adler, static_cast<z_off_t>(part.len));
  }
  parts.front().out.bytes[0] = 0x78;  // deflate, 32 KiB window
  parts.front().out.bytes[1] = 0x01;  // fastest level; 0x7801 is a multiple of 31
  Segment& tail = parts.back().out;
  // The checksum goes in most significant byte first, into the 4 bytes the last strip kept free.
  for (int shift = 24; shift >= 0; shift -= 8) tail.bytes[tail.size++] = static_cast<std::uint8_t>(adler >> shift);
  std::vector<Segment> segments;
  for (auto& part : parts) segments.push_back(std::move(part.out));
  return segments;
}

std::expected<std::vector<Segment>, std::string> compress_image(const std::uint8_t* pixels, std::size_t row_len,
                                                                std::size_t bpp, std::size_t height, RowFilter mode) {
  // One strip per 2 MiB of image, at most one per core (and 8): below that, threads cost more
  // than they save.
  const std::size_t bytes = row_len * height;
  // hardware_concurrency() may return 0 when the count is unknown; that is taken as one core.
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  // A 1920 x 1080 RGBA image has 8,294,400 bytes, which gives 3 strips if there are that many
  // cores. Below 4 MiB the quotient is at most 1, so no threads are started. The height is a limit
  // too because a strip without rows would never run deflate and would count as failed.
  const std::size_t strips = std::min({bytes / (2u << 20), cores, std::size_t{8}, height});
  if (strips <= 1) return compress_whole(pixels, row_len, bpp, height, mode);
  return compress_strips(pixels, row_len, bpp, height, mode, strips);
}

// channels: 1 grey, 2 grey and alpha, 3 RGB, 4 RGBA; 8 bits each.
std::expected<std::vector<std::uint8_t>, std::string> encode(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                                             std::uint32_t height, RowFilter mode,
                                                             std::uint32_t channels = 4) {
  if (width == 0 || height == 0) {
    return std::unexpected(fmt::format("invalid image dimensions {}x{}: width and height must be non-zero", width, height));
  }
  // PNG limits each dimension to 2^31 - 1, although its fields have 32 bits.
  if (width > 0x7fffffffu || height > 0x7fffffffu) {
    return std::unexpected(fmt::format("invalid image dimensions {}x{}: too large for PNG", width, height));
  }
  const std::size_t row_len = std::size_t{width} * channels;
  const std::size_t expected = row_len * height;
  // The size must match exactly, as the filters read row_len * height bytes without further
  // checks. Rows are packed with no padding between them.
  if (pixels.size() != expected) {
    return std::unexpected(fmt::format("pixel buffer holds {} bytes, expected {} for {}x{} with {} channels",
                                       pixels.size(), expected, width, height, channels));
  }

  // The zlib stream as one or more byte segments, each written as its own IDAT chunk(s).
  auto segments = compress_image(pixels.data(), row_len, channels, height, mode);
  if (!segments) return std::unexpected(segments.error());
  std::size_t zlen = 0;
  for (const auto& s : *segments) zlen += s.size;

  std::vector<std::uint8_t> out;
  // Room for the chunks to avoid regrowth: a chunk adds 12 bytes to its data, and signature, IHDR
  // and IEND take 8 + 25 + 12 = 45 of the 64.
  out.reserve(zlen + 64 + (zlen / kMaxIdatChunk + 1) * 12);
  static constexpr std::array<std::uint8_t, 8> kSignature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  out.insert(out.end(), kSignature.begin(), kSignature.end());
  std::array<std::uint8_t, 13> ihdr{};
  auto be = [&](std::size_t at, std::uint32_t v) {
    ihdr[at] = static_cast<std::uint8_t>(v >> 24);
    ihdr[at + 1] = static_cast<std::uint8_t>(v >> 16);
    ihdr[at + 2] = static_cast<std::uint8_t>(v >> 8);
    ihdr[at + 3] = static_cast<std::uint8_t>(v);
  };
  be(0, width);
  be(4, height);
  ihdr[8] = 8;   // bit depth
  // Entry 0 is only a filler so that the channel count can be the index; channels must be 1 to 4.
  static constexpr std::uint8_t kColourType[] = {0, 0, 4, 2, 6};  // by channel count
  ihdr[9] = kColourType[channels];
  ihdr[10] = 0;  // deflate
  ihdr[11] = 0;  // adaptive filtering method
  ihdr[12] = 0;  // not interlaced
  put_chunk(out, "IHDR", ihdr.data(), ihdr.size());
  for (const auto& segment : *segments) {
    for (std::size_t at = 0; at < segment.size; at += kMaxIdatChunk) {
      put_chunk(out, "IDAT", segment.data() + at, std::min(kMaxIdatChunk, segment.size - at));
    }
  }
  put_chunk(out, "IEND", nullptr, 0);
  return out;
}

// The sinc function windowed by a wider sinc, zero from 3 outwards on both sides. At 0 the formula
// would divide zero by zero, so its limit 1 is returned. Between 1 and 2 the weights are negative,
// for example about -0.135 at 1.5, which sharpens edges.
double lanczos3(double x) {
  if (x == 0.0) return 1.0;
  if (x <= -3.0 || x >= 3.0) return 0.0;
  const double px = std::numbers::pi * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// Weights of one output position along one axis.
struct Taps {
  std::size_t first = 0;
  std::vector<float> weights;
};

// Works out once per axis which inputs each output mixes, so all rows or columns share the result.
// Shrinking 100 to 50 gives ratio 2 and support 6: output 10 has its centre at 21 and uses inputs
// 15 to 26. Both lengths must be at least 1.
std::vector<Taps> make_taps(std::uint32_t in, std::uint32_t out) {
  std::vector<Taps> taps(out);
  const double ratio = static_cast<double>(in) / out;
  const double scale = std::max(ratio, 1.0);  // widen the kernel when shrinking
  const double support = 3.0 * scale;
  for (std::uint32_t o = 0; o < out; ++o) {
    const double centre = (o + 0.5) * ratio;
    auto left = static_cast<std::int64_t>(std::floor(centre - support));
    auto right = static_cast<std::int64_t>(std::ceil(centre + support));
    left = std::clamp<std::int64_t>(left, 0, in - 1);
    // Keeps at least one input and never reads past the end; left is at most in - 1, so the lower
    // limit cannot exceed the upper.
    right = std::clamp<std::int64_t>(right, left + 1, in);
    Taps& t = taps[o];
    t.first = static_cast<std::size_t>(left);
    double sum = 0;
    std::vector<double> w;
    for (std::int64_t i = left; i < right; ++i) {
      // The 0.5 measures from the middle of input i, as centre is measured too. Dividing by scale
      // fits the widened range back into the kernel's -3 to 3.
      double v = lanczos3((static_cast<double>(i) - centre + 0.5) / scale);
      w.push_back(v);
      sum += v;
    }
    // Weights are normalised to sum to 1, since sampling and the cut at the borders change their
    // total. Without this, an even area would change in brightness, most of all near the edges.
    for (double v : w) t.weights.push_back(static_cast<float>(sum != 0 ? v / sum : 0));
  }
  return taps;
}

std::vector<std::uint8_t> resize_lanczos3(const DecodedImage& src, std::uint32_t w, std::uint32_t h) {
  // Horizontal pass into floats, then vertical pass into bytes.
  const std::size_t ch = src.channels;
  auto htaps = make_taps(src.width, w);
  auto vtaps = make_taps(src.height, h);
  // Has the new width but still the old height. Floats keep fractions and values outside 0 to 255,
  // so rounding happens once, at the end.
  std::vector<float> tmp(std::size_t{w} * src.height * ch);
  for (std::size_t y = 0; y < src.height; ++y) {
    const std::uint8_t* row = src.rgba.data() + y * src.width * ch;
    for (std::size_t x = 0; x < w; ++x) {
      const Taps& t = htaps[x];
      float acc[4] = {0, 0, 0, 0};
      for (std::size_t k = 0; k < t.weights.size(); ++k) {
        const std::uint8_t* p = row + (t.first + k) * ch;
        for (std::size_t c = 0; c < ch; ++c) acc[c] += t.weights[k] * p[c];
      }
      std::copy(acc, acc + ch, tmp.begin() + static_cast<std::ptrdiff_t>((y * w + x) * ch));
    }
  }
  std::vector<std::uint8_t> out(std::size_t{w} * h * ch);
  for (std::size_t y = 0; y < h; ++y) {
    const Taps& t = vtaps[y];
    for (std::size_t x = 0; x < w; ++x) {
      float acc[4] = {0, 0, 0, 0};
      for (std::size_t k = 0; k < t.weights.size(); ++k) {
        const float* p = tmp.data() + ((t.first + k) * w + x) * ch;
        for (std::size_t c = 0; c < ch; ++c) acc[c] += t.weights[k] * p[c];
      }
      for (std::size_t c = 0; c < ch; ++c) {
        // Negative weights can push a sum below 0 or above 255 next to a sharp edge; unclamped,
        // the cast would wrap it to a wildly wrong value.
        out[(y * w + x) * ch + c] = static_cast<std::uint8_t>(std::clamp(std::lround(acc[c]), 0L, 255L));
      }
    }
  }
  return out;
}

std::string too_large(std::uint64_t width, std::uint64_t height) {
  return fmt::format("image of {}x{} exceeds the decoding limit of {} bytes", width, height, kMaxDecodeBytes);
}

// A PNG as RGBA, or in its own colour type (grey, grey and alpha, RGB or RGBA; palettes expanded,
// 8 bits per sample).
std::expected<DecodedImage, std::string> read_png(std::span<const std::uint8_t> bytes, bool as_rgba) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0) {
    std::string msg = image.message;
    png_image_free(&image);
    return std::unexpected(msg);
  }
  // Keeping only the alpha and colour flags drops those for 16-bit and palette data, so libpng
  // converts such images to plain 8-bit samples.
  image.format = as_rgba ? PNG_FORMAT_RGBA : image.format & (PNG_FORMAT_FLAG_ALPHA | PNG_FORMAT_FLAG_COLOR);
  const std::uint32_t channels = PNG_IMAGE_SAMPLE_CHANNELS(image.format);
  const std::uint64_t size = std::uint64_t{image.width} * image.height * channels;
  if (image.width == 0 || image.height == 0 || size > kMaxDecodeBytes) {
    png_image_free(&image);
    return std::unexpected(too_large(image.width, image.height));
  }
  DecodedImage out{image.width, image.height, std::vector<std::uint8_t>(size), channels};
  // A row stride of 0 means tightly packed rows, the layout the encoder and the resizer expect. On
  // success libpng has already released its own state, so only the failure paths free it.
  if (png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr) == 0) {
    std::string msg = image.message;
    png_image_free(&image);
    return std::unexpected(msg);
  }
  return out;
}

// libjpeg reports faults through a callback that must not return: it jumps back to the decoder.
struct JpegErrors {
  // Must stay the first member: jpeg_fail casts libjpeg's pointer to this manager back to the
  // whole struct.
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void jpeg_fail(j_common_ptr info) {
  auto* errors = reinterpret_cast<JpegErrors*>(info->err);
  (*info->err->format_message)(info, errors->message);
  std::longjmp(errors->jump, 1);
}

// A JPEG as grey or RGB. Everything with a destructor lives outside the jumps.
std::expected<DecodedImage, std::string> decode_jpeg(std::span<const std::uint8_t> bytes) {
  DecodedImage out;
  std::string refusal;
  jpeg_decompress_struct info{};
  JpegErrors errors{};
  info.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = jpeg_fail;
  // Silences libjpeg's own messages, which would otherwise go to standard error.
  errors.manager.output_message = [](j_common_ptr) {};
  // Must be set before the first libjpeg call that can fail. It returns 0 here and 1 when
  // jpeg_fail jumps back, after the message has been filled in.
  if (setjmp(errors.jump) != 0) {
    jpeg_destroy_decompress(&info);
    return std::unexpected(std::string(errors.message));
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&info, TRUE);
  out.channels = info.num_components == 1 ? 1 : 3;
  info.out_color_space = out.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  // The header alone gives the dimensions, so the limit is applied before decompression starts.
  // The refusal is kept in a string so that both outcomes share the one destroy call below.
  if (std::uint64_t{info.image_width} * info.image_height * out.channels > kMaxDecodeBytes) {
    refusal = too_large(info.image_width, info.image_height);
  } else {
    jpeg_start_decompress(&info);
    out.width = info.output_width;
    out.height = info.output_height;
    const std::size_t stride = std::size_t{out.width} * out.channels;
    out.rgba.resize(stride * out.height);
    // libjpeg advances output_scanline itself, so it serves as both the loop counter and the
    // target row.
    while (info.output_scanline < info.output_height) {
      JSAMPROW row = out.rgba.data() + std::size_t{info.output_scanline} * stride;
      jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
  }
  jpeg_destroy_decompress(&info);
  if (!refusal.empty()) return std::unexpected(std::move(refusal));
  return out;
}

// The format is told by the content, not the name.
std::expected<DecodedImage, std::string> decode_image(std::span<const std::uint8_t> bytes) {
  // Only the leading bytes are compared, to pick a decoder; the library it calls checks the rest
  // and reports damage.
  if (bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) return decode_jpeg(bytes);
  if (bytes.size() >= 8 && bytes[0] == 0x89 && bytes[1] == 'P' && bytes[2] == 'N' && bytes[3] == 'G')
    return read_png(bytes, /*as_rgba=*/false);
  return std::unexpected(std::string("The image format could not be determined"));
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode_rgba_png(std::span<const std::uint8_t> pixels,
                                                                      std::uint32_t width, std::uint32_t height) {
  return encode(pixels, width, height, RowFilter::Sub);
}

std::expected<DecodedImage, std::string> decode_png(std::span<const std::uint8_t> bytes) {
  return read_png(bytes, /*as_rgba=*/true);
}

// The box is filled as far as the proportions allow, so smaller images are enlarged. The "decode:
// " or "encode: " prefix tells the caller which half failed.
std::expected<std::vector<std::uint8_t>, std::string> reencode_png(std::span<const std::uint8_t> bytes,
                                                                   std::uint32_t box) {
  auto decoded = decode_image(bytes);
  if (!decoded) return std::unexpected("decode: " + decoded.error());
  const std::uint32_t w = decoded->width, h = decoded->height;
  std::vector<std::uint8_t> pixels;
  std::uint32_t nw = w, nh = h;
  if (w == box && h == box) {
    pixels = std::move(decoded->rgba);
  } else {
    // The smaller ratio makes both sides fit: 400 x 100 in a box of 128 gives min(0.32, 1.28) =
    // 0.32 and so 128 x 32.
    const double factor = std::min(static_cast<double>(box) / w, static_cast<double>(box) / h);
    nw = static_cast<std::uint32_t>(std::max(std::round(w * factor), 1.0));
    // A very thin image could round to nothing, which encode() refuses: 1000 x 1 in a box of 100
    // gives 0.1, raised to 1.
    nh = static_cast<std::uint32_t>(std::max(std::round(h * factor), 1.0));
    pixels = resize_lanczos3(*decoded, nw, nh);
  }
  // The pixels may have been moved out of decoded, but its channel count is still valid.
  auto png = encode(pixels, nw, nh, RowFilter::Adaptive, decoded->channels);
  if (!png) return std::unexpected("encode: " + png.error());
  return png;
}

}  // namespace tessivar::api
