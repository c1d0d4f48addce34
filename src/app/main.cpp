#include <csignal>

#include "app/interrupt.h"
#include "app/platform.h"
#include "app/runs.h"

int main(int argc, char** argv) {
  qep::occupy_standard_descriptors();
  // An interrupted run removes the file it was writing; a file size limit
  // makes a write fail (and the run end as on a full disk) rather than kill.
  qep::install_interrupt_cleanup();
  std::signal(SIGXFSZ, SIG_IGN);
  return qep::run_program(argc, argv, qep::RunStreams{});
}
