// The runs' output file: what happens to whatever is at the name, on success,
// failure, interruption and races; and the interrupt cleanup it registers with.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "app/interrupt.h"
#include "app/output_file.h"
#include "test_util.h"

namespace qep::test {
namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kOld = random_bytes(10000, 1);
const Bytes kNew = random_bytes(7000, 2);


mode_t kind(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & S_IFMT : 0;
}

std::string link_target(const std::string& path) {
  char buf[4096];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// Runs `body` in a child process and returns its wait status.
template <typename Body>
int in_child(Body body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(20);
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

class Output : public ::testing::Test {
 protected:
  TempDir dir;
  std::string f = dir / "f";
};

// What is at the name before the run, with and without keep_existing, and what
// is left after a commit: the new bytes at the name, no temporary, and every
// other name (hard link, link target) as it was.
TEST_F(Output, WhatIsAtTheName) {
  enum class Before { nothing, file, hard_linked, link, dangling_link, directory, fifo };
  struct Case {
    const char* what;
    Before before;
    bool keep_existing;
    OutputStatus status;
    int error;
  };
  const Case cases[] = {
      {"absent", Before::nothing, false, OutputStatus::opened, 0},
      {"absent, keep", Before::nothing, true, OutputStatus::opened, 0},
      {"file", Before::file, false, OutputStatus::opened, 0},
      {"file, keep", Before::file, true, OutputStatus::exists, 0},
      {"hard link", Before::hard_linked, false, OutputStatus::opened, 0},
      {"link", Before::link, false, OutputStatus::opened, 0},
      {"link, keep", Before::link, true, OutputStatus::exists, 0},
      {"dangling link", Before::dangling_link, false, OutputStatus::opened, 0},
      {"dangling link, keep", Before::dangling_link, true, OutputStatus::exists, 0},
      {"directory", Before::directory, false, OutputStatus::failed, EISDIR},
      {"directory, keep", Before::directory, true, OutputStatus::exists, 0},
      {"fifo, keep", Before::fifo, true, OutputStatus::exists, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    const std::string name = d / "f";
    std::vector<std::string> others;
    switch (c.before) {
      case Before::nothing:
        break;
      case Before::file:
        write_file(name, kOld);
        break;
      case Before::hard_linked:
        write_file(name, kOld);
        ASSERT_EQ(::link(name.c_str(), (d / "other").c_str()), 0);
        others = {"other"};
        break;
      case Before::link:
        write_file(d / "target", kOld);
        ASSERT_EQ(::symlink("target", name.c_str()), 0);
        others = {"target"};
        break;
      case Before::dangling_link:
        ASSERT_EQ(::symlink("missing", name.c_str()), 0);
        break;
      case Before::directory:
        ASSERT_EQ(::mkdir(name.c_str(), 0777), 0);
        break;
      case Before::fifo:
        ASSERT_EQ(::mkfifo(name.c_str(), 0666), 0);
        break;
    }
    const mode_t kind_before = kind(name);
    const std::string link_before = link_target(name);

    OutputFile out;
    ::alarm(10);  // an existing FIFO opened for reading would block here
    const OutputStatus status = out.open(name, c.keep_existing);
    ::alarm(0);
    ASSERT_EQ(status, c.status);
    if (status != OutputStatus::opened) {
      EXPECT_FALSE(out.is_open());
      EXPECT_EQ(out.error(), c.error);
      EXPECT_EQ(kind(name), kind_before);
      EXPECT_EQ(link_target(name), link_before);
      if (kind_before == S_IFREG) {
        EXPECT_EQ(read_file(name), kOld);
      }
      continue;
    }
    EXPECT_FALSE(out.is_direct());
    EXPECT_FALSE(out.is_terminal());
    ASSERT_TRUE(out.write(kNew.data(), kNew.size()));
    // Until the commit the name holds what it held.
    EXPECT_EQ(kind(name), kind_before);
    if (c.before == Before::file || c.before == Before::hard_linked) {
      EXPECT_EQ(read_file(name), kOld);
    }
    ASSERT_TRUE(out.commit()) << out.error();
    EXPECT_EQ(kind(name), S_IFREG);
    EXPECT_EQ(read_file(name), kNew);
    for (const std::string& other : others) EXPECT_EQ(read_file(d / other), kOld) << other;
    std::vector<std::string> expected = others;
    expected.push_back("f");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries(d.path()), expected);
  }
}

TEST_F(Output, AbandonKeepsWhatWasThere) {
  write_file(f, kOld);
  {
    OutputFile out;
    ASSERT_EQ(out.open(f, false), OutputStatus::opened);
    ASSERT_TRUE(out.write(kNew.data(), kNew.size()));
    EXPECT_EQ(entries(dir.path()).size(), 2u);  // f and the temporary
    out.abandon();
    EXPECT_FALSE(out.is_open());
  }
  {
    OutputFile out;  // left without commit: the destructor abandons
    ASSERT_EQ(out.open(f, false), OutputStatus::opened);
    ASSERT_TRUE(out.write(kNew.data(), kNew.size()));
  }
  EXPECT_EQ(read_file(f), kOld);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"f"});
}

TEST_F(Output, StampsAndMode) {
  const mode_t old_mask = ::umask(027);
  OutputFile out;
  ASSERT_EQ(out.open(f, false), OutputStatus::opened);
  ASSERT_TRUE(out.write(kNew.data(), kNew.size()));
  ASSERT_TRUE(out.commit(FileTimes{1000000000u, 1234567890u}));
  ::umask(old_mask);
  struct stat st;
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_atime, 1000000000);
  EXPECT_EQ(st.st_mtime, 1234567890);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// Without keep_existing a FIFO at the name is written, not replaced.
TEST_F(Output, FifoIsWrittenDirectly) {
  ASSERT_EQ(::mkfifo(f.c_str(), 0666), 0);
  Bytes got;
  std::thread reader([&] {
    const int fd = ::open(f.c_str(), O_RDONLY);
    uint8_t buf[4096];
    ssize_t n;
    while (fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0) got.insert(got.end(), buf, buf + n);
    if (fd >= 0) ::close(fd);
  });
  OutputFile out;
  ASSERT_EQ(out.open(f, false), OutputStatus::opened);
  EXPECT_TRUE(out.is_direct());
  EXPECT_TRUE(out.temporary_name().empty());
  EXPECT_TRUE(out.write(kNew.data(), kNew.size()));
  EXPECT_TRUE(out.commit(FileTimes{1, 1}));
  reader.join();
  EXPECT_EQ(got, kNew);
  EXPECT_EQ(kind(f), S_IFIFO);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"f"});
}

TEST_F(Output, DevicesAreWrittenDirectly) {
  {
    OutputFile out;
    ASSERT_EQ(out.open("/dev/null", false), OutputStatus::opened);
    EXPECT_TRUE(out.is_direct());
    EXPECT_FALSE(out.is_terminal());
    EXPECT_TRUE(out.write(kNew.data(), kNew.size()));
    EXPECT_TRUE(out.commit());
    EXPECT_EQ(kind("/dev/null"), S_IFCHR);
  }
  {
    // A full device fails at the flush at the latest; the commit reports it.
    OutputFile out;
    ASSERT_EQ(out.open("/dev/full", false), OutputStatus::opened);
    out.write(kNew.data(), kNew.size());
    EXPECT_FALSE(out.commit());
    EXPECT_EQ(out.error(), ENOSPC);
    EXPECT_EQ(kind("/dev/full"), S_IFCHR);
  }
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    GTEST_SKIP() << "no pseudo-terminal";
  }
  OutputFile out;
  ASSERT_EQ(out.open(::ptsname(master), false), OutputStatus::opened);
  EXPECT_TRUE(out.is_terminal());
  out.abandon();
  EXPECT_EQ(kind(::ptsname(master)), S_IFCHR);
  ::close(master);
}

// A write that fails (here: beyond the file size limit) leaves the old file
// byte for byte and no temporary.
// Written through write() or straight through the stream, results unchecked.
TEST_F(Output, FailedWriteKeepsTheOldFile) {
  write_file(f, kOld);
  for (bool through_stream : {false, true}) {
    SCOPED_TRACE(through_stream ? "stream" : "write");
    const int status = in_child([&] {
      ::signal(SIGXFSZ, SIG_IGN);
      const struct rlimit limit = {4096, 4096};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      OutputFile out;
      if (out.open(f, false) != OutputStatus::opened) ::_exit(10);
      for (int i = 0; i < 4; ++i) {
        if (through_stream) {
          std::fwrite(kNew.data(), 1, kNew.size(), out.stream());
        } else {
          out.write(kNew.data(), kNew.size());
        }
      }
      if (out.commit()) ::_exit(11);
      // Through the stream the cause is known only if the flush itself fails.
      if (out.error() != EFBIG && !(through_stream && out.error() == EIO)) ::_exit(12);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(f), kOld);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"f"});
  }
}

// A file that appears at the name while the output is written.
TEST_F(Output, NameTakenMeanwhile) {
  {
    OutputFile out;  // keep_existing: the commit must not replace it
    ASSERT_EQ(out.open(f, true), OutputStatus::opened);
    ASSERT_TRUE(out.write(kNew.data(), kNew.size()));
    write_file(f, kOld);
    EXPECT_FALSE(out.commit());
    EXPECT_EQ(out.error(), EEXIST);
  }
  EXPECT_EQ(read_file(f), kOld);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"f"});
  {
    OutputFile out;  // without it the commit replaces
    ASSERT_EQ(out.open(f, false), OutputStatus::opened);
    ASSERT_TRUE(out.write(kNew.data(), kNew.size()));
    EXPECT_TRUE(out.commit());
  }
  EXPECT_EQ(read_file(f), kNew);
}

// An incomplete file is kept only where nothing was.
TEST_F(Output, Salvage) {
  {
    OutputFile out;
    ASSERT_EQ(out.open(f, false), OutputStatus::opened);
    ASSERT_TRUE(out.write(kNew.data(), 100));
    EXPECT_TRUE(out.salvage());
  }
  EXPECT_EQ(read_file(f), Bytes(kNew.begin(), kNew.begin() + 100));
  for (bool keep_existing : {false, true}) {
    const std::string g = dir / "g";
    write_file(g, kOld);
    OutputFile out;
    ASSERT_EQ(out.open(keep_existing ? dir / "h" : g, keep_existing), OutputStatus::opened);
    ASSERT_TRUE(out.write(kNew.data(), 100));
    if (keep_existing) write_file(dir / "h", kOld);  // appeared meanwhile
    EXPECT_FALSE(out.salvage());
    EXPECT_EQ(out.error(), EEXIST);
    EXPECT_EQ(read_file(keep_existing ? dir / "h" : g), kOld);
  }
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"f", "g", "h"}));
}

// An interrupt while the temporary is in hand removes it and ends the process
// by the same signal; the old file stays. After the commit nothing is removed.
TEST_F(Output, InterruptRemovesTheTemporary) {
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    for (bool committed : {false, true}) {
      SCOPED_TRACE(std::to_string(signal_number) + (committed ? " committed" : ""));
      write_file(f, kOld);
      const int status = in_child([&] {
        ::signal(signal_number, SIG_DFL);
        install_interrupt_cleanup();
        OutputFile out;
        if (out.open(f, false) != OutputStatus::opened) ::_exit(10);
        out.write(kNew.data(), kNew.size());
        if (committed && !out.commit()) ::_exit(11);
        ::raise(signal_number);
        ::_exit(12);
      });
      ASSERT_TRUE(WIFSIGNALED(status)) << status;
      EXPECT_EQ(WTERMSIG(status), signal_number);
      EXPECT_EQ(read_file(f), committed ? kNew : kOld);
      EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"f"});
    }
  }
}

// The same with the signal sent from outside while the child keeps writing.
TEST_F(Output, InterruptFromOutsideWhileWriting) {
  write_file(f, kOld);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(20);
    install_interrupt_cleanup();
    OutputFile out;
    if (out.open(f, false) != OutputStatus::opened) ::_exit(10);
    for (;;) {
      if (!out.write(kNew.data(), 100)) ::_exit(11);
      std::fflush(out.stream());
    }
  }
  // Wait for the temporary to hold some bytes, then interrupt.
  for (int i = 0; i < 2000 && entries(dir.path()).size() < 2; ++i) ::usleep(1000);
  ::usleep(20000);
  ASSERT_EQ(entries(dir.path()).size(), 2u);
  ::kill(pid, SIGINT);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  EXPECT_EQ(read_file(f), kOld);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"f"});
}

TEST_F(Output, IgnoredSignalsStayIgnored) {
  const int status = in_child([&] {
    ::signal(SIGHUP, SIG_IGN);
    install_interrupt_cleanup();
    OutputFile out;
    if (out.open(f, false) != OutputStatus::opened) ::_exit(10);
    ::raise(SIGHUP);
    if (!out.commit()) ::_exit(11);
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"f"});
}

// A signal that comes while a registration is updated waits for its end, also
// when the process has other threads the system may hand the signal to.
TEST_F(Output, HeldSignalsArriveAfterTheHold) {
  for (bool other_thread : {false, true}) {
    SCOPED_TRACE(other_thread ? "sent to the process, another thread running" : "raised");
    const int status = in_child([&] {
      install_interrupt_cleanup();
      InterruptCleanup cleanup;
      std::thread spinner;
      if (other_thread) spinner = std::thread([] {
          for (;;) ::usleep(1000);
        });
      {
        InterruptHold hold;
        write_file(f, kOld);
        if (other_thread) {
          ::kill(::getpid(), SIGTERM);  // only the spinner can take it now
          ::usleep(100000);
        } else {
          ::raise(SIGTERM);
        }
        if (!cleanup.arm(f.c_str())) ::_exit(10);
      }
      ::_exit(11);
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_FALSE(exists(f));
  }
}

}  // namespace
}  // namespace qep::test
