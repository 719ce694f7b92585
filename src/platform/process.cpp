#include "platform/process.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "base/format.h"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace quorvanta::platform {
namespace {

// Everything the forked child needs, prepared before the fork so that the child itself only
// calls async-signal-safe functions.
struct SpawnRequest {
  const char* program = nullptr;
  std::vector<char*> argv;
  std::vector<char*> envp;
  const char* workingDir = nullptr;
  int outputFd = -1;  // write end of the output pipe
  int errorFd = -1;   // write end of the exec-error pipe (close-on-exec)
  int nullFd = -1;    // /dev/null for standard input
  pid_t parent = 0;
  // Result, set by the spawner thread.
  bool done = false;
  pid_t pid = -1;
  int forkErrno = 0;
};

void ReportAndExit(int fd, int err) {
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
      dup2(r.outputFd, STDERR_FILENO) < 0) {
    ReportAndExit(r.errorFd, errno);
  }
  if (r.workingDir != nullptr && chdir(r.workingDir) != 0) {
    ReportAndExit(r.errorFd, errno);
  }
  execve(r.program, r.argv.data(), r.envp.data());
  ReportAndExit(r.errorFd, errno);
  _exit(127);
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

std::vector<std::string> BuildEnvironment(const ProcessOptions& options) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [key, value] : options.Env) {
      replaced = replaced || key == name;
    }
    if (!replaced) {
      env.emplace_back(entry);
    }
  }
  for (const auto& [key, value] : options.Env) {
    std::string entry = key;
    entry += '=';
    entry += value;
    env.push_back(std::move(entry));
  }
  return env;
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

}  // namespace

struct ChildProcess::State {
  std::mutex mu;
  bool reaped = false;
  int status = 0;
  bool stopped = false;
  base::Status stopResult;
  std::once_flag joinOnce;
  std::thread reader;
};

ChildProcess::ChildProcess(pid_t pid, int outputFd, ByteWriter* output)
    : pid_(pid), state_(std::make_shared<State>()) {
  state_->reader = std::thread([outputFd, output] {
    char buffer[16384];
    for (;;) {
      const ssize_t n = read(outputFd, buffer, sizeof(buffer));
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        break;
      }
      if (output != nullptr) {
        static_cast<void>(output->Write(std::string_view(buffer, static_cast<size_t>(n))));
      }
    }
    close(outputFd);
  });
}

ChildProcess::~ChildProcess() {
  (void)Stop();
  (void)Wait();
}

base::Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const ProcessOptions& options) {
  Fd outRead;
  Fd outWrite;
  Fd errRead;
  Fd errWrite;
  QV_RETURN_IF_ERROR(MakePipe(&outRead, &outWrite));
  QV_RETURN_IF_ERROR(MakePipe(&errRead, &errWrite));
  Fd nullFd(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (nullFd.get() < 0) {
    return base::Error::Format("open /dev/null: {}", base::ErrnoText(errno));
  }

  std::vector<std::string> argStrings;
  argStrings.reserve(options.Args.size() + 1);
  argStrings.push_back(options.Program);
  argStrings.insert(argStrings.end(), options.Args.begin(), options.Args.end());
  std::vector<std::string> envStrings = BuildEnvironment(options);

  SpawnRequest request;
  request.program = options.Program.c_str();
  for (auto& a : argStrings) {
    request.argv.push_back(a.data());
  }
  request.argv.push_back(nullptr);
  for (auto& e : envStrings) {
    request.envp.push_back(e.data());
  }
  request.envp.push_back(nullptr);
  request.workingDir = options.WorkingDir.empty() ? nullptr : options.WorkingDir.c_str();
  request.outputFd = outWrite.get();
  request.errorFd = errWrite.get();
  request.nullFd = nullFd.get();
  request.parent = getpid();

  Spawner::Get().Spawn(&request);
  outWrite.Close();
  errWrite.Close();
  if (request.pid < 0) {
    return base::Error::Format("fork/exec {}: {}", options.Program,
                               base::ErrnoText(request.forkErrno));
  }

  int childErrno = 0;
  ssize_t n = 0;
  do {
    n = read(errRead.get(), &childErrno, sizeof(childErrno));
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    int status = 0;
    while (waitpid(request.pid, &status, 0) < 0 && errno == EINTR) {
    }
    return base::Error::Format("fork/exec {}: {}", options.Program, base::ErrnoText(childErrno));
  }
  return std::unique_ptr<ChildProcess>(
      new ChildProcess(request.pid, outRead.Release(), options.Output));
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
      while (waitpid(pid_, &state_->status, 0) < 0 && errno == EINTR) {
      }
      state_->reaped = true;
    }
    status = state_->status;
  }
  std::call_once(state_->joinOnce, [this] { state_->reader.join(); });
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    return base::Ok();
  }
  return base::Error(ExitText(status));
}

}  // namespace quorvanta::platform
