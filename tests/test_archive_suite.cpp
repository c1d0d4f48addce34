// The committed archives in tests/archives/, replayed in-process: each must
// extract to exactly the recorded files, status and messages, and the sound
// ones read back through the library to the same bytes.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "in_process.h"
#include "qep/qep.h"
#include "test_util.h"

namespace qep::test {
namespace {

struct ExpectedFile {
  uint64_t size = 0;
  uint64_t hash = 0;
};

struct Case {
  std::string archive;
  std::vector<std::string> extract;  // switches beside -d
  int status = 0;
  std::vector<std::string> messages;
  std::map<std::string, ExpectedFile> files;
};

uint64_t fnv1a(const std::vector<uint8_t>& data) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (uint8_t b : data) {
    h ^= b;
    h *= 0x100000001b3ull;
  }
  return h;
}

std::vector<Case> read_cases() {
  std::ifstream in(std::string(QEP_ARCHIVES) + "/cases.txt");
  std::vector<Case> cases;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key;
    words >> key;
    if (key == "archive") {
      cases.emplace_back();
      words >> cases.back().archive;
    } else if (cases.empty() || key.empty() || key[0] == '#' || key == "made") {
      continue;
    } else if (key == "extract") {
      for (std::string w; words >> w;) cases.back().extract.push_back(w);
    } else if (key == "status") {
      words >> cases.back().status;
    } else if (key == "message") {
      cases.back().messages.push_back(line.substr(8));
    } else if (key == "file") {
      std::string name, hash;
      ExpectedFile f;
      words >> name >> f.size >> hash;
      f.hash = std::stoull(hash, nullptr, 16);
      cases.back().files[name] = f;
    }
  }
  return cases;
}

// Every regular file below `dir`, by its path relative to it.
void list_files(const std::string& dir, const std::string& prefix,
                std::map<std::string, std::vector<uint8_t>>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      list_files(path, prefix + name + "/", out);
    } else if (S_ISREG(st.st_mode)) {
      out[prefix + name] = read_file(path);
    }
  }
  ::closedir(d);
}

std::string replace_all(std::string s, const std::string& what, const std::string& with) {
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size())) {
    s.replace(at, what.size(), with);
  }
  return s;
}

TEST(ArchiveSuite, EveryArchiveExtractsAsRecorded) {
  const std::vector<Case> cases = read_cases();
  ASSERT_GE(cases.size(), 8u);
  int sound = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    const std::string path = std::string(QEP_ARCHIVES) + "/" + c.archive;
    TempDir dir;
    std::vector<std::string> args{"-d"};
    args.insert(args.end(), c.extract.begin(), c.extract.end());
    args.push_back(path);
    const InProcessResult r = run_in_process(args, dir.path());
    EXPECT_EQ(r.status, c.status);

    std::vector<std::string> messages;
    std::istringstream err(replace_all(r.err, path, "{archive}"));
    for (std::string line; std::getline(err, line);) {
      const size_t first = line.find_first_not_of(" \r");
      if (first != std::string::npos) messages.push_back(line.substr(first));
    }
    // Names announced as they are written interleave with nothing here.
    EXPECT_EQ(messages, c.messages);

    std::map<std::string, std::vector<uint8_t>> restored;
    list_files(dir.path(), "", restored);
    for (const auto& [name, want] : c.files) {
      ASSERT_TRUE(restored.count(name)) << name;
      EXPECT_EQ(restored[name].size(), want.size) << name;
      EXPECT_EQ(fnv1a(restored[name]), want.hash) << name;
    }
    if (c.status != 0) continue;
    // A sound archive restores exactly its files, and the library agrees.
    EXPECT_EQ(restored.size(), c.files.size());
    ++sound;
    const std::vector<uint8_t> bytes = read_file(path);
    std::vector<MemoryFile> files;
    ASSERT_TRUE(extract_archive(bytes.data(), bytes.size(), files).ok());
    ASSERT_EQ(files.size(), c.files.size());
    for (const MemoryFile& f : files) {
      ASSERT_TRUE(c.files.count(f.entry.name)) << f.entry.name;
      EXPECT_EQ(fnv1a(f.bytes), c.files.at(f.entry.name).hash) << f.entry.name;
    }
  }
  EXPECT_GE(sound, 8);
}

// The library reads cuts of a sound archive without harm: a cut is never
// reported sound, whatever its position (every cut through the head and the
// first blocks, then a stride through the rest).
TEST(ArchiveSuite, CutsFailThroughTheLibrary) {
  for (const char* name : {"small-blocks.qep", "raw.qep", "many-files.qep"}) {
    const std::vector<uint8_t> bytes = read_file(std::string(QEP_ARCHIVES) + "/" + name);
    ASSERT_GT(bytes.size(), 1000u);
    std::vector<MemoryFile> files;
    ASSERT_TRUE(extract_archive(bytes.data(), bytes.size(), files).ok()) << name;
    for (size_t cut = 0; cut < bytes.size(); cut += cut < 6000 ? 1 : 397) {
      EXPECT_FALSE(extract_archive(bytes.data(), cut, files).ok()) << name << " cut " << cut;
    }
  }
}

}  // namespace
}  // namespace qep::test
