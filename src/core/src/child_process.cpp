#include "quorix/core/child_process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <string_view>

#include "quorix/core/errors.hpp"

namespace quorix::core {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPollMillis = 200;
constexpr auto kCounterInterval = std::chrono::seconds(1);
constexpr auto kTermGrace = std::chrono::seconds(2);
// How long a killed group may take to be gone (its processes hold files,
// such as a DuckDB database's lock, until they have exited).
constexpr auto kGoneWait = std::chrono::seconds(5);

// The children under way, and whether new ones are refused. Never
// destroyed: a thread may still end a child while the process exits.
struct Registry {
  std::mutex mutex;
  std::condition_variable idle;
  int running = 0;
  std::atomic<bool> stopping{false};
};

Registry& registry() {
  static Registry* shared = new Registry;
  return *shared;
}

// One child under way, counted from before it starts until it is reaped.
class Running {
 public:
  Running() {
    std::lock_guard<std::mutex> held(registry().mutex);
    if (registry().stopping.load()) {
      throw RuntimeFailure("the process is being interrupted: no new process is started");
    }
    ++registry().running;
  }
  ~Running() {
    std::lock_guard<std::mutex> held(registry().mutex);
    --registry().running;
    registry().idle.notify_all();
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
};

[[noreturn]] void fail(const std::string& what) {
  throw RuntimeFailure(what + ": " + std::strerror(errno));
}

// The text of a file under /proc, empty when it cannot be read. Plain reads:
// a process that ends while its file is read makes the read fail with ESRCH,
// which a file stream would throw out of the watch.
std::string proc_text(const std::string& path) {
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

struct ProcStat {
  char state = '?';
  long group = -1;
};

// The state and process group of /proc/<pid> (group -1 when unreadable).
ProcStat proc_stat(const std::string& pid) {
  std::string text = proc_text("/proc/" + pid + "/stat");
  size_t close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(text.substr(close + 1));
  std::string state;
  long parent = 0, group = -1;
  fields >> state >> parent >> group;
  if (!fields || state.empty()) return {};
  return {state[0], group};
}

long process_group_of(const std::string& pid) { return proc_stat(pid).group; }

// Whether a process of the group is still alive (a zombie holds nothing).
bool group_alive(pid_t group) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return false;
  bool alive = false;
  while (dirent* entry = ::readdir(proc)) {
    const char* name = entry->d_name;
    if (name[0] < '0' || name[0] > '9') continue;
    ProcStat stat = proc_stat(name);
    if (stat.group == group && stat.state != 'Z' && stat.state != 'X') {
      alive = true;
      break;
    }
  }
  ::closedir(proc);
  return alive;
}

// Whether a process of the group moved data since the last call (from the
// kernel's rchar and wchar): a child that moves data makes progress even
// when it prints nothing. `seen` keeps the most each process has moved.
// Eight bytes of each read or write call are left out: an idle Go program
// (the engine) wakes its own poller now and then by writing and reading an
// 8-byte event counter, which moves no data.
bool group_moved(pid_t group, std::map<long, long long>& seen) {
  bool moved = false;
  DIR* proc = ::opendir("/proc");
  if (!proc) return false;
  while (dirent* entry = ::readdir(proc)) {
    const char* name = entry->d_name;
    if (name[0] < '0' || name[0] > '9') continue;
    if (process_group_of(name) != group) continue;
    std::istringstream io(proc_text(std::string("/proc/") + name + "/io"));
    std::string key;
    long long value = 0, data = 0;
    while (io >> key >> value) {
      if (key == "rchar:" || key == "wchar:") data += value;
      if (key == "syscr:" || key == "syscw:") data -= 8 * value;
    }
    auto [at, added] = seen.try_emplace(std::atol(name), data);
    if (added || data > at->second) moved = true;
    if (data > at->second) at->second = data;
  }
  ::closedir(proc);
  return moved;
}

// Whether /proc/<pid> is blocked in a read of its standard input (system
// call 0 on descriptor 0) and that input is a pipe.
bool reads_piped_input(const std::string& pid) {
  std::istringstream syscall(proc_text("/proc/" + pid + "/syscall"));
  std::string number, first;
  if (!(syscall >> number >> first) || number != "0" || first != "0x0") return false;
  char target[64] = {};
  ssize_t n = ::readlink(("/proc/" + pid + "/fd/0").c_str(), target, sizeof target - 1);
  return n > 0 && std::string_view(target, static_cast<size_t>(n)).starts_with("pipe:");
}

// Whether every process of the group besides `child` waits for input on a
// pipe, or none is left alive (a helper that has ended, a zombie included,
// answers nothing: the engine waits on it in vain). Unreadable states count
// as not waiting.
bool helpers_wait_for_input(pid_t group, pid_t child) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return false;
  bool all = true;
  while (dirent* entry = ::readdir(proc)) {
    const char* name = entry->d_name;
    if (name[0] < '0' || name[0] > '9') continue;
    if (std::atol(name) == child) continue;
    ProcStat stat = proc_stat(name);
    if (stat.group != group || stat.state == 'Z' || stat.state == 'X') continue;
    if (!reads_piped_input(name)) {
      all = false;
      break;
    }
  }
  ::closedir(proc);
  return all;
}

std::vector<char*> pointers(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (const auto& text : texts) out.push_back(const_cast<char*>(text.c_str()));
  out.push_back(nullptr);
  return out;
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Reads what is available without blocking; false at end of file.
bool drain(int fd, std::string& out) {
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

// Kills whatever is left of the child's group, reaps the child and waits
// (a few seconds at most) until no process of the group is alive.
int kill_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  auto deadline = Clock::now() + kGoneWait;
  while (group_alive(pid) && Clock::now() < deadline) {
    ::kill(-pid, SIGKILL);
    ::usleep(20000);
  }
  return exit_code_of(status);
}

// Ends the child and its group: a polite request first, then SIGKILL.
int end_group(pid_t pid) {
  ::kill(-pid, SIGTERM);
  auto deadline = Clock::now() + kTermGrace;
  while (Clock::now() < deadline) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid) {
      break;
    }
    ::usleep(20000);
  }
  return kill_and_reap(pid);
}

}  // namespace

ChildOutcome run_child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       const ChildWatch& watch) {
  if (argv.empty()) throw RuntimeFailure("no program to run");
  std::vector<char*> args = pointers(argv);
  std::vector<char*> envp = pointers(env);
  Running counted;

  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0) fail("cannot open /dev/null");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ::close(null_fd);
    fail("cannot create a pipe");
  }
  pid_t parent = ::getpid();
  // vfork, as CPython's subprocess does: no fork handlers of the process's
  // libraries run in the child, which only makes system calls until exec.
  pid_t pid = ::vfork();
  if (pid < 0) {
    ::close(null_fd);
    ::close(fds[0]);
    ::close(fds[1]);
    fail("cannot start " + argv[0]);
  }
  if (pid == 0) {
    // Only system calls between vfork and exec.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(null_fd, 0);
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::execve(args[0], args.data(), envp.data());
    static const char kMessage[] = "cannot run the engine executable\n";
    ssize_t ignored = ::write(2, kMessage, sizeof kMessage - 1);
    (void)ignored;
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // also here: no race with the first kill
  ::close(null_fd);
  ::close(fds[1]);
  int out_fd = fds[0];
  ::fcntl(out_fd, F_SETFL, ::fcntl(out_fd, F_GETFL) | O_NONBLOCK);

  ChildOutcome outcome;
  bool open = true;
  auto last_progress = Clock::now();
  auto next_count = last_progress + kCounterInterval;
  std::map<long, long long> io;
  group_moved(pid, io);
  while (true) {
    if (open) {
      pollfd item{out_fd, POLLIN, 0};
      int ready = ::poll(&item, 1, kPollMillis);
      if (ready > 0) {
        size_t before = outcome.output.size();
        open = drain(out_fd, outcome.output);
        if (outcome.output.size() != before) last_progress = Clock::now();
      }
    } else {
      ::poll(nullptr, 0, kPollMillis);
    }
    // Looked at without reaping: while the child is a zombie its number, and
    // so its group's, cannot be reused by another process.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid) {
      if (open) drain(out_fd, outcome.output);
      outcome.exit_code = kill_and_reap(pid);  // nothing of the run outlives it
      break;
    }
    if (registry().stopping.load() || (watch.should_stop && watch.should_stop())) {
      outcome.stopped = true;
      outcome.exit_code = end_group(pid);
      break;
    }
    auto now = Clock::now();
    if (now >= next_count) {
      next_count = now + kCounterInterval;
      if (group_moved(pid, io)) last_progress = now;
    }
    double quiet = std::chrono::duration<double>(now - last_progress).count();
    if (watch.deadlock_seconds > 0 && quiet >= watch.deadlock_seconds &&
        helpers_wait_for_input(pid, pid)) {
      outcome.deadlocked = true;
      outcome.exit_code = end_group(pid);
      break;
    }
    if (watch.stall_seconds > 0 && quiet >= watch.stall_seconds) {
      outcome.stalled = true;
      outcome.exit_code = end_group(pid);
      break;
    }
  }
  ::close(out_fd);
  return outcome;
}

bool stop_children(double wait_seconds) {
  Registry& shared = registry();
  shared.stopping.store(true);
  std::unique_lock<std::mutex> held(shared.mutex);
  return shared.idle.wait_for(held, std::chrono::duration<double>(wait_seconds),
                              [&] { return shared.running == 0; });
}

void resume_children() { registry().stopping.store(false); }

bool children_stopped() { return registry().stopping.load(); }

namespace {

volatile sig_atomic_t exit_code_on_signal = 0;

void exit_with_settled_code(int) { _exit(exit_code_on_signal); }

}  // namespace

void exit_on_signals(const std::vector<int>& signals, int code) {
  exit_code_on_signal = code;
  struct sigaction action{};
  action.sa_handler = exit_with_settled_code;
  sigfillset(&action.sa_mask);
  for (int signum : signals) {
    if (sigaction(signum, &action, nullptr) != 0) {
      throw RuntimeFailure(std::string("cannot handle signal ") + std::to_string(signum) + ": " +
                           std::strerror(errno));
    }
  }
}

}  // namespace quorix::core
