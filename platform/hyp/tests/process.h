// Test helpers that run programs of the build: a program with its standard
// output on a pipe, read line by line, and a program run to its end. They
// need nothing of the hypervisor's headers, so the framework's tests (whose
// uuid_t is their own) use them too.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

extern char **environ;

namespace hyp::test {

inline std::string build_dir() {
  const char *b = getenv("WY_BUILD_DIR");
  return b ? b : ".";
}
inline std::string program(const char *name) { return build_dir() + "/bin/" + name; }

// A program started with its standard output on a pipe, read line by line.
class Process {
 public:
  Process(const std::string &prog, const std::vector<std::string> &args) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], STDOUT_FILENO);
    std::vector<std::string> all{prog};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, prog.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(p[1]);
    out_ = p[0];
  }
  ~Process() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  Process(const Process &) = delete;
  Process &operator=(const Process &) = delete;

  // Reads until a line that begins with `prefix` (true) or the end (false).
  bool wait_for(const std::string &prefix) {
    for (;;) {
      size_t nl;
      while ((nl = buf_.find('\n', seen_)) != std::string::npos) {
        std::string line = buf_.substr(seen_, nl - seen_);
        seen_ = nl + 1;
        if (line.rfind(prefix, 0) == 0) return true;
      }
      if (!read_some()) return false;
    }
  }
  // Signals the program (sig 0: none), reads to the end; its exit status.
  int stop(int sig) {
    if (pid_ <= 0) return -1;
    if (sig) kill(pid_, sig);
    while (read_some()) {
    }
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  const std::string &output() const { return buf_; }

 private:
  bool read_some() {
    char b[4096];
    ssize_t n;
    do {
      n = read(out_, b, sizeof(b));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    buf_.append(b, size_t(n));
    return true;
  }
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_;
  size_t seen_ = 0;
};

// A program's exit status and standard output, once it has ended.
struct Run {
  int status = -1;
  std::string out;
};

inline Run run(const std::string &prog, const std::vector<std::string> &args) {
  Process p(prog, args);
  Run r;
  r.status = p.stop(0);
  r.out = p.output();
  return r;
}

}  // namespace hyp::test
