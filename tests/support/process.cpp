/*
 * Spawns a program with posix_spawn, stdin on /dev/null and stdout and stderr on two pipes, then
 * polls both pipes into the result until both reach end of file, killing the child with SIGKILL
 * when stop_when holds or the timeout passes, and finally reaps it. child_environment merges the
 * inherited environment with the caller's changes, and pointers builds the null-terminated argv
 * and envp arrays, which point into those strings and so need them alive until the spawn.
 */
#include "support/process.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tarnwick::testing {

namespace {

std::vector<std::string> child_environment(const ProcessOptions& options) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    // Entries without '=' are dropped; for a repeated name the later entry wins.
    if (eq != std::string_view::npos) vars[std::string(entry.substr(0, eq))] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : options.env) {
    if (value) vars[name] = *value;
    else vars.erase(name);
  }
  std::vector<std::string> out;
  // Built from a std::map, so the child's environment comes out sorted by name.
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// The posix_spawn functions return the error number instead of setting errno, hence strerror(rc).
void check(int rc, const char* what) {
  if (rc != 0) throw std::runtime_error(std::string(what) + ": " + std::strerror(rc));
}

}  // namespace

ProcessResult run_process(const std::filesystem::path& program, const ProcessOptions& options) {
  std::vector<std::string> argv_texts{program.string()};
  argv_texts.insert(argv_texts.end(), options.args.begin(), options.args.end());
  auto env_texts = child_environment(options);
  auto argv = pointers(argv_texts);
  auto envp = pointers(env_texts);

  std::array<int, 2> out_pipe{}, err_pipe{};
  // O_CLOEXEC on all four ends: the child keeps only the dup2 copies on descriptors 1 and 2, so
  // end of file arrives once the child and its heirs close those.
  if (::pipe2(out_pipe.data(), O_CLOEXEC) != 0 || ::pipe2(err_pipe.data(), O_CLOEXEC) != 0)
    throw std::runtime_error("pipe2 failed");

  posix_spawn_file_actions_t actions;
  check(posix_spawn_file_actions_init(&actions), "posix_spawn_file_actions_init");
  check(posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0), "addopen");
  check(posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1), "adddup2");
  check(posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2), "adddup2");
  if (!options.cwd.empty()) check(posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str()), "addchdir");

  pid_t pid = 0;
  int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  // The parent's write ends are closed right after the spawn; otherwise the read ends would never
  // reach end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (spawned != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    check(spawned, "posix_spawn");
  }

  ProcessResult result;
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  std::array<pollfd, 2> fds{{{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&result.out, &result.err};
  int open_fds = 2;
  bool killed = false;
  // Killing does not end the loop: it runs until the dead child's pipes report end of file, so
  // output written before the kill is kept.
  while (open_fds > 0) {
    if (!killed && options.stop_when && options.stop_when(result)) {
      result.stopped = true;
      ::kill(pid, SIGKILL);
      killed = true;
    }
    if (!killed && std::chrono::steady_clock::now() >= deadline) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      killed = true;
    }
    // The 100 ms wait makes stop_when and the deadline get checked even while the child is silent.
    int ready = ::poll(fds.data(), fds.size(), 100);
    if (ready < 0 && errno != EINTR) break;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // POLLHUP without data makes read() return 0, which closes that pipe.
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buf[4096];
      auto n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }

  int status = 0;
  // Blocks until the child has ended, retrying after signals, and reaps it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal, including the SIGKILL above, leaves exit_code empty.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

}  // namespace tarnwick::testing
