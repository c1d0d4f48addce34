// Whole-program benchmark: archive size and speed of qep next to bzip2, xz and
// zstd on the same inputs, measured in the same run (median of three).
//   bench_archiver [file...]     default: the test corpus, each file and all together
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

double seconds_of(const std::string& cmd) {
  std::vector<double> t;
  for (int i = 0; i < 3; ++i) {
    auto start = std::chrono::steady_clock::now();
    if (std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()) != 0) return -1;
    t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(t.begin(), t.end());
  return t[1];
}

long size_of(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

bool have(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

struct Tool {
  std::string name;    // as printed
  std::string binary;  // must be on PATH (or a path)
  std::string pack;    // shell commands, run in the work directory; {in} is the input's name
  std::string unpack;
  std::string packed;  // the file pack writes
};

std::string with_input(std::string cmd, const std::string& in) {
  for (size_t at; (at = cmd.find("{in}")) != std::string::npos;) cmd.replace(at, 4, in);
  return cmd;
}

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/qep-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; ++i) inputs.push_back(argv[i]);
  if (inputs.empty()) {
    std::string c = std::string(QEP_CORPUS);
    for (const char* f : {"canterbury/alice29.txt", "canterbury/kennedy.xls",
                          "canterbury/lcet10.txt", "canterbury/ptt5", "canterbury/sum",
                          "exe/libstdc++-6.dll"}) {
      inputs.push_back(c + "/" + f);
    }
    std::string all = dir + "/src/canterbury.tar";
    if (std::system(("mkdir -p " + dir + "/src && tar -cf " + all + " -C " + c + " canterbury").c_str()) == 0) {
      inputs.push_back(all);
    }
  }
  const std::string qep = QEP_BINARY;
  const std::vector<Tool> tools = {
      {"qep", qep, qep + " -y o.qep {in}", "rm -rf x && mkdir x && cd x && " + qep + " -d -y ../o.qep",
       "o.qep"},
      {"bzip2 -9", "bzip2", "bzip2 -9 -c {in} > o.bz2", "bzip2 -d -c o.bz2 > /dev/null", "o.bz2"},
      {"xz -6", "xz", "xz -6 -c {in} > o.xz", "xz -d -c o.xz > /dev/null", "o.xz"},
      {"zstd -19", "zstd", "zstd -19 -q -c {in} > o.zst", "zstd -d -q -c o.zst > /dev/null",
       "o.zst"},
  };
  std::printf("%-22s %10s | %-9s %10s %7s %9s %9s\n", "input", "bytes", "tool", "packed",
              "bits/B", "pack MB/s", "unpk MB/s");
  for (const std::string& in : inputs) {
    const long n = size_of(in);
    if (n <= 0) continue;
    // qep stores the name as given: work on a copy beside the archive.
    const std::string base = in.substr(in.find_last_of('/') + 1);
    if (std::system(("cp '" + in + "' '" + dir + "/" + base + "'").c_str()) != 0) continue;
    std::vector<std::pair<std::string, long>> sizes;
    for (const Tool& t : tools) {
      if (!have(t.binary)) continue;
      const double tp = seconds_of("cd " + dir + " && " + with_input(t.pack, base));
      const double tu = seconds_of("cd " + dir + " && " + t.unpack);
      const long packed = size_of(dir + "/" + t.packed);
      std::printf("%-22s %10ld | %-9s %10ld %7.3f %9.2f %9.2f\n", base.c_str(), n, t.name.c_str(),
                  packed, 8.0 * packed / n, tp > 0 ? n / tp / 1e6 : 0, tu > 0 ? n / tu / 1e6 : 0);
      sizes.emplace_back(t.name, packed);
    }
    if (sizes.size() > 1) {
      std::printf("%-22s %10s | qep size / other:", "", "");
      for (size_t i = 1; i < sizes.size(); ++i) {
        std::printf("  %s %.3f", sizes[i].first.c_str(),
                    static_cast<double>(sizes[0].second) / sizes[i].second);
      }
      std::printf("\n");
    }
  }
  std::system(("rm -rf " + dir).c_str());
  return 0;
}
