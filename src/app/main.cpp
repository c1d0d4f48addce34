#include "app/runs.h"

int main(int argc, char** argv) {
  return qep::run_program(argc, argv, qep::RunStreams{});
}
