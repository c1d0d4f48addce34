// The texts of --help and --version.
#include <string>

#include "app/command_line.h"

namespace qep {

namespace {

// Only version_text() reads this, and it supplies the program's name and the line end itself, so
// the string holds the bare number.
constexpr const char* kVersion = "0.9.0";

// Creation's switches; "(extraction)" marks the ones that act when extracting.
constexpr const char* kCreationSwitches =
    "Switches:\n"
    " -d         extract the archive instead of creating one (extraction)\n"
    " -y         replace existing files; -yy writes extracted files under a name\n"
    "            whose first character is 1\n"
    " -v         more messages (up to -vvvvvvv)\n"
    " -mN        block size: -m512k, -m4m, -m1.5m; rounded up to 2k, at most -m16m\n"
    " -mu        lower the block size until the working memory can be had\n"
    " -r         sort the blocks on their reversed bytes\n"
    " -i         creation: sort blocks that look random too; extraction: write\n"
    "            a block whose check value fails instead of stopping (extraction)\n"
    " -x, -x-    content analysis on / off; -xl -xr -xc -xo -xt and their\n"
    "            - forms (-xl- ...) set single tests\n"
    " -b-        no sub-block table in block headers (the x86 filter goes too)\n"
    " -bc, -bc-  x86 CALL/JMP filter for every file / for none\n"
    " -bb, -bb-  sub-block splitting on / off\n"
    " -br -bl -bt -bd, -s, -t   accepted without effect\n"
    " -op        no preprocessing\n"
    " -os        do not sort\n"
    " -od        do not entropy-code\n"
    " -tN        N threads, no more than the blocks (-t0, the default: one per\n"
    "            online processor, at most eight to extract, within a quarter of\n"
    "            the memory)\n"
    " -l         list the archive's files, write nothing (extraction)\n"
    " -q         quiet: only errors\n"
    " -h         this text\n"
    " -, --      end of switches: every later argument is a name\n";

constexpr const char* kExtractionSwitches =
    "Switches:\n"
    " -y         replace existing files; -yy writes files under a name whose first\n"
    "            character is 1\n"
    " -v         more messages (up to -vvvvvvv)\n"
    " -t         accepted without effect; -tN: N threads (-t0: automatic)\n"
    " -l         list the archive's files, write nothing\n"
    " -q         quiet: only errors\n"
    " -h         this text\n"
    " -, --      end of switches\n";

// As in the switches above, "(extraction)" marks what acts only when extracting. --stdout carries
// two meanings here: run_creation() sends the archive itself there and refuses a terminal, while
// run_extraction() sends the restored bytes.
constexpr const char* kCreationLongOptions =
    "Long options:\n"
    " --help             this text\n"
    " --version          the program's version\n"
    " --list             as -l (extraction)\n"
    " --test             decode and check every block, write nothing (extraction)\n"
    " --stdout           write the archive to standard output (refused on a\n"
    "                    terminal); every name is then a file to pack; with -d,\n"
    "                    the files' bytes, one after another, no file written\n"
    " --stdin            read the archive from standard input (extraction)\n"
    " --quiet            as -q\n"
    " --threads=N        as -tN\n"
    " --recursive        pack every regular file below the directories named;\n"
    "                    symbolic links inside them are skipped\n"
    " --files-from=FILE  read further names from FILE (- for standard input),\n"
    "                    one per line\n"
    " --null             --files-from names are separated by NUL bytes (find -print0)\n";

// --stdout has a single meaning in this list, and the options that gather input names are left
// out. A test is stricter than an extraction may be: run_extraction() drops ignore_checks under
// test_only, so a block whose check value fails stops the run.
constexpr const char* kExtractionLongOptions =
    "Long options:\n"
    " --help             this text\n"
    " --version          the program's version\n"
    " --list             as -l\n"
    " --test             decode and check every block, write nothing\n"
    " --stdout           write the files' bytes to standard output, one after\n"
    "                    another, instead of the files\n"
    " --stdin            read the archive from standard input\n"
    " --quiet            as -q\n"
    " --threads=N        as -tN\n";

// Both help texts end their option lists with this. When extracting without -y, a file left alone
// because its name exists does not by itself set status 1. A run ended by a signal reports neither
// value; a shell shows 128 plus the signal, 130 for SIGINT.
constexpr const char* kExitStatus =
    "Exit status:\n"
    " 0  every file was handled\n"
    " 1  an error: bad command line, unreadable or damaged archive, a file that\n"
    "    could not be read, packed or written whole\n";

}  // namespace

// Each section constant ends with its own newline, so every "\n" joined between two of them makes
// an empty line.
std::string help_text(const CommandLine& cl) {
  const std::string& p = cl.program_name;
  if (cl.settings.extract_only) {
    // The second line of the example is padded with fixed spaces, so whether it lines up with the
    // first depends on the length of p.
    return short_usage(p) + "\n" + kExtractionSwitches + "\n" + kExtractionLongOptions + "\n" +
           kExitStatus + "\nExample:\n " + p + " -y backup.qep   restores every file, replacing\n" +
           "                         those that exist\n";
  }
  // Adjacent literals merge before any + is applied, which is why the lines starting with " " need
  // no operator in front. Every example starts with p, so their right-hand column lines up
  // whatever its length. The "at most eight to extract" in kCreationSwitches repeats
  // kExtractionThreads in extract_run.cpp by hand; change them together.
  return long_usage(p) + kCreationSwitches + "\n" + kCreationLongOptions + "\n" + kExitStatus +
         "\nExamples:\n"
         " " + p + " -m4m backup notes.txt src/main.c   creates backup.qep\n"
         " " + p + " -l backup                          lists its files\n"
         " " + p + " -d backup                          restores them\n";
}

std::string version_text() {
  // The first operand must be a std::string, since two character pointers cannot be added.
  return std::string("qep ") + kVersion + "\nA block-sorting file archiver.\n";
}

}  // namespace qep
