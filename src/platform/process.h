// Child processes of the program, started without a shell from an argument vector and hidden
// from the terminal (own session, standard input from /dev/null). Two kinds:
// - ChildProcess: tied to the program (it ends with the program even when the program is
//   killed, and may be tied to a context as well), its output streams copied into byte writers.
// - StartDetached: a program that outlives this one (the updater, a restarted program, a file
//   manager), not waited for.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/byte_writer.h"
#include "base/context.h"
#include "base/result.h"

namespace quorvanta::platform {

// Receives a child's output as it arrives. Called from the process's reader thread; its result
// is not looked at.
using ByteWriter = base::ByteWriter;

// What to run.
struct Command {
  std::string Program;            // full path of the program; no search in PATH
  std::vector<std::string> Args;  // arguments after the program name, passed unchanged
  std::string WorkingDir;         // empty: the program's own working folder
  // Variables set in the child in addition to the inherited environment (replacing variables
  // of the same name). Passed this way, values never show in the process's command line.
  std::vector<std::pair<std::string, std::string>> Env;
};

struct ProcessOptions : Command {
  ByteWriter* Output = nullptr;  // standard output; null: read and dropped
  // Standard error; null: it goes with standard output to Output.
  ByteWriter* ErrorOutput = nullptr;
  // The child's process group is killed when this context ends (cancelled or past its
  // deadline), as Stop does; none: only the end of the program ends it.
  std::optional<base::Context> Lifetime;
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
  struct State;
  ChildProcess(pid_t pid, std::vector<std::pair<int, ByteWriter*>> outputs,
               const std::optional<base::Context>& lifetime);
  pid_t pid_;
  std::shared_ptr<State> state_;
};

// Starts a program that is not tied to this one: it runs in a session of its own, is not a
// child of this process (nobody here waits for it), inherits no open file of the program, and
// keeps running after the program has ended. Its standard streams are /dev/null. Returns its
// process id once the program has been executed.
base::Result<pid_t> StartDetached(const Command& command);

}  // namespace quorvanta::platform
