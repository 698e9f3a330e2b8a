// Runs a built program in the current folder with its output caught and its
// peak memory measured, for the tests that feed the programs bad input.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// 1 in builds with AddressSanitizer (gcc names it with a macro, clang only
// through __has_feature). Its shadow memory does not fit in a limited
// address space, so those builds run the programs without the limit.
#if defined(__SANITIZE_ADDRESS__)
#define RWC_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RWC_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef RWC_ADDRESS_SANITIZER
#define RWC_ADDRESS_SANITIZER 0
#endif

struct ProgramRun {
  bool exited = false;  // false when the program died of a signal
  int status = -1;      // exit status when exited
  int signal = 0;
  std::string out, err;
  long peakKb = 0;      // largest resident set, kilobytes
  // The same for a program that does nothing, started the same way. A forked
  // child counts the pages it shares with this test process until it runs
  // the program, so only the difference is the program's own.
  long baselineKb = 0;
  long OwnPeakKb() const { return peakKb > baselineKb ? peakKb - baselineKb : 0; }
};

// Peak resident memory of /bin/true started from this process.
inline long BaselinePeakKb() {
  const pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/true", "true", static_cast<char*>(nullptr));
    _exit(127);
  }
  int raw = 0;
  rusage usage{};
  if (pid < 0 || wait4(pid, &raw, 0, &usage) != pid) return 0;
  return usage.ru_maxrss;
}

// Exit status the sanitizers use for a finding, so it cannot pass for the
// programs' own failure status 1.
inline constexpr int kSanitizerExitStatus = 86;

inline std::string SlurpFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Limits of the child process beyond the address space.
struct ChildLimits {
  long fileSizeBytes = 0;    // RLIMIT_FSIZE, 0: none
  unsigned timeoutSeconds = 60;  // the child is killed by SIGALRM after this long
  std::string stdinPath = "/dev/null";
};

// Runs program with args; when addressLimitMb is not 0 and the build has no
// address sanitizer (which needs a large address space), the child's address
// space is limited to that many megabytes. Under the sanitizers any single
// request above a gigabyte is reported as a finding.
inline ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                             long addressLimitMb = 0, const ChildLimits& limits = ChildLimits{}) {
  // The captured output goes to the temporary folder, not the working folder,
  // which a test may have filled up.
  static int serial = 0;
  const std::string stem = (std::filesystem::temp_directory_path() /
                            ("rwc-run-" + std::to_string(getpid()) + "-" + std::to_string(++serial)))
                               .string();
  const std::string outName = stem + ".out", errName = stem + ".err";
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  // A small quarantine, so that the peak memory measured is the program's own.
  std::string asan = "exitcode=86:max_allocation_size_mb=1024:allocator_may_return_null=0:detect_leaks=1:quarantine_size_mb=16";
  if (const char* old = std::getenv("ASAN_OPTIONS")) asan = std::string(old) + ":" + asan;
  std::string ubsan = "exitcode=86:halt_on_error=1:print_stacktrace=1";
  if (const char* old = std::getenv("UBSAN_OPTIONS")) ubsan = std::string(old) + ":" + ubsan;

  ProgramRun r;
  r.baselineKb = BaselinePeakKb();
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open(outName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(errName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = open(limits.stdinPath.c_str(), O_RDONLY);
    if (out < 0 || err < 0 || in < 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    setenv("ASAN_OPTIONS", asan.c_str(), 1);
    setenv("UBSAN_OPTIONS", ubsan.c_str(), 1);
#if !RWC_ADDRESS_SANITIZER
    if (addressLimitMb > 0) {
      const rlim_t bytes = static_cast<rlim_t>(addressLimitMb) << 20;
      const rlimit limit = {bytes, bytes};
      setrlimit(RLIMIT_AS, &limit);
    }
#else
    (void)addressLimitMb;
#endif
    if (limits.fileSizeBytes > 0) {
      const rlimit limit = {static_cast<rlim_t>(limits.fileSizeBytes), static_cast<rlim_t>(limits.fileSizeBytes)};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (limits.timeoutSeconds > 0) alarm(limits.timeoutSeconds);
    execv(program.c_str(), cargv.data());
    _exit(127);
  }
  if (pid < 0) return r;
  int raw = 0;
  rusage usage{};
  if (wait4(pid, &raw, 0, &usage) != pid) return r;
  r.exited = WIFEXITED(raw);
  r.status = r.exited ? WEXITSTATUS(raw) : -1;
  r.signal = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
  r.peakKb = usage.ru_maxrss;
  r.out = SlurpFile(outName);
  r.err = SlurpFile(errName);
  std::remove(outName.c_str());
  std::remove(errName.c_str());
  return r;
}
