#include "platform/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/format.h"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace quorvanta::platform {
namespace {

// Everything the forked child needs, prepared before the fork so that the child itself only
// calls async-signal-safe functions.
struct SpawnRequest {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* workingDir = nullptr;
  int outputFd = -1;       // write end of the standard output pipe
  int errorOutputFd = -1;  // write end of the standard error pipe (may be outputFd)
  int errorFd = -1;        // write end of the exec-error pipe (close-on-exec)
  int nullFd = -1;         // /dev/null for standard input
  pid_t parent = 0;
  // Result, set by the spawner thread.
  bool done = false;
  pid_t pid = -1;
  int forkErrno = 0;
};

[[noreturn]] void ReportAndExit(int fd, int err) {
  ssize_t ignored = write(fd, &err, sizeof(err));
  (void)ignored;
  _exit(127);
}

[[noreturn]] void RunChild(const SpawnRequest& r) {
  // Hidden from the terminal: a session and process group of its own.
  setsid();
  // The child dies with the spawner thread, which lives as long as the program. The parent may
  // have died between fork and prctl; then the signal would never come.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != r.parent) {
    _exit(127);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);  // NOLINT(cert-err33-c)
  if (dup2(r.nullFd, STDIN_FILENO) < 0 || dup2(r.outputFd, STDOUT_FILENO) < 0 ||
      dup2(r.errorOutputFd, STDERR_FILENO) < 0) {
    ReportAndExit(r.errorFd, errno);
  }
  if (r.workingDir != nullptr && chdir(r.workingDir) != 0) {
    ReportAndExit(r.errorFd, errno);
  }
  execve(r.program, r.argv, r.envp);
  ReportAndExit(r.errorFd, errno);
}

// The thread that forks every child. PR_SET_PDEATHSIG fires when the forking thread ends, so
// children are forked here, on a thread that never ends before the program does.
class Spawner {
 public:
  static Spawner& Get() {
    static std::mutex mu;
    static Spawner* instance = nullptr;
    std::lock_guard<std::mutex> lock(mu);
    // After a fork of the whole program the thread does not exist in the copy.
    if (instance == nullptr || instance->owner_ != getpid()) {
      instance = new Spawner();  // NOLINT: lives until the program ends, by design
    }
    return *instance;
  }

  void Spawn(SpawnRequest* request) {
    std::unique_lock<std::mutex> lock(mu_);
    queue_.push_back(request);
    cv_.notify_all();
    cv_.wait(lock, [&] { return request->done; });
  }

 private:
  Spawner() : owner_(getpid()) {
    std::thread([this] { Run(); }).detach();
  }

  void Run() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !queue_.empty(); });
      SpawnRequest* r = queue_.front();
      queue_.pop_front();
      const pid_t pid = fork();
      if (pid == 0) {
        RunChild(*r);
      }
      r->pid = pid;
      r->forkErrno = pid < 0 ? errno : 0;
      r->done = true;
      cv_.notify_all();
    }
  }

  pid_t owner_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<SpawnRequest*> queue_;
};

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  [[nodiscard]] int get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }
  void Close() {
    if (fd_ >= 0) {
      close(fd_);
      fd_ = -1;
    }
  }

 private:
  int fd_ = -1;
};

base::Status MakePipe(Fd* readEnd, Fd* writeEnd) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return base::Error::Format("create pipe: {}", base::ErrnoText(errno));
  }
  readEnd->Reset(fds[0]);
  writeEnd->Reset(fds[1]);
  return base::Ok();
}

// The argument and environment vectors of a command, built before a fork so that the child
// only has to pass them on.
class ExecVectors {
 public:
  explicit ExecVectors(const Command& command) {
    args_.reserve(command.Args.size() + 1);
    args_.push_back(command.Program);
    args_.insert(args_.end(), command.Args.begin(), command.Args.end());
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string_view entry(*e);
      const std::string_view name = entry.substr(0, entry.find('='));
      bool replaced = false;
      for (const auto& [key, value] : command.Env) {
        replaced = replaced || key == name;
      }
      if (!replaced) {
        env_.emplace_back(entry);
      }
    }
    for (const auto& [key, value] : command.Env) {
      std::string entry = key;
      entry += '=';
      entry += value;
      env_.push_back(std::move(entry));
    }
    for (auto& a : args_) {
      argv_.push_back(a.data());
    }
    argv_.push_back(nullptr);
    for (auto& e : env_) {
      envp_.push_back(e.data());
    }
    envp_.push_back(nullptr);
  }
  ExecVectors(const ExecVectors&) = delete;
  ExecVectors& operator=(const ExecVectors&) = delete;
  ~ExecVectors() = default;

  [[nodiscard]] char* const* Argv() const { return argv_.data(); }
  [[nodiscard]] char* const* Envp() const { return envp_.data(); }

 private:
  std::vector<std::string> args_;
  std::vector<std::string> env_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

// Reads the errno that a child writes to the exec-error pipe before it gives up; 0 when the
// pipe closed without one (the program was executed).
int ReadExecErrno(int fd) {
  int childErrno = 0;
  ssize_t n = 0;
  do {
    n = read(fd, &childErrno, sizeof(childErrno));
  } while (n < 0 && errno == EINTR);
  return n > 0 ? childErrno : 0;
}

void ReapBlocking(pid_t pid, int* status) {
  while (waitpid(pid, status, 0) < 0 && errno == EINTR) {
  }
}

std::string ExitText(int status) {
  if (WIFEXITED(status)) {
    return fmt::format("exit status {}", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    const char* name = strsignal(WTERMSIG(status));
    return fmt::format("signal: {}", base::ToLowerASCII(name != nullptr ? name : "unknown"));
  }
  return fmt::format("wait status {}", status);
}

// Copies each descriptor's bytes into its writer until every one of them reaches its end.
void CopyOutputs(const std::vector<std::pair<int, ByteWriter*>>& outputs) {
  std::vector<pollfd> fds;
  fds.reserve(outputs.size());
  for (const auto& [fd, writer] : outputs) {
    fds.push_back(pollfd{fd, POLLIN, 0});
  }
  char buffer[16384];
  size_t remaining = fds.size();
  while (remaining > 0) {
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      const ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        continue;
      }
      if (n <= 0) {
        fds[i].fd = -1;  // poll skips negative descriptors
        --remaining;
        continue;
      }
      if (ByteWriter* writer = outputs[i].second; writer != nullptr) {
        static_cast<void>(writer->Write(std::string_view(buffer, static_cast<size_t>(n))));
      }
    }
  }
  for (const auto& [fd, writer] : outputs) {
    close(fd);
  }
}

}  // namespace

struct ChildProcess::State {
  std::mutex mu;
  bool reaped = false;
  int status = 0;
  bool stopped = false;
  base::Status stopResult;
  std::once_flag joinOnce;
  std::thread reader;
  // The lifetime watcher, ended by Wait once the child has been reaped.
  std::optional<base::Context> watch;
  std::thread watcher;
};

ChildProcess::ChildProcess(pid_t pid, std::vector<std::pair<int, ByteWriter*>> outputs,
                           const std::optional<base::Context>& lifetime)
    : pid_(pid), state_(std::make_shared<State>()) {
  state_->reader = std::thread([outputs = std::move(outputs)] { CopyOutputs(outputs); });
  if (lifetime) {
    // Ends when the lifetime does, or when Wait has reaped the child and cancels it.
    state_->watch = base::Context::WithCancel(*lifetime);
    state_->watcher = std::thread([this, watch = *state_->watch, lifetime = *lifetime] {
      watch.Wait();
      if (lifetime.Done()) {
        (void)Stop();
      }
    });
  }
}

ChildProcess::~ChildProcess() {
  (void)Stop();
  (void)Wait();
}

base::Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const ProcessOptions& options) {
  Fd outRead;
  Fd outWrite;
  Fd errOutRead;
  Fd errOutWrite;
  Fd errRead;
  Fd errWrite;
  QV_RETURN_IF_ERROR(MakePipe(&outRead, &outWrite));
  const bool separate = options.ErrorOutput != nullptr;
  if (separate) {
    QV_RETURN_IF_ERROR(MakePipe(&errOutRead, &errOutWrite));
  }
  QV_RETURN_IF_ERROR(MakePipe(&errRead, &errWrite));
  Fd nullFd(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (nullFd.get() < 0) {
    return base::Error::Format("open /dev/null: {}", base::ErrnoText(errno));
  }

  const ExecVectors vectors(options);
  SpawnRequest request;
  request.program = options.Program.c_str();
  request.argv = vectors.Argv();
  request.envp = vectors.Envp();
  request.workingDir = options.WorkingDir.empty() ? nullptr : options.WorkingDir.c_str();
  request.outputFd = outWrite.get();
  request.errorOutputFd = separate ? errOutWrite.get() : outWrite.get();
  request.errorFd = errWrite.get();
  request.nullFd = nullFd.get();
  request.parent = getpid();

  Spawner::Get().Spawn(&request);
  outWrite.Close();
  errOutWrite.Close();
  errWrite.Close();
  if (request.pid < 0) {
    return base::Error::Format("fork/exec {}: {}", options.Program,
                               base::ErrnoText(request.forkErrno));
  }
  if (const int childErrno = ReadExecErrno(errRead.get()); childErrno != 0) {
    int status = 0;
    ReapBlocking(request.pid, &status);
    return base::Error::Format("fork/exec {}: {}", options.Program, base::ErrnoText(childErrno));
  }
  std::vector<std::pair<int, ByteWriter*>> outputs{{outRead.Release(), options.Output}};
  if (separate) {
    outputs.emplace_back(errOutRead.Release(), options.ErrorOutput);
  }
  return std::unique_ptr<ChildProcess>(
      new ChildProcess(request.pid, std::move(outputs), options.Lifetime));
}

base::Status ChildProcess::Stop() {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->stopped) {
    return state_->stopResult;
  }
  state_->stopped = true;
  if (state_->reaped) {
    state_->stopResult = base::Error("process already finished");
    return state_->stopResult;
  }
  siginfo_t info{};
  const bool exited =
      waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
      info.si_pid == pid_;
  // The group id stays valid while the unreaped leader exists, so helpers it started end too.
  if (kill(-pid_, SIGKILL) != 0 && errno != ESRCH) {
    state_->stopResult = base::Error::Format("stop process {}: {}", pid_, base::ErrnoText(errno));
  } else if (exited) {
    state_->stopResult = base::Error("process already finished");
  }
  return state_->stopResult;
}

base::Status ChildProcess::Wait() {
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) {
      break;  // already reaped by another caller
    }
  }
  int status = 0;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!state_->reaped) {
      ReapBlocking(pid_, &state_->status);
      state_->reaped = true;
    }
    status = state_->status;
  }
  std::call_once(state_->joinOnce, [this] {
    if (state_->watch) {
      state_->watch->Cancel();
      state_->watcher.join();
    }
    state_->reader.join();
  });
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    return base::Ok();
  }
  return base::Error(ExitText(status));
}

base::Result<pid_t> StartDetached(const Command& command) {
  Fd pidRead;
  Fd pidWrite;
  Fd errRead;
  Fd errWrite;
  QV_RETURN_IF_ERROR(MakePipe(&pidRead, &pidWrite));
  QV_RETURN_IF_ERROR(MakePipe(&errRead, &errWrite));
  Fd nullFd(open("/dev/null", O_RDWR | O_CLOEXEC));
  if (nullFd.get() < 0) {
    return base::Error::Format("open /dev/null: {}", base::ErrnoText(errno));
  }
  const ExecVectors vectors(command);
  const char* workingDir = command.WorkingDir.empty() ? nullptr : command.WorkingDir.c_str();

  // Two forks: the first child forks the program and exits, so the program is handed to init
  // (or the nearest subreaper) and never becomes a zombie of ours; the program then starts a
  // session of its own. Between fork and exec only async-signal-safe calls run.
  const pid_t first = fork();
  if (first < 0) {
    return base::Error::Format("fork/exec {}: {}", command.Program, base::ErrnoText(errno));
  }
  if (first == 0) {
    const pid_t program = fork();
    if (program != 0) {
      const int err = program < 0 ? errno : 0;
      (void)!write(pidWrite.get(), &program, sizeof(program));
      if (program < 0) {
        ReportAndExit(errWrite.get(), err);
      }
      _exit(0);
    }
    setsid();
    // Nothing of the program stays open in it: every descriptor closes on exec (the kernel may
    // lack close_range; then only those opened close-on-exec close).
    syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);  // NOLINT(cert-err33-c)
    if (dup2(nullFd.get(), STDIN_FILENO) < 0 || dup2(nullFd.get(), STDOUT_FILENO) < 0 ||
        dup2(nullFd.get(), STDERR_FILENO) < 0) {
      ReportAndExit(errWrite.get(), errno);
    }
    if (workingDir != nullptr && chdir(workingDir) != 0) {
      ReportAndExit(errWrite.get(), errno);
    }
    execve(command.Program.c_str(), vectors.Argv(), vectors.Envp());
    ReportAndExit(errWrite.get(), errno);
  }
  pidWrite.Close();
  errWrite.Close();
  int status = 0;
  ReapBlocking(first, &status);
  pid_t program = -1;
  ssize_t n = 0;
  do {
    n = read(pidRead.get(), &program, sizeof(program));
  } while (n < 0 && errno == EINTR);
  // The pipe stays open in the program until it has been executed.
  const int childErrno = ReadExecErrno(errRead.get());
  if (childErrno != 0 || n != static_cast<ssize_t>(sizeof(program)) || program <= 0) {
    return base::Error::Format("fork/exec {}: {}", command.Program,
                               base::ErrnoText(childErrno != 0 ? childErrno : ECHILD));
  }
  return program;
}

}  // namespace quorvanta::platform
