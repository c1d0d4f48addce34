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
    if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) return -1;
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
  std::string name, pack, unpack, packed;  // commands with {in} {out}
};

std::string fill(std::string cmd, const std::string& in, const std::string& out) {
  for (auto [key, val] : {std::pair<std::string, std::string>{"{in}", in}, {"{out}", out}}) {
    for (size_t at; (at = cmd.find(key)) != std::string::npos;) cmd.replace(at, key.size(), val);
  }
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
    std::string all = dir + "/canterbury.tar";
    if (std::system(("tar -cf " + all + " -C " + c + " canterbury").c_str()) == 0) {
      inputs.push_back(all);
    }
  }
  const std::string qep = QEP_BINARY;
  std::vector<Tool> tools = {
      {"qep", qep + " -y {out}.qep {in}", "cd {out}.x && " + qep + " -d -y ../" , "{out}.qep"},
      {"bzip2 -9", "bzip2 -9 -c {in} > {out}.bz2", "bzip2 -d -c {out}.bz2 > {out}.un", "{out}.bz2"},
      {"xz -6", "xz -6 -c {in} > {out}.xz", "xz -d -c {out}.xz > {out}.un", "{out}.xz"},
      {"zstd -19", "zstd -19 -q -c {in} > {out}.zst", "zstd -d -q -c {out}.zst > {out}.un",
       "{out}.zst"},
  };
  std::printf("%-22s %10s | %-9s %10s %7s %8s %8s\n", "input", "bytes", "tool", "packed",
              "bits/B", "pack MB/s", "unpk MB/s");
  for (const std::string& in : inputs) {
    long n = size_of(in);
    if (n <= 0) continue;
    // qep stores the name as given: copy the input next to the archive.
    std::string base = in.substr(in.find_last_of('/') + 1);
    std::string local = dir + "/" + base;
    std::system(("cp '" + in + "' '" + local + "'").c_str());
    std::vector<std::pair<std::string, long>> sizes;
    for (const Tool& t : tools) {
      if (!have(t.name.substr(0, t.name.find(' ')) == "qep" ? qep : t.name.substr(0, t.name.find(' '))))
        continue;
      std::string out = dir + "/o";
      std::string pack = t.name == "qep" ? "cd " + dir + " && " + fill(t.pack, base, "o")
                                         : fill(t.pack, local, out);
      double tp = seconds_of(pack);
      std::string unpack = t.name == "qep"
                               ? "mkdir -p " + out + ".x && " + fill(t.unpack, local, out) + "o.qep"
                               : fill(t.unpack, local, out);
      double tu = seconds_of(unpack);
      long packed = size_of(fill(t.packed, local, out));
      std::printf("%-22s %10ld | %-9s %10ld %7.3f %8.2f %8.2f\n", base.c_str(), n, t.name.c_str(),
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
