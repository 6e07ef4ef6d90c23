#include "src/imaging/image_encoding.h"

#include <libdeflate.h>
#include <sys/mman.h>
#include <png.h>
// jpeglib.h needs the standard I/O declarations first.
#include <csetjmp>
#include <cstdio>
#include <jpeglib.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <thread>

#include "ymradb/util/memory.h"

namespace tessivar::imaging {
namespace {

// Level 1 is the fastest real compression of libdeflate and zlib alike: speed before size.
constexpr int kFastLevel = 1;
constexpr std::size_t kMaxDecodeBytes = 536'870'912;  // 512 MiB
constexpr std::size_t kMaxIdatChunk = 8u << 20;

enum class RowFilter { Sub, Adaptive };

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// Threads for one image's deflate work: one per core, at most 8.
std::size_t worker_limit() { return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8); }

libdeflate_compressor* fast_compressor() {
  // One per thread: allocating it costs more than compressing a small image.
  thread_local std::unique_ptr<libdeflate_compressor, CompressorDeleter> c(libdeflate_alloc_compressor(kFastLevel));
  return c.get();
}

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
      std::memcpy(d, row, std::min(bpp, len));
      for (std::size_t i = bpp; i < len; ++i) d[i] = static_cast<std::uint8_t>(row[i] - row[i - bpp]);
      break;
    case 2:
      for (std::size_t i = 0; i < len; ++i) d[i] = static_cast<std::uint8_t>(row[i] - (prev ? prev[i] : 0));
      break;
    case 3:
      for (std::size_t i = 0; i < len; ++i) {
        int left = i >= bpp ? row[i - bpp] : 0;
        int up = prev ? prev[i] : 0;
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

std::uint64_t cost(const std::uint8_t* filtered, std::size_t len) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < len; ++i) sum += static_cast<std::uint64_t>(std::abs(static_cast<std::int8_t>(filtered[i])));
  return sum;
}


// Filters rows [y0, y1) into dst, each row prefixed with its filter type byte.
void filter_rows(const std::uint8_t* pixels, std::size_t row_len, std::size_t bpp, std::size_t y0, std::size_t y1,
                 RowFilter mode, std::uint8_t* dst) {
  std::vector<std::uint8_t> trial(mode == RowFilter::Adaptive ? row_len + 1 : 0);
  for (std::size_t y = y0; y < y1; ++y, dst += row_len + 1) {
    const std::uint8_t* row = pixels + y * row_len;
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
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t size = 0;

  explicit Segment(std::size_t capacity = 0) : bytes(std::make_unique_for_overwrite<std::uint8_t[]>(capacity)) {}
  const std::uint8_t* data() const { return bytes.get(); }
};

// Small images: one zlib stream from libdeflate's fastest level.
std::expected<std::vector<Segment>, std::string> compress_whole(const std::uint8_t* pixels, std::size_t row_len,
                                                                std::size_t bpp, std::size_t height, RowFilter mode) {
  const std::size_t filtered_len = (row_len + 1) * height;
  auto filtered = std::make_unique_for_overwrite<std::uint8_t[]>(filtered_len);
  filter_rows(pixels, row_len, bpp, 0, height, mode, filtered.get());
  libdeflate_compressor* compressor = fast_compressor();
  if (compressor == nullptr) return std::unexpected(std::string("cannot allocate the deflate compressor"));
  const std::size_t bound = libdeflate_zlib_compress_bound(compressor, filtered_len);
  Segment z(bound);
  z.size = libdeflate_zlib_compress(compressor, filtered.get(), filtered_len, z.bytes.get(), bound);
  if (z.size == 0) return std::unexpected(std::string("deflate compression failed"));
  std::vector<Segment> out;
  out.push_back(std::move(z));
  return out;
}

// One piece of a zlib stream: rows filtered and deflated on their own (zlib, level 1), a few at a
// time. The first piece starts with the zlib header; the last ends the deflate stream and has
// room for the Adler-32 of the whole after it; the others end on a sync flush, so that the raw
// streams join into one.
struct Piece {
  Segment out;
  std::uint32_t adler = 1;  // of the filtered bytes
  std::size_t filtered_len = 0;
  bool ok = false;
};

// Compresses pieces one after another. Its deflate state and row block are made once and
// reset for each piece: remaking them would map and unmap fresh memory for every piece.
class Deflater {
 public:
  Deflater() : ready_(deflateInit2(&zs_, kFastLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK) {}
  ~Deflater() {
    if (ready_) deflateEnd(&zs_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  Piece run(const std::uint8_t* pixels, std::size_t row_len, std::size_t bpp, std::size_t y0, std::size_t y1,
            RowFilter mode, bool first, bool last) {
    constexpr std::size_t kBlockRows = 16;
    Piece piece;
    piece.filtered_len = (row_len + 1) * (y1 - y0);
    if (!ready_ || deflateReset(&zs_) != Z_OK) return piece;
    const std::size_t head = first ? 2 : 0;
    const std::size_t capacity = head + deflateBound(&zs_, piece.filtered_len) + 16 + (last ? 4 : 0);
    piece.out = Segment(capacity);
    if (first) {
      piece.out.bytes[0] = 0x78;  // deflate, 32 KiB window
      piece.out.bytes[1] = 0x01;  // fastest level; 0x7801 is a multiple of 31
    }
    zs_.next_out = piece.out.bytes.get() + head;
    zs_.avail_out = static_cast<uInt>(capacity - head);
    if (block_size_ < kBlockRows * (row_len + 1)) {
      block_size_ = kBlockRows * (row_len + 1);
      block_ = std::make_unique_for_overwrite<std::uint8_t[]>(block_size_);
    }
    int rc = Z_OK;
    for (std::size_t y = y0; y < y1 && rc == Z_OK; y += kBlockRows) {
      const std::size_t yb = std::min(y + kBlockRows, y1);
      const std::size_t n = (yb - y) * (row_len + 1);
      filter_rows(pixels, row_len, bpp, y, yb, mode, block_.get());
      piece.adler = libdeflate_adler32(piece.adler, block_.get(), n);
      zs_.next_in = block_.get();
      zs_.avail_in = static_cast<uInt>(n);
      const int flush = yb < y1 ? Z_NO_FLUSH : (last ? Z_FINISH : Z_SYNC_FLUSH);
      rc = deflate(&zs_, flush);
      if (zs_.avail_in != 0) rc = Z_BUF_ERROR;  // the buffer holds the worst case: never short
    }
    piece.ok = last ? rc == Z_STREAM_END : (rc == Z_OK && zs_.avail_out > 0);
    piece.out.size = head + zs_.total_out;
    return piece;
  }

 private:
  z_stream zs_{};
  bool ready_;
  std::unique_ptr<std::uint8_t[]> block_;
  std::size_t block_size_ = 0;
};

// Folds `piece` into the running Adler-32 of the stream; the last piece gets the result after it.
void join_piece(std::uint32_t& adler, Piece& piece, bool last) {
  adler = static_cast<std::uint32_t>(adler32_combine(adler, piece.adler, static_cast<z_off_t>(piece.filtered_len)));
  if (!last) return;
  Segment& tail = piece.out;
  for (int shift = 24; shift >= 0; shift -= 8) tail.bytes[tail.size++] = static_cast<std::uint8_t>(adler >> shift);
}

// Large images: horizontal strips deflated on threads of their own.
std::expected<std::vector<Segment>, std::string> compress_strips(const std::uint8_t* pixels, std::size_t row_len,
                                                                 std::size_t bpp, std::size_t height, RowFilter mode,
                                                                 std::size_t strips) {
  std::vector<Piece> parts(strips);
  auto work = [&](std::size_t k) {
    parts[k] = Deflater().run(pixels, row_len, bpp, height * k / strips, height * (k + 1) / strips, mode, k == 0,
                              k + 1 == strips);
  };
  std::vector<std::thread> threads;
  for (std::size_t k = 1; k < strips; ++k) threads.emplace_back(work, k);
  work(0);
  for (auto& t : threads) t.join();

  std::uint32_t adler = 1;
  std::vector<Segment> segments;
  for (std::size_t k = 0; k < strips; ++k) {
    if (!parts[k].ok) return std::unexpected(std::string("deflate compression failed"));
    join_piece(adler, parts[k], k + 1 == strips);
    segments.push_back(std::move(parts[k].out));
  }
  return segments;
}

std::expected<std::vector<Segment>, std::string> compress_image(const std::uint8_t* pixels, std::size_t row_len,
                                                                std::size_t bpp, std::size_t height, RowFilter mode) {
  // One strip per 2 MiB of image, at most one per core (and 8): below that, threads cost more
  // than they save.
  const std::size_t bytes = row_len * height;
  const std::size_t strips = std::min({bytes / (2u << 20), worker_limit(), height});
  if (strips <= 1) return compress_whole(pixels, row_len, bpp, height, mode);
  return compress_strips(pixels, row_len, bpp, height, mode, strips);
}

std::optional<std::string> check_dimensions(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) {
    return fmt::format("invalid image dimensions {}x{}: width and height must be non-zero", width, height);
  }
  if (width > 0x7fffffffu || height > 0x7fffffffu) {
    return fmt::format("invalid image dimensions {}x{}: too large for PNG", width, height);
  }
  return std::nullopt;
}

using Writer = PngStreamEncoder::Writer;

std::array<std::uint8_t, 4> big_endian(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}

// One chunk: length, type, data, CRC of type and data.
std::expected<void, std::string> write_chunk(const char (&type)[5], std::span<const std::uint8_t> data,
                                             const Writer& write) {
  std::array<std::uint8_t, 8> head{};
  const auto len = big_endian(static_cast<std::uint32_t>(data.size()));
  std::copy(len.begin(), len.end(), head.begin());
  std::memcpy(head.data() + 4, type, 4);
  std::uint32_t sum = libdeflate_crc32(0, type, 4);
  if (!data.empty()) sum = libdeflate_crc32(sum, data.data(), data.size());  // a null buffer would restart it
  const auto crc = big_endian(sum);
  const std::span<const std::uint8_t> pieces[] = {head, data, crc};
  return write(pieces);
}

// The signature and the header of an 8-bit, not interlaced image.
std::expected<void, std::string> write_head(std::uint32_t width, std::uint32_t height, std::uint32_t channels,
                                            const Writer& write) {
  static constexpr std::array<std::uint8_t, 8> kSignature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  const std::span<const std::uint8_t> signature[] = {kSignature};
  if (auto r = write(signature); !r) return r;
  std::array<std::uint8_t, 13> ihdr{};
  const auto w = big_endian(width), h = big_endian(height);
  std::copy(w.begin(), w.end(), ihdr.begin());
  std::copy(h.begin(), h.end(), ihdr.begin() + 4);
  ihdr[8] = 8;  // bit depth
  static constexpr std::uint8_t kColourType[] = {0, 0, 4, 2, 6};  // by channel count
  ihdr[9] = kColourType[channels];
  // deflate, adaptive filtering method, not interlaced: zero each
  return write_chunk("IHDR", ihdr, write);
}

// A piece of the zlib stream as IDAT chunks.
std::expected<void, std::string> write_idat(const Segment& segment, const Writer& write) {
  for (std::size_t at = 0; at < segment.size; at += kMaxIdatChunk) {
    if (auto r = write_chunk("IDAT", {segment.data() + at, std::min(kMaxIdatChunk, segment.size - at)}, write); !r)
      return r;
  }
  return {};
}

// channels: 1 grey, 2 grey and alpha, 3 RGB, 4 RGBA; 8 bits each.
std::expected<std::vector<std::uint8_t>, std::string> encode(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                                             std::uint32_t height, RowFilter mode,
                                                             std::uint32_t channels = 4) {
  if (auto bad = check_dimensions(width, height)) return std::unexpected(std::move(*bad));
  const std::size_t row_len = std::size_t{width} * channels;
  const std::size_t expected = row_len * height;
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
  out.reserve(zlen + 64 + (zlen / kMaxIdatChunk + segments->size()) * 12);
  const Writer append = [&out](std::span<const std::span<const std::uint8_t>> pieces) -> std::expected<void, std::string> {
    for (auto piece : pieces) out.insert(out.end(), piece.begin(), piece.end());
    return {};
  };
  (void)write_head(width, height, channels, append);
  for (const auto& segment : *segments) (void)write_idat(segment, append);
  (void)write_chunk("IEND", {}, append);
  return out;
}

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
    right = std::clamp<std::int64_t>(right, left + 1, in);
    Taps& t = taps[o];
    t.first = static_cast<std::size_t>(left);
    double sum = 0;
    std::vector<double> w;
    for (std::int64_t i = left; i < right; ++i) {
      double v = lanczos3((static_cast<double>(i) - centre + 0.5) / scale);
      w.push_back(v);
      sum += v;
    }
    for (double v : w) t.weights.push_back(static_cast<float>(sum != 0 ? v / sum : 0));
  }
  return taps;
}

std::vector<std::uint8_t> resize_lanczos3(const DecodedImage& src, std::uint32_t w, std::uint32_t h) {
  // Horizontal pass into floats, then vertical pass into bytes.
  const std::size_t ch = src.channels;
  auto htaps = make_taps(src.width, w);
  auto vtaps = make_taps(src.height, h);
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
  image.format = as_rgba ? PNG_FORMAT_RGBA : image.format & (PNG_FORMAT_FLAG_ALPHA | PNG_FORMAT_FLAG_COLOR);
  const std::uint32_t channels = PNG_IMAGE_SAMPLE_CHANNELS(image.format);
  const std::uint64_t size = std::uint64_t{image.width} * image.height * channels;
  if (image.width == 0 || image.height == 0 || size > kMaxDecodeBytes) {
    png_image_free(&image);
    return std::unexpected(too_large(image.width, image.height));
  }
  DecodedImage out{image.width, image.height, std::vector<std::uint8_t>(size), channels};
  if (png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr) == 0) {
    std::string msg = image.message;
    png_image_free(&image);
    return std::unexpected(msg);
  }
  return out;
}

// libjpeg reports faults through a callback that must not return: it jumps back to the decoder.
struct JpegErrors {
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
  errors.manager.output_message = [](j_common_ptr) {};
  if (setjmp(errors.jump) != 0) {
    jpeg_destroy_decompress(&info);
    return std::unexpected(std::string(errors.message));
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&info, TRUE);
  out.channels = info.num_components == 1 ? 1 : 3;
  info.out_color_space = out.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  if (std::uint64_t{info.image_width} * info.image_height * out.channels > kMaxDecodeBytes) {
    refusal = too_large(info.image_width, info.image_height);
  } else {
    jpeg_start_decompress(&info);
    out.width = info.output_width;
    out.height = info.output_height;
    const std::size_t stride = std::size_t{out.width} * out.channels;
    out.rgba.resize(stride * out.height);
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

// Memory handed out in slices from mappings asked to be backed by huge pages, all released
// together: filling fresh buffers then faults once per 2 MiB instead of once per 4 KiB page (a
// 4K capture passes through ~10 MiB of them), and nothing is unmapped while threads run.
class HugeSlices {
 public:
  HugeSlices() = default;
  HugeSlices(const HugeSlices&) = delete;
  HugeSlices& operator=(const HugeSlices&) = delete;
  ~HugeSlices() {
    for (auto [base, size] : maps_) ::munmap(base, size);
  }

  // `bytes` of fresh memory; `reserve` sizes a new mapping when one is needed.
  std::uint8_t* take(std::size_t bytes, std::size_t reserve) {
    constexpr std::size_t kHuge = std::size_t{2} << 20;
    bytes = (bytes + 63) & ~std::size_t{63};
    if (free_ < bytes) {
      // A huge page more than asked, so that the slices can start on a huge-page boundary.
      const std::size_t size = (std::max(bytes, reserve) + kHuge - 1) / kHuge * kHuge + kHuge;
      void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (base == MAP_FAILED) throw std::bad_alloc();
      maps_.emplace_back(base, size);
      ymradb::util::advise_huge_pages(base, size);
      next_ = reinterpret_cast<std::uint8_t*>((reinterpret_cast<std::uintptr_t>(base) + kHuge - 1) & ~(kHuge - 1));
      free_ = size - static_cast<std::size_t>(next_ - static_cast<std::uint8_t*>(base));
    }
    std::uint8_t* out = next_;
    next_ += bytes;
    free_ -= bytes;
    return out;
  }

 private:
  std::vector<std::pair<void*, std::size_t>> maps_;
  std::uint8_t* next_ = nullptr;
  std::size_t free_ = 0;
};

struct PngStreamEncoder::State {
  // A band of rows on its way through a worker. Its input buffer goes back to the pool once
  // deflated; its piece of the stream waits for finish().
  struct Band {
    std::uint8_t* input = nullptr;
    std::size_t capacity = 0;  // rows the input holds
    std::size_t rows = 0;
    bool first = false;
    bool last = false;
    bool done = false;
    Piece piece;
  };
  struct Buffer {
    std::uint8_t* bytes = nullptr;
    std::size_t rows = 0;
  };

  // About 1 MiB of input a band: small enough that compression starts after the first strip of
  // a capture, large enough that a band's fresh deflate window costs little.
  static constexpr std::size_t kBandBytes = std::size_t{1} << 20;

  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t row_len = 0;
  std::size_t band_rows = 0;
  std::size_t committed = 0;
  std::optional<std::string> error;
  std::vector<std::uint8_t> discard;  // takes rows past the image's end
  Band* filling = nullptr;            // the band taking rows, not yet queued

  std::mutex mu;
  std::condition_variable queued;  // a band waits for a worker, or the workers stop
  std::condition_variable done;    // a band is deflated and its input buffer free
  std::deque<Band> bands;          // in image order; a deque keeps their addresses
  std::deque<Band*> queue;
  HugeSlices memory;  // every input buffer
  std::vector<Buffer> spare;
  std::size_t buffers = 0;  // input buffers in use or spare
  std::size_t max_buffers = 0;
  std::size_t max_workers = 0;
  std::vector<std::thread> workers;
  bool stopping = false;

  void work() {
    Deflater deflater;
    std::unique_lock lock(mu);
    for (;;) {
      queued.wait(lock, [&] { return stopping || !queue.empty(); });
      if (stopping) return;
      Band* band = queue.front();
      queue.pop_front();
      lock.unlock();
      band->piece = deflater.run(band->input, row_len, 4, 0, band->rows, RowFilter::Sub, band->first, band->last);
      lock.lock();
      band->done = true;
      if (band->capacity >= band_rows)
        spare.push_back(Buffer{band->input, band->capacity});
      else
        --buffers;  // too small since the bands grew
      band->input = nullptr;
      done.notify_all();
    }
  }

  // A fresh band with an input buffer from the pool, or a new one while fewer than the limit exist.
  Band* open_band() {
    std::unique_lock lock(mu);
    done.wait(lock, [&] { return !spare.empty() || buffers < max_buffers; });
    Buffer buffer;
    if (!spare.empty()) {
      buffer = std::move(spare.back());
      spare.pop_back();
    } else {
      ++buffers;
      buffer = Buffer{memory.take(band_rows * row_len, max_buffers * band_rows * row_len), band_rows};
    }
    Band& band = bands.emplace_back();
    band.first = bands.size() == 1;
    band.input = buffer.bytes;
    band.capacity = buffer.rows;
    return &band;
  }

  void queue_filling() {
    std::lock_guard lock(mu);
    filling->last = committed == height;
    queue.push_back(filling);
    filling = nullptr;
    // Workers start as bands come: a small image never starts more than it has bands.
    if (workers.size() < max_workers) workers.emplace_back([this] { work(); });
    queued.notify_one();
  }
};

PngStreamEncoder::PngStreamEncoder(std::uint32_t width, std::uint32_t height) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.width = width;
  s.height = height;
  s.error = check_dimensions(width, height);
  s.row_len = std::size_t{width} * 4;
  s.band_rows = s.error ? 1 : std::clamp<std::size_t>(State::kBandBytes / s.row_len, 1, height);
  s.max_workers = worker_limit();
  s.max_buffers = s.max_workers + 2;
}

PngStreamEncoder::~PngStreamEncoder() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    s.stopping = true;
  }
  s.queued.notify_all();
  for (auto& t : s.workers) t.join();
}

std::uint8_t* PngStreamEncoder::next_rows(std::uint32_t count) {
  State& s = *state_;
  if (s.error || count > s.height - s.committed) {
    if (!s.error) s.error = fmt::format("more rows than the image's {} were given", s.height);
    s.discard.resize(std::size_t{count} * s.row_len);
    return s.discard.data();
  }
  if (count > s.band_rows) {
    // Larger pieces than a band: bands grow to match, and smaller buffers leave the pool.
    std::lock_guard lock(s.mu);
    s.band_rows = count;
    s.buffers -= s.spare.size();
    s.spare.clear();
  }
  if (s.filling != nullptr && s.filling->rows + count > s.filling->capacity) {
    if (s.filling->rows > 0) {
      s.queue_filling();
    } else {
      std::lock_guard lock(s.mu);
      s.filling->input = s.memory.take(s.band_rows * s.row_len, 0);
      s.filling->capacity = s.band_rows;
    }
  }
  if (s.filling == nullptr) s.filling = s.open_band();
  return s.filling->input + s.filling->rows * s.row_len;
}

void PngStreamEncoder::commit_rows(std::uint32_t count) {
  State& s = *state_;
  if (s.error) return;
  s.filling->rows += count;
  s.committed += count;
  if (s.committed == s.height || s.filling->rows == s.filling->capacity) s.queue_filling();
}

std::expected<void, std::string> PngStreamEncoder::finish(const Writer& write) {
  State& s = *state_;
  if (s.error) return std::unexpected(*s.error);
  if (s.committed != s.height) {
    return std::unexpected(fmt::format("the image ended after {} of its {} rows", s.committed, s.height));
  }
  if (auto r = write_head(s.width, s.height, 4, write); !r) return r;
  std::uint32_t adler = 1;
  for (std::size_t i = 0;; ++i) {
    State::Band* band = nullptr;
    {
      std::unique_lock lock(s.mu);
      if (i == s.bands.size()) break;
      band = &s.bands[i];
      s.done.wait(lock, [&] { return band->done; });
    }
    if (!band->piece.ok) return std::unexpected(std::string("deflate compression failed"));
    join_piece(adler, band->piece, band->last);
    if (auto r = write_idat(band->piece.out, write); !r) return r;
  }
  return write_chunk("IEND", {}, write);
}

std::expected<DecodedImage, std::string> decode_png(std::span<const std::uint8_t> bytes) {
  return read_png(bytes, /*as_rgba=*/true);
}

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
    const double factor = std::min(static_cast<double>(box) / w, static_cast<double>(box) / h);
    nw = static_cast<std::uint32_t>(std::max(std::round(w * factor), 1.0));
    nh = static_cast<std::uint32_t>(std::max(std::round(h * factor), 1.0));
    pixels = resize_lanczos3(*decoded, nw, nh);
  }
  auto png = encode(pixels, nw, nh, RowFilter::Adaptive, decoded->channels);
  if (!png) return std::unexpected("encode: " + png.error());
  return png;
}

}  // namespace tessivar::imaging
