// Block sort and inverse sort throughput on text and on inputs with long
// repeats, against bzip2 -9 on the same text, in the creation run's memory
// layout. Usage: bench_sort [runs] [unsort]   (median of `runs` timings,
// default 3; with `unsort` only the inverse sort is timed)
//        bench_sort runs file...   (both sort paths on consecutive 2 MiB
// blocks of each file, and on its first 16 MiB)
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "bwt/block_sort.h"
#include "bwt/sort_control.h"
#include "bwt/unsort.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// A path that cannot be opened gives an empty vector, not an error. Callers test for that: main
// stops when the whole corpus is empty, and files() skips whatever is shorter than a block.
Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes canterbury_text() {
  const char* names[] = {"alice29.txt", "asyoulik.txt", "cp.html",    "fields.c",
                         "grammar.lsp", "lcet10.txt",   "plrabn12.txt", "xargs.1"};
  Bytes all;
  for (const char* name : names) {
    const Bytes b = read_file(std::string(QEP_CORPUS) + "/canterbury/" + name);
    all.insert(all.end(), b.begin(), b.end());
  }
  return all;
}

// The unit must not be empty, since its size is the divisor; main returns on an empty corpus
// before it gets here.
Bytes repeat_to(const Bytes& unit, size_t n) {
  Bytes s(n);
  for (size_t i = 0; i < n; ++i) s[i] = unit[i % unit.size()];
  return s;
}

// Each word is the previous one followed by the one before it: "ab", "aba", "abaab", so lengths
// run 2, 3, 5, 8 until one reaches n. The last is then cut to exactly n bytes.
Bytes fibonacci(size_t n) {
  Bytes a{'a'}, b{'a', 'b'};
  while (b.size() < n) {
    Bytes c = b;
    // Here b holds the newer word and a the older; after the two swaps a is the old b and b is the
    // joined word.
    c.insert(c.end(), a.begin(), a.end());
    a.swap(b);
    b.swap(c);
  }
  b.resize(n);
  return b;
}

struct Input {
  std::string name;
  Bytes bytes;
};

// The text comes first because main divides every later sort time by that of the text. The fixed
// seed makes the random KiB the same on every run.
std::vector<Input> inputs(const Bytes& text, size_t n) {
  std::mt19937 rng(1);
  Bytes kib(1024);
  for (auto& b : kib) b = static_cast<uint8_t>(rng());
  Bytes half = repeat_to(text, n / 2);
  Bytes twice = half;
  twice.insert(twice.end(), half.begin(), half.end());
  return {
      {"text", repeat_to(text, n)},
      {"1 KiB random repeated", repeat_to(kib, n)},
      {"period 2", repeat_to(Bytes{'a', 'b'}, n)},
      {"text followed by its copy", twice},
      {"fibonacci", fibonacci(n)},
  };
}

// Sorts its own copy, so the caller's timings keep their order. For an even count it takes the
// upper of the two middle values (index 2 of 4). The vector must hold at least one value.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// One allocation serves as work area and buckets. A 2 MiB block gives a unit of 2621440 bytes, so
// the work area takes 20972560 bytes and the buckets the 262152 after it. The sort area keeps
// pointers into the words, so pass this by reference: a copy would still point into the original.
struct Area {
  explicit Area(uint32_t block) {
    unit = block + block / 4;
    words.resize((8 * size_t{unit} + 263192) / 4);
    area.work = words.data();
    area.work_bytes = 8 * size_t{unit} + 1040;
    area.buckets = words.data() + area.work_bytes / 4;
  }
  // The block lies in the last unit bytes of the work area itself, from 7 units + 1040 up to 8
  // units + 1040, where the buckets begin.
  uint8_t* block_buffer() { return reinterpret_cast<uint8_t*>(words.data()) + 7 * size_t{unit} + 1040; }
  uint32_t unit;
  std::vector<uint32_t> words;
  qep::SortArea area;
};

struct Measured {
  double sort_s;
  double suffix_sorter_s;  // the same sort sent straight to the suffix sorter
  double unsort_s;
  bool fallback;
  uint64_t work;
};

// Times the default sort, the suffix sorter alone and the inverse sort on one input, and ends the
// process if the sort refuses the block or the round trip fails. The input must fit the block size
// the area was built for.
Measured measure(const Bytes& input, Area& area, int runs, int sort_runs, bool ignore_checks = false) {
  const uint32_t n = static_cast<uint32_t>(input.size());
  std::vector<double> sort_t, unsort_t;
  qep::SortTrace trace;
  qep::SortResult result;
  Bytes last;
  for (int i = 0; i < sort_runs; ++i) {
    // The sort leaves its output in the block buffer, so the input is put back before every run,
    // outside the timed span.
    std::copy(input.begin(), input.end(), area.block_buffer());
    const auto t0 = Clock::now();
    result = qep::block_sort_controlled(area.block_buffer(), n, true, ignore_checks, area.area,
                                        qep::sort_control_for(n), &trace);
    sort_t.push_back(seconds_since(t0));
  }
  std::vector<double> sais_t;
  for (int i = 0; i < sort_runs; ++i) {
    std::copy(input.begin(), input.end(), area.block_buffer());
    const auto t0 = Clock::now();
    static_cast<void>(qep::block_sort_controlled(area.block_buffer(), n, true, ignore_checks, area.area,
                                                 qep::SortControl{0}, nullptr));
    sais_t.push_back(seconds_since(t0));
  }
  // One more sort, untimed: it supplies the column, counts and primary index for the inverse sort
  // even when sort_runs is 0, and leaves the trace and result those of the default path.
  std::copy(input.begin(), input.end(), area.block_buffer());
  result = qep::block_sort_controlled(area.block_buffer(), n, true, ignore_checks, area.area,
                                      qep::sort_control_for(n), &trace);
  if (result.refused) {
    std::fprintf(stderr, "refused\n");
    std::exit(1);
  }
  last.assign(area.block_buffer(), area.block_buffer() + n);
  std::vector<uint32_t> vector(n);
  Bytes out(n);
  for (int i = 0; i < runs; ++i) {
    // The column fills only the first n bytes of a vector of n words. It is loaded afresh for each
    // run, before the clock starts.
    std::memcpy(vector.data(), last.data(), n);
    const auto t0 = Clock::now();
    const bool ok = qep::unsort(vector.data(), result.counts, result.primary_index, true, n, out.data());
    unsort_t.push_back(seconds_since(t0));
    if (!ok || out != input) {
      std::fprintf(stderr, "inverse sort failed\n");
      std::exit(1);
    }
  }
  // Without sort runs a single zero stands in, because median needs an element; the sort columns
  // then carry no measurement.
  if (sort_runs == 0) sort_t = sais_t = {0.0};
  return {median(sort_t), median(sais_t), median(unsort_t), trace.fallback, trace.work};
}

// The time covers starting the shell and bzip2 as well as the compression. The file is closed
// first so that buffered bytes reach it before bzip2 reads it.
double bzip2_seconds(const Bytes& text, int runs) {
  char path[] = "/tmp/bench_sort_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return -1;
  FILE* f = fdopen(fd, "wb");
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  const std::string cmd = std::string("bzip2 -9 -c ") + path + " > /dev/null";
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    // A failed run counts as -1, which sorts below real timings, so the median is -1 only when
    // more than half the runs failed.
    if (std::system(cmd.c_str()) != 0) t.push_back(-1);
    else t.push_back(seconds_since(t0));
  }
  std::remove(path);
  return median(t);
}

}  // namespace

// Both paths on the blocks of real files: what the default path costs next
// to the suffix sorter alone, summed over the blocks.
int files(int runs, int count, char** names) {
  std::printf("%-24s %6s %6s %9s %9s %9s %s\n", "file", "MiB", "blocks", "sort MB/s", "SA-IS",
              "work/B", "fallbacks");
  for (int f = 0; f < count; ++f) {
    const Bytes all = read_file(names[f]);
    for (size_t mib : {2, 16}) {
      const size_t block = mib << 20;
      // Only whole blocks are measured: a 5 MiB file gives two 2 MiB blocks, leaves its last MiB
      // out and gets no 16 MiB row.
      if (all.size() < block) continue;
      Area area(static_cast<uint32_t>(block));
      // Every 2 MiB block of the file (at most 8); one 16 MiB block.
      const size_t blocks = mib == 2 ? std::min<size_t>(all.size() / block, 8) : 1;
      double sort_s = 0, sais_s = 0;
      uint64_t work = 0;
      int fallbacks = 0;
      for (size_t b = 0; b < blocks; ++b) {
        const Bytes in(all.begin() + static_cast<std::ptrdiff_t>(b * block),
                       all.begin() + static_cast<std::ptrdiff_t>((b + 1) * block));
        // Checks are ignored so that blocks that look random are sorted too, where a refusal would
        // end the process.
        const Measured m = measure(in, area, runs, runs, true);
        sort_s += m.sort_s;
        sais_s += m.suffix_sorter_s;
        work += m.work;
        fallbacks += m.fallback;
      }
      // Speeds are in millions of bytes per second, though blocks are sized in MiB: one 2 MiB
      // block counts as 2.097 MB.
      const double mb = static_cast<double>(blocks * block) / 1e6;
      std::printf("%-24s %6zu %6zu %9.2f %9.2f %9.2f %d\n", names[f], mib, blocks, mb / sort_s,
                  mb / sais_s, static_cast<double>(work) / static_cast<double>(blocks * block),
                  fallbacks);
    }
  }
  return 0;
}

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, which becomes one run.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  if (argc > 2 && std::strcmp(argv[2], "unsort") != 0) return files(runs, argc - 2, argv + 2);
  const bool unsort_only = argc > 2 && std::strcmp(argv[2], "unsort") == 0;
  const int sort_runs = unsort_only ? 0 : runs;
  const Bytes text = canterbury_text();
  if (text.empty()) {
    std::fprintf(stderr, "no corpus at %s\n", QEP_CORPUS);
    return 1;
  }
  double bzip2_2m = 0, text_sort_2m = 0;
  for (size_t mib : {2, 16}) {
    const size_t n = mib << 20;
    Area area(static_cast<uint32_t>(n));
    std::printf("\n%zu MiB blocks (median of %d)\n", mib, runs);
    std::printf("%-27s %9s %9s %9s %9s %9s  %s\n", "input", "sort MB/s", "SA-IS", "unsort",
                "sort/text", "work/B", "path");
    double text_time = 0;
    for (const Input& in : inputs(text, n)) {
      const Measured m = measure(in.bytes, area, runs, sort_runs);
      if (in.name == "text") text_time = m.sort_s;
      const double mb = static_cast<double>(n) / 1e6;
      std::printf("%-27s %9.2f %9.2f %9.2f %9.2f %9.2f  %s\n", in.name.c_str(), mb / m.sort_s,
                  mb / m.suffix_sorter_s, mb / m.unsort_s, m.sort_s / text_time, static_cast<double>(m.work) / n,
                  m.fallback ? "suffix sorter" : "comparison");
      // The comparison with bzip2 uses the very bytes just sorted, and only at the 2 MiB size.
      if (mib == 2 && in.name == "text" && !unsort_only) {
        text_sort_2m = m.sort_s;
        bzip2_2m = bzip2_seconds(in.bytes, runs);
      }
    }
  }
  std::printf("\nbzip2 -9 on the 2 MiB text: %.3f s; block sort of it: %.3f s (ratio %.2f)\n",
              bzip2_2m, text_sort_2m, text_sort_2m / bzip2_2m);
  rusage usage{};
  // Covers this process alone, not the bzip2 children, and is the peak over both block sizes.
  // Linux reports it in KiB.
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak resident memory: %ld KiB\n", usage.ru_maxrss);
  return 0;
}
