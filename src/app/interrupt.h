// Removing the temporary file in hand when the run is interrupted.
#pragma once

#include <csignal>

namespace qep {

// Installs handlers for SIGINT, SIGTERM, SIGHUP and SIGPIPE that remove every file
// registered below and then end the process by the same signal, with its
// default action (a shell reports status 128 + signal). A signal that was
// ignored when this is first called stays ignored (nohup, background jobs).
// Safe to call more than once. The calling thread becomes the one that
// arms, disarms and holds below; a signal sent to the process waits for its
// holds whichever thread the system hands it to.
void install_interrupt_cleanup();

// Registers one file name for removal on interruption while it is armed.
// The name is copied into storage the handler can read without allocating;
// arm() and disarm() hold the three signals back while they update it.
// Not copyable: one object stands for one registration.
class InterruptCleanup {
 public:
  InterruptCleanup() = default;
  InterruptCleanup(const InterruptCleanup&) = delete;
  InterruptCleanup& operator=(const InterruptCleanup&) = delete;
  ~InterruptCleanup() { disarm(); }

  // False when the name is too long for the storage or every place is in
  // use; the file is then simply not removed on interruption.
  bool arm(const char* name);
  void disarm();
  bool armed() const { return slot_ >= 0; }

 private:
  int slot_ = -1;
};

// Holds SIGINT, SIGTERM, SIGHUP and SIGPIPE back for its lifetime, so that creating,
// renaming or removing a file and updating its registration happen as one
// step; a signal that arrives meanwhile is delivered at the end.
class InterruptHold {
 public:
  InterruptHold();
  InterruptHold(const InterruptHold&) = delete;
  InterruptHold& operator=(const InterruptHold&) = delete;
  ~InterruptHold();

 private:
  sigset_t previous_;
};

}  // namespace qep
