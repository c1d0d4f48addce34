#include "app/interrupt.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>

namespace qep {
namespace {

// SIGPIPE: a closed pipe for the messages ends the run like an interrupt.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
constexpr int kSlots = 4;

// The one piece of process-wide state: a signal handler receives no argument,
// so the names it must remove have to live where it can find them. Each place
// is a fixed buffer (no allocation in the handler) and a flag; a name is
// written before its flag is set and the flag cleared before the name is
// reused, with the signals held back, so the handler never reads a torn name.
//
// Holding the signals back only works on the thread that holds them, so the
// registry has one owner, the thread that installed the handlers (the one that
// creates and renames the files); a signal that lands on any other thread (the
// codec's workers) is passed on to the owner, which takes it when its hold ends.
struct Registry {
  std::atomic<int> in_use[kSlots];
  char name[kSlots][PATH_MAX];
  pthread_t owner;
};

Registry& registry() {
  static Registry r{};
  return r;
}

static_assert(std::atomic<int>::is_always_lock_free, "the handler reads the flags");

extern "C" void remove_and_end(int signal_number) {
  Registry& r = registry();
  if (!pthread_equal(pthread_self(), r.owner)) {
    // This thread waits for the end the owner brings about.
    pthread_kill(r.owner, signal_number);
    for (;;) ::pause();
  }
  for (int i = 0; i < kSlots; ++i) {
    if (r.in_use[i].load() != 0) ::unlink(r.name[i]);
  }
  // End by the signal itself so that the parent sees how the run ended.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(signal_number, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal_number);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signal_number);
  ::_exit(128 + signal_number);
}

sigset_t interrupt_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kSignals) sigaddset(&set, s);
  return set;
}

}  // namespace

void install_interrupt_cleanup() {
  registry().owner = pthread_self();  // constructed here, never first inside the handler
  struct sigaction action {};
  action.sa_handler = remove_and_end;
  action.sa_mask = interrupt_signals();  // one handler runs at a time
  for (int s : kSignals) {
    struct sigaction old {};
    if (::sigaction(s, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    ::sigaction(s, &action, nullptr);
  }
}

bool InterruptCleanup::arm(const char* name) {
  disarm();
  const size_t length = std::strlen(name);
  if (length >= PATH_MAX) return false;
  InterruptHold hold;
  Registry& r = registry();
  for (int i = 0; i < kSlots; ++i) {
    if (r.in_use[i].load() != 0) continue;
    std::memcpy(r.name[i], name, length + 1);
    r.in_use[i].store(1);
    slot_ = i;
    return true;
  }
  return false;
}

void InterruptCleanup::disarm() {
  if (slot_ < 0) return;
  InterruptHold hold;
  registry().in_use[slot_].store(0);
  slot_ = -1;
}

InterruptHold::InterruptHold() {
  const sigset_t set = interrupt_signals();
  ::sigprocmask(SIG_BLOCK, &set, &previous_);
}

InterruptHold::~InterruptHold() { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }

}  // namespace qep
