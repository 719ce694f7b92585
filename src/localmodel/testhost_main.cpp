// A stand-in for the program in the local-model tests: takes the instance lock of a folder,
// starts the model server, prints "ready <server pid>" and waits to be killed.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "base/context.h"
#include "localmodel/instance_lock.h"
#include "localmodel/runtime.h"

namespace {

// The children of this process, read from every thread's list.
std::string ChildPids() {
  std::string pids;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (dirent* e = readdir(tasks)) {  // NOLINT(concurrency-mt-unsafe)
      if (e->d_name[0] == '.') {
        continue;
      }
      std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/children");
      std::string pid;
      while (in >> pid) {
        pids += " " + pid;
      }
    }
    closedir(tasks);
  }
  return pids;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quorvanta;  // NOLINT(google-build-using-namespace)
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s FOLDER SERVER MODEL\n", argv[0]);
    return 2;
  }
  auto lock = localmodel::InstanceLock::AcquireInstanceLock(argv[1]);
  if (!lock.ok()) {
    std::printf("error %s\n", lock.error().Message().c_str());
    return 1;
  }
  localmodel::RuntimeConfig config;
  config.Layout = {argv[2], std::string(argv[2]).substr(0, std::string(argv[2]).rfind('/')),
                   argv[3]};
  config.Profile = "generic";
  config.NumCtx = 256;
  config.NumPredict = 4;
  config.StartupTimeout = std::chrono::seconds(60);
  auto runtime = localmodel::Runtime::Start(base::Context::Background(), config, nullptr);
  if (!runtime.ok()) {
    std::printf("error %s\n", runtime.error().Message().c_str());
    return 1;
  }
  std::printf("ready%s\n", ChildPids().c_str());
  std::fflush(stdout);
  pause();
  return 0;
}
