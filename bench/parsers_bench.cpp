// Document parser throughput beside pdftotext (poppler-utils), xmllint (libxml2-utils), exiv2
// and ffprobe (ffmpeg) on the same generated files. Prints MB/s and the ratio of our time to the
// peer's; a peer that is not installed is skipped. Media files are made by ffmpeg (rawvideo, so
// the containers are large and the headers small); without ffmpeg those rows are skipped.
//
// The hostile rows are ordinary files with one construct repeated (a '<<' or '(' never closed,
// thousands of headings, entries all pointing at one text), each at two sizes: a linear parser
// takes about twice as long on the second, a quadratic one four times. Their size is set with
// --hostile-kib N (default 2048; 0 skips them); --hostile-only skips the other rows.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <unistd.h>

#include "ymradb/parsers/native_parsers.h"

namespace {

using Clock = std::chrono::steady_clock;
using ymradb::parsers::ParseFailure;

std::string make_pdf(std::size_t target) {
  std::string d = "%PDF-1.4\n1 0 obj << /Title (Benchmark) /Author (Bench) >> endobj\n";
  for (int n = 2; d.size() < target; ++n) {
    std::string content = "BT /F1 12 Tf 72 712 Td ";
    for (int l = 0; l < 40; ++l) content += "(The quick brown fox jumps over the lazy dog " + std::to_string(l) + ") Tj T* ";
    content += "ET";
    d += std::to_string(n) + " 0 obj << /Type /Page /Length " + std::to_string(content.size()) + " >>\nstream\n" +
         content + "\nendstream\nendobj\n";
  }
  return d + "trailer << /Info 1 0 R >>\n%%EOF\n";
}

std::string make_xml(std::size_t target) {
  std::string d = "<?xml version=\"1.0\"?>\n<catalog xmlns=\"urn:bench\">\n";
  for (int n = 0; d.size() < target; ++n)
    d += "  <item id=\"" + std::to_string(n) + "\"><name>Item &amp; thing " + std::to_string(n) +
         "</name><note>The quick brown fox jumps over the lazy dog</note></item>\n";
  return d + "</catalog>\n";
}

bool have(const std::string& tool) { return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0; }

// The best of five runs, or of as many as fit in about two seconds (at least one).
double best_seconds(auto&& run) {
  double best = 1e9, spent = 0;
  for (int i = 0; i < 5 && (i == 0 || spent < 2); ++i) {
    const auto t0 = Clock::now();
    run();
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    best = std::min(best, took);
    spent += took;
  }
  return best;
}

void compare(const char* format, const std::string& data, const std::filesystem::path& file, const char* type,
             const std::string& peer, const char* peer_cmd) {
  std::ofstream(file, std::ios::binary) << data;
  const ymradb::engine::ByteView bytes(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  nlohmann::json found;
  const double ours = best_seconds([&] {
    auto r = ymradb::parsers::native_parsers::parse(bytes, type, file.filename().string(), file.string(), data.size());
    if (!r || std::holds_alternative<ParseFailure>(*r)) std::abort();
    found = std::get<nlohmann::json>(*r)["metadata"]["format"];
  });
  const double mb = static_cast<double>(data.size()) / 1e6;
  std::printf("%-5s %6.1f MB  ours %-10s %10.4f ms %12.1f MB/s", format, mb, found.dump().c_str(), ours * 1e3,
              mb / ours);
  std::fflush(stdout);
  if (!have(peer)) {
    std::printf("  (%s not installed)\n", peer.c_str());
    return;
  }
  const std::string cmd = std::string(peer_cmd) + " '" + file.string() + "' > /dev/null 2>&1";
  const double theirs = best_seconds([&] {
    std::system(cmd.c_str());  // a peer warning about the synthetic file still did the work
  });
  std::printf("  %-9s %9.1f ms %8.1f MB/s  ours/peer time %.3g\n", peer.c_str(), theirs * 1e3, mb / theirs,
              ours / theirs);
}

std::string repeated(std::string_view unit, std::size_t bytes) {
  std::string s;
  s.reserve(bytes + unit.size());
  while (s.size() < bytes) s += unit;
  return s;
}

// An ordinary PDF with `before_info` ahead of its information dictionary (which the trailer
// misses, so the fallback scan looks for it) and `in_stream` in its content stream.
std::string hostile_pdf(std::string_view before_info, std::string_view in_stream) {
  return "%PDF-1.4\n1 0 obj << /Type /Page /Contents 2 0 R >> endobj\n2 0 obj << /Length 9 >>\nstream\n"
         "BT (Kept) Tj ET " + std::string(in_stream) + "\nendstream\nendobj\n" + std::string(before_info) +
         "\n3 0 obj << /Title (Kept) >> endobj\ntrailer << /Size 4 /Info 9 0 R >>\n%%EOF\n";
}

std::string hostile_tiff(std::size_t bytes) {
  // As many entries as a directory holds (or as fit in half the file), all naming one long make.
  bytes = std::max<std::size_t>(bytes, 64);
  const std::uint32_t entries = static_cast<std::uint32_t>(std::min<std::size_t>(0xFFFF, bytes / 2 / 12));
  const std::uint32_t text_at = 8 + 2 + 12 * entries + 4;
  const std::uint32_t text_size = static_cast<std::uint32_t>(bytes) - text_at;
  std::string d = std::string("II*\0", 4) + std::string("\x08\0\0\0", 4);
  d += static_cast<char>(entries & 0xFF);
  d += static_cast<char>(entries >> 8);
  auto le32 = [&](std::uint32_t v) {
    for (int k = 0; k < 4; ++k) d += static_cast<char>(v >> (8 * k));
  };
  for (std::uint32_t i = 0; i < entries; ++i) {
    d += std::string("\x0f\x01\x02\x00", 4);  // tag 271 (make), ASCII
    le32(text_size);
    le32(text_at);
  }
  le32(0);
  return d + std::string(text_size, 'M');
}

struct HostileRow {
  const char *name, *file, *type, *peer, *peer_cmd;
  std::string (*make)(std::size_t bytes);
};

const HostileRow kHostile[] = {
    {"pdf: '<<' never closed", "open_dicts.pdf", "application/pdf", "pdftotext", "pdftotext -q -raw",
     [](std::size_t n) { return hostile_pdf(repeated("<< /A 1 ", n), ""); }},
    {"pdf: nested dictionaries", "nested_dicts.pdf", "application/pdf", "pdftotext", "pdftotext -q -raw",
     [](std::size_t n) { return hostile_pdf(repeated("<< ", n / 2) + repeated(">> ", n / 2), ""); }},
    {"pdf: '(' never closed in BT", "open_strings.pdf", "application/pdf", "pdftotext", "pdftotext -q -raw",
     [](std::size_t n) { return hostile_pdf("", "BT " + repeated("(a ", n) + " ET"); }},
    {"pdf: '<' never closed in BT", "open_hex.pdf", "application/pdf", "pdftotext", "pdftotext -q -raw",
     [](std::size_t n) { return hostile_pdf("", "BT " + repeated("<a ", n) + " ET"); }},
    {"html: h1 never closed", "open_h1.html", "text/html", "xmllint", "xmllint --html --noout",
     [](std::size_t n) { return "<!DOCTYPE html><html><body>" + repeated("<h1>a ", n) + "</body></html>"; }},
    {"html: many headings", "headings.html", "text/html", "xmllint", "xmllint --html --noout",
     [](std::size_t n) { return "<!DOCTYPE html><html><body>" + repeated("<h1>a</h1>", n) + "</body></html>"; }},
    {"html: '<meta' in one tag", "metas.html", "text/html", "xmllint", "xmllint --html --noout",
     [](std::size_t n) { return "<!DOCTYPE html><html><head><meta " + repeated("<meta name=\"x\" ", n) + ">"; }},
    {"xml: 'xmlns:' without '='", "xmlns.xml", "text/xml", "xmllint", "xmllint --noout",
     [](std::size_t n) { return "<?xml version=\"1.0\"?><r " + repeated("xmlns:a ", n) + "xmlns:b=B/>"; }},
    {"tiff: entries sharing one text", "entries.tif", "image/tiff", "exiv2", "exiv2 -q pr", hostile_tiff},
};

// Our time on the file at `bytes` and at twice that, and the peer's on the larger one.
void hostile(const HostileRow& row, std::size_t bytes, const std::filesystem::path& dir) {
  double ours[2] = {0, 0};
  std::string data;
  for (int k = 0; k < 2; ++k) {
    data = row.make(bytes << k);
    const ymradb::engine::ByteView view(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    ours[k] = best_seconds([&] {
      auto r = ymradb::parsers::native_parsers::parse(view, row.type, row.file, row.file, data.size());
      if (!r || std::holds_alternative<ParseFailure>(*r)) std::abort();
    });
  }
  const double mb = static_cast<double>(data.size()) / 1e6;
  std::printf("%-30s %6.2f MB  ours %10.2f ms  %8.1f MB/s  2x size: %4.1fx time", row.name, mb, ours[1] * 1e3,
              mb / ours[1], ours[1] / ours[0]);
  std::fflush(stdout);
  if (!have(row.peer)) {
    std::printf("  (%s not installed)\n", row.peer);
    return;
  }
  const auto file = dir / row.file;
  std::ofstream(file, std::ios::binary) << data;
  const std::string cmd = std::string(row.peer_cmd) + " '" + file.string() + "' > /dev/null 2>&1";
  const double theirs = best_seconds([&] { std::system(cmd.c_str()); });
  std::printf("  %-9s %9.2f ms  ours/peer time %.3g\n", row.peer, theirs * 1e3, ours[1] / theirs);
  std::filesystem::remove(file);
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t hostile_kib = 2048;
  bool hostile_only = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--hostile-only") {
      hostile_only = true;
    } else if (arg == "--hostile-kib" && i + 1 < argc) {
      hostile_kib = std::strtoull(argv[++i], nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: %s [--hostile-only] [--hostile-kib N]\n", argv[0]);
      return 2;
    }
  }
  const auto dir = std::filesystem::temp_directory_path() / ("parsers_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  if (hostile_kib > 0) {
    std::printf("hostile files, %zu KiB and twice that:\n", hostile_kib);
    for (const auto& row : kHostile) hostile(row, hostile_kib << 10, dir);
  }
  if (hostile_only) {
    std::filesystem::remove_all(dir);
    return 0;
  }
  compare("pdf", make_pdf(16 << 20), dir / "doc.pdf", "application/pdf", "pdftotext", "pdftotext -q -raw");
  const std::string xml = make_xml(32 << 20);
  compare("xml", xml, dir / "doc.xml", "text/xml", "xmllint", "xmllint --noout");

  if (!have("ffmpeg")) {
    std::printf("media rows skipped (ffmpeg not installed)\n");
  } else {
    struct Media {
      const char *format, *file, *type, *make, *peer, *peer_cmd;
    };
    const std::string ff = "ffmpeg -nostdin -loglevel error -y ";
    const std::string probe = "ffprobe -v error -show_format -show_streams";
    // An 8-second 640x480 raw clip is about 184 MB; images are noise, so they compress badly and
    // stay large; audio is ten minutes of tone.
    const std::string clip = "-f lavfi -i testsrc=size=640x480:rate=25 -t 8 -c:v rawvideo ";
    const std::string mov = clip + "-pix_fmt rgb24 ", avi = clip + "-pix_fmt bgr24 ",
                      mkv = avi + "-allow_raw_vfw 1 ",
                      mp4 = "-f lavfi -i testsrc=size=1280x720:rate=25 -t 20 -c:v mpeg4 -q:v 1 ";
    const std::string noise = "-f lavfi -i 'nullsrc=s=3000x2000,geq=random(1)*255:random(2)*255:128' -frames:v 1 ";
    const std::string jpeg = noise + "-q:v 1 ";
    const Media media[] = {
        {"jpeg", "photo.jpg", "image/jpeg", jpeg.c_str(), "exiv2", "exiv2 -q pr"},
        {"png", "shot.png", "image/png", noise.c_str(), "exiv2", "exiv2 -q pr"},
        {"mov", "clip.mov", "video/quicktime", mov.c_str(), "ffprobe", probe.c_str()},
        {"mp4", "clip.mp4", "video/mp4", mp4.c_str(), "ffprobe", probe.c_str()},
        {"mkv", "clip.mkv", "video/x-matroska", mkv.c_str(), "ffprobe", probe.c_str()},
        {"avi", "clip.avi", "video/x-msvideo", avi.c_str(), "ffprobe", probe.c_str()},
        {"wav", "tone.wav", "audio/wav", "-f lavfi -i sine=duration=600 -ac 2 ", "ffprobe", probe.c_str()},
        {"mp3", "tone.mp3", "audio/mpeg", "-f lavfi -i sine=duration=600 -b:a 320k ", "ffprobe", probe.c_str()},
        {"ogg", "tone.ogg", "audio/ogg", "-f lavfi -i sine=duration=600 -c:a libvorbis -q:a 10 ", "ffprobe",
         probe.c_str()},
    };
    for (const auto& m : media) {
      const auto path = dir / m.file;
      if (std::system((ff + m.make + "'" + path.string() + "'").c_str()) != 0) {
        std::printf("%-5s (ffmpeg could not make the file)\n", m.format);
        continue;
      }
      compare(m.format, read_file(path), path, m.type, m.peer, m.peer_cmd);
    }
  }
  std::filesystem::remove_all(dir);
}
