// Child processes of the program: started without a shell from an argument vector, hidden
// from the terminal (own session, standard input from /dev/null), with both output streams
// copied into a byte writer, and ended together with the program even when it is killed.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/byte_writer.h"
#include "base/result.h"

namespace quorvanta::platform {

// Receives a child's output as it arrives; both output streams share one writer. Called from
// the process's reader thread; its result is not looked at.
using ByteWriter = base::ByteWriter;

struct ProcessOptions {
  std::string Program;            // full path of the program; no search in PATH
  std::vector<std::string> Args;  // arguments after the program name, passed unchanged
  std::string WorkingDir;         // empty: the program's own working folder
  // Variables set in the child in addition to the inherited environment (replacing variables
  // of the same name). Passed this way, values never show in the process's command line.
  std::vector<std::pair<std::string, std::string>> Env;
  ByteWriter* Output = nullptr;  // null: the output is read and dropped
};

class ChildProcess {
 public:
  // Starts the child. It runs in a process group of its own and receives SIGKILL when the
  // program ends in any way.
  static base::Result<std::unique_ptr<ChildProcess>> Start(const ProcessOptions& options);

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Stops the child and waits for it.
  ~ChildProcess();

  [[nodiscard]] pid_t Pid() const { return pid_; }

  // Ends the child's process group with SIGKILL. Runs once; every call returns the first
  // result. When the child had already ended the error says "process already finished".
  base::Status Stop();

  // Blocks until the child has ended and its output has been read. An exit status other than
  // zero is an error ("exit status 1", "signal: killed"). May be called from several threads.
  base::Status Wait();

 private:
  ChildProcess(pid_t pid, int outputFd, ByteWriter* output);
  struct State;
  pid_t pid_;
  std::shared_ptr<State> state_;
};

}  // namespace quorvanta::platform
