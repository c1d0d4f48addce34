#include "app/interrupt.h"
#include "app/runs.h"

int main(int argc, char** argv) {
  // An interrupted run removes the file it was writing.
  qep::install_interrupt_cleanup();
  return qep::run_program(argc, argv, qep::RunStreams{});
}
