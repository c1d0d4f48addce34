// Run settings filled from the command line (creation) or partly from the
// archive header (extraction).
#pragma once

#include <cstdint>

#include "qep/qep.h"

namespace qep {

struct Settings {
  bool extract_only = false;        // started as "un..."
  bool create = true;               // -d clears
  uint8_t verbosity = 0;            // -v, 0..7
  bool reverse_order = false;       // -r
  bool ignore_checks = false;       // -i
  bool shrink_on_low_memory = false;  // -mu
  uint8_t overwrite_level = 0;      // -y, 0..3
  TriState analysis = TriState::automatic;     // -x, -x-
  TriState analysis_xl = TriState::automatic;  // -xl
  TriState analysis_xr = TriState::automatic;  // -xr
  TriState analysis_xc = TriState::automatic;  // -xc
  TriState analysis_xo = TriState::automatic;  // -xo
  TriState analysis_xt = TriState::automatic;  // -xt
  TriState subblock_table = TriState::on;      // -b, -b-
  TriState call_filter = TriState::automatic;  // -bc
  TriState subblock_split = TriState::automatic;  // -bb
  bool skip_preprocessing = false;  // -op
  bool skip_sort = false;           // -os
  bool skip_coding = false;         // -od
  uint32_t block_size = kDefaultBlockSize;  // -m

  // Read from the command line; the runs act on them.
  bool list_only = false;           // -l, --list: print the file table, write nothing
  bool test_only = false;           // --test: decode and check every block, write nothing
  bool quiet = false;               // -q, --quiet: no progress names or notes, only errors
  bool archive_to_stdout = false;   // --stdout: creation writes the archive to standard output
  bool files_to_stdout = false;     // -d --stdout: the files' bytes, one after another, to standard output
  bool archive_from_stdin = false;  // --stdin: the archive is read from standard input
  uint32_t threads = 0;             // -tN, --threads=N; 0: the number of online processors
};

}  // namespace qep
