// Speed of the entropy stage (counts, distance transform, distances) on
// block-sorted data, encode and decode, with the models carried from block to
// block as in a run. The blocks are sorted first by the archiver's block sort,
// outside the timed part.
//   bench_entropy [block_kib] [runs] [files...]
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "bwt/block_sort.h"
#include "entropy/counts.h"
#include "entropy/distance_coding.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Last column of the sorted rotations, by the archiver's own block sort.
Bytes sort_rotations(const Bytes& data) {
  const uint32_t n = static_cast<uint32_t>(data.size());
  // block_sort works in place: this copy goes in as the data and is returned as the last column.
  Bytes last(data);
  // Keys and suffix pointers, then the bucket table.
  std::vector<uint32_t> area(2 * static_cast<size_t>(n) + 1024 + 65538);
  qep::SortArea sort;
  sort.work = area.data();
  sort.work_bytes = (2 * static_cast<size_t>(n) + 1024) * sizeof(uint32_t);
  // Starts right where the work space ends, so this offset and work_bytes have to change together.
  sort.buckets = area.data() + 2 * static_cast<size_t>(n) + 1024;
  const qep::SortResult r = qep::block_sort(last.data(), n, true, true, sort);
  if (r.area_too_small) {
    std::fprintf(stderr, "sort area too small\n");
    std::exit(1);
  }
  return last;
}

struct Result {
  // The encode time includes the transform, which is also given on its own.
  double encode_seconds, transform_seconds, decode_seconds;
  size_t coded_bytes;
};

Result run_once(const std::vector<Bytes>& blocks) {
  Bytes mem;
  size_t input = 0;
  for (const Bytes& b : blocks) input += b.size();
  // Reserves more than the expected output, so that growing the vector does not disturb the timed
  // part.
  mem.reserve(input + input / 4 + 4096);
  qep::ByteSink sink(&mem);
  qep::OutputBuffer out(sink);
  // Coded bytes pass from the encoder through out and sink into mem.
  qep::RangeEncoder enc(out);
  auto models = std::make_unique<qep::Models>();
  // Sized for the first block, which is the largest: bench cuts equal pieces and just the last may
  // be shorter.
  std::vector<uint32_t> slots(blocks.front().size());

  double transform_seconds = 0;
  const auto t0 = Clock::now();
  for (const Bytes& b : blocks) {
    const uint32_t n = static_cast<uint32_t>(b.size());
    uint32_t counts[256] = {};
    for (uint8_t c : b) ++counts[c];
    // The coder is started and flushed for each block, while the models keep what they learned
    // from the earlier ones.
    enc.start();
    // The counts go first because the decoder needs them before it can read the distances.
    qep::encode_counts(enc, counts);
    qep::DistanceArray da;
    da.slots = slots.data();
    const auto x0 = Clock::now();
    qep::distance_transform(b.data(), n, da);
    transform_seconds += std::chrono::duration<double>(Clock::now() - x0).count();
    qep::encode_distances(enc, *models, b.data(), da, counts, n);
    enc.flush();
  }
  // Needed before mem is read; the buffer may still hold coded bytes.
  out.drain();
  const auto t1 = Clock::now();

  qep::ByteSource src(mem.data(), mem.size());
  // Decoding starts with fresh models of its own, which must pass through the same blocks in the
  // same order as the encoder's.
  auto dec_models = std::make_unique<qep::Models>();
  Bytes rebuilt(blocks.front().size());
  bool ok = true;
  double decode_seconds = 0;
  for (const Bytes& b : blocks) {
    const uint32_t n = static_cast<uint32_t>(b.size());
    const auto d0 = Clock::now();
    // A new decoder for each block, reading on from the shared src.
    qep::RangeDecoder dec(src);
    dec.start();
    uint32_t counts[256];
    qep::decode_counts(dec, n, counts);
    qep::decode_distances(dec, *dec_models, counts, n, rebuilt.data());
    decode_seconds += std::chrono::duration<double>(Clock::now() - d0).count();
    // Compared after the clock was read, so the check is not part of the decode time.
    ok = ok && std::equal(b.begin(), b.end(), rebuilt.begin());
  }
  if (!ok) {
    std::fprintf(stderr, "decoded data differs\n");
    std::exit(1);
  }
  return {std::chrono::duration<double>(t1 - t0).count(), transform_seconds, decode_seconds, mem.size()};
}

void bench(const std::string& label, const Bytes& input, size_t block_size, int runs) {
  std::vector<Bytes> blocks;
  for (size_t at = 0; at < input.size(); at += block_size) {
    // The last block takes what remains: 5 MiB in blocks of 2 MiB gives 2, 2 and 1.
    const size_t len = std::min(block_size, input.size() - at);
    blocks.push_back(sort_rotations(Bytes(input.begin() + static_cast<long>(at),
                                          input.begin() + static_cast<long>(at + len))));
  }
  std::vector<double> enc, xf, dec;
  size_t coded = 0;
  for (int r = 0; r < runs; ++r) {
    const Result res = run_once(blocks);
    enc.push_back(res.encode_seconds);
    xf.push_back(res.transform_seconds);
    dec.push_back(res.decode_seconds);
    coded = res.coded_bytes;
  }
  // Each list is sorted on its own, so the three medians may stem from different runs. For an even
  // count the upper middle is used: index 2 of 4.
  std::sort(enc.begin(), enc.end());
  std::sort(dec.begin(), dec.end());
  std::sort(xf.begin(), xf.end());
  const double mb = static_cast<double>(input.size()) / 1e6;
  std::printf("%-22s %9zu -> %9zu bytes (%.3f bits/byte)  encode %7.1f MB/s (transform %7.1f MB/s)"
              "  decode %7.1f MB/s\n",
              label.c_str(), input.size(), coded, 8.0 * static_cast<double>(coded) / static_cast<double>(input.size()),
              mb / enc[enc.size() / 2], mb / xf[xf.size() / 2], mb / dec[dec.size() / 2]);
}

// A whole number from 1 to `most`, or 0.
size_t count_argument(const char* s, size_t most) {
  char* end = nullptr;
  const unsigned long long v = std::strtoull(s, &end, 10);
  // The whole text must be a number: "2x" and "" give 0. Too large a value becomes the greatest
  // one strtoull can return, and "-1" wraps to a huge one; both exceed most and give 0 too.
  return end != s && *end == '\0' && v >= 1 && v <= most ? static_cast<size_t>(v) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A block of 0 KiB would never end, and a word taken for a number is 0.
  const size_t block_kib = argc > 1 ? count_argument(argv[1], 16384) : 2048;
  const int runs = argc > 2 ? static_cast<int>(count_argument(argv[2], 1000)) : 5;
  if (block_kib == 0 || runs == 0) {
    std::fprintf(stderr, "usage: bench_entropy [block_kib 1-16384] [runs 1-1000] [files...]\n");
    return 2;
  }
  const size_t block_size = block_kib * 1024;
  std::vector<std::string> files;
  for (int i = 3; i < argc; ++i) files.push_back(argv[i]);
  const std::string corpus = QEP_CORPUS;
  if (files.empty()) {
    // The files are joined before cutting, so a block may span several of them.
    Bytes all;
    for (const char* name : {"alice29.txt", "asyoulik.txt", "cp.html", "fields.c", "grammar.lsp", "kennedy.xls",
                             "lcet10.txt", "plrabn12.txt", "ptt5", "sum", "xargs.1"}) {
      const Bytes f = read_file(corpus + "/canterbury/" + name);
      all.insert(all.end(), f.begin(), f.end());
    }
    bench("canterbury (all)", all, block_size, runs);
    bench("lcet10.txt", read_file(corpus + "/canterbury/lcet10.txt"), block_size, runs);
    bench("libstdc++-6.dll", read_file(corpus + "/exe/libstdc++-6.dll"), block_size, runs);
  } else {
    for (const std::string& f : files) bench(f, read_file(f), block_size, runs);
  }
  std::printf("block %zu KiB, median of %d runs\n", block_size / 1024, runs);
  return 0;
}
