// A program that knows qep only from its installed header and library: it
// packs a file held in memory and restores it.
#include <qep/qep.h>

#include <cstdio>
#include <string>

int main() {
  const std::string text = "installed library, one small file, packed and restored\n";
  qep::MemoryFile file;
  file.entry.name = "note.txt";
  file.entry.modification_time = 1700000000;
  file.bytes.assign(text.begin(), text.end());
  std::vector<uint8_t> archive;
  if (!qep::create_archive(qep::CreateOptions{}, {file}, archive).ok()) return 2;
  std::vector<qep::MemoryFile> back;
  if (!qep::extract_archive(archive.data(), archive.size(), back).ok()) return 3;
  if (back.size() != 1 || back[0].entry.name != "note.txt" || back[0].bytes != file.bytes ||
      back[0].entry.modification_time != 1700000000) {
    return 4;
  }
  std::printf("%zu bytes in, %zu bytes of archive\n", text.size(), archive.size());
  return 0;
}
