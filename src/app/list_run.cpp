// Answers that need no creation or extraction run: help, version, and the
// listing of an archive's file table.
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

#include "app/command_line.h"
#include "app/platform.h"
#include "app/runs.h"

namespace qep {

namespace {

std::string local_time(uint32_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm parts {};
  char text[32];
  if (::localtime_r(&t, &parts) == nullptr ||
      std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts) == 0) {
    return std::to_string(seconds);
  }
  return text;
}

const char* on_off(bool on) { return on ? "on" : "off"; }

// The header's flags; those a header without preprocessing or sorting leaves
// out are not shown.
std::string header_flags(const ArchiveInfo& a) {
  std::string t = std::string("preprocessing ") + on_off(!a.skip_preprocessing);
  if (!a.skip_preprocessing) {
    t += std::string(", analysis ") + on_off(a.analysis);
    t += std::string(", sub-block table ") + on_off(a.sub_block_table);
  }
  t += std::string(", sort ") + on_off(!a.skip_sort);
  if (!a.skip_sort) t += std::string(", reversed ") + on_off(a.reverse_order);
  t += std::string(", coding ") + on_off(!a.skip_coding);
  if (!a.skip_preprocessing) {
    t += std::string(", call filter ") + on_off(a.call_filter);
    t += std::string(", line analysis ") + on_off(a.line_flags);
  }
  return t;
}

int run_list(CommandLine& cl, RunFiles& rf, const RunStreams& io) {
  Settings& s = cl.settings;
  std::string name;
  std::FILE* archive = detail::open_archive(cl, rf, name, io.err);
  if (archive == nullptr) return 1;
  detail::StreamSource input(archive);
  Reader reader(input);
  auto read_error = [&] {
    return detail::fatal(Result::failure(Status::read_failed, "archive", errno), name);
  };
  if (Result r = reader.read_header(); !r.ok()) {
    if (std::ferror(archive) != 0) throw read_error();
    throw detail::fatal(r, name);
  }
  const Result table = reader.read_file_table();
  if (std::ferror(archive) != 0) throw read_error();
  if (!table.ok()) throw detail::fatal(table, name);
  const ArchiveInfo& info = reader.info();
  if (s.verbosity > 0) {
    std::fprintf(io.out, "Block size %u bytes; %s\n", info.block_size, header_flags(info).c_str());
  }
  for (const Entry& e : info.entries) {
    std::fprintf(io.out, "%10u  %s  %s\n", static_cast<unsigned>(e.size),
                 local_time(e.modification_time).c_str(), printable(e.name, true).c_str());
  }
  if (s.verbosity > 0) {
    std::fprintf(io.out, "%zu files, %llu bytes\n", info.entries.size(),
                 static_cast<unsigned long long>(info.total_size));
  }
  rf.close_input();
  return 0;  // the caller checks what reached the standard output
}

}  // namespace

bool is_inquiry(const CommandLine& cl) {
  return cl.request != Request::archive || cl.settings.list_only;
}

int run_inquiry(CommandLine& cl, RunFiles& files, const RunStreams& io) {
  switch (cl.request) {
    case Request::help: std::fputs(help_text(cl).c_str(), io.out); break;
    case Request::version: std::fputs(version_text().c_str(), io.out); break;
    case Request::archive: return run_list(cl, files, io);
  }
  return 0;
}

}  // namespace qep
