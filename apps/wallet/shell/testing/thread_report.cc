// Loaded into the program by the exit tests (LD_PRELOAD), and active only in
// the program "tallwick" with TW_THREAD_REPORT set: it notes each thread that
// the program's own code starts (the first caller of pthread_create outside
// the C and C++ runtimes lies in the program itself, not in a library such as
// GLib or WebKit) and, at the very end of the process, after main returned
// and the static destructors ran, writes every thread still there to the
// file TW_THREAD_REPORT names: "left <tid> <name>" for one of the program's
// own, "other <tid> <name>" for the rest.
#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

namespace {

using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

bool active = false;
uintptr_t exe_lo = 0, exe_hi = 0;

std::mutex& lock() {
  static auto* m = new std::mutex;
  return *m;
}
std::set<pid_t>& ours() {
  static auto* s = new std::set<pid_t>;
  return *s;
}

Create real_create() {
  static Create f = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  return f;
}

bool runtime(const char* file) {
  return std::strstr(file, "/libc.so") || std::strstr(file, "/libstdc++") ||
         std::strstr(file, "/libpthread") || std::strstr(file, "/libgcc_s") ||
         std::strstr(file, "thread_report");
}

// Whether the first caller beyond the runtimes is the program.
bool started_by_program() {
  void* frames[12];
  const int n = backtrace(frames, 12);
  for (int i = 1; i < n; ++i) {
    const auto at = reinterpret_cast<uintptr_t>(frames[i]);
    if (at >= exe_lo && at < exe_hi) return true;
    Dl_info info{};
    if (dladdr(frames[i], &info) && info.dli_fname && !runtime(info.dli_fname)) return false;
  }
  return false;
}

struct Start {
  void* (*fn)(void*);
  void* arg;
};

void* trampoline(void* p) {
  const Start s = *static_cast<Start*>(p);
  delete static_cast<Start*>(p);
  const pid_t tid = gettid();
  {
    std::lock_guard l(lock());
    ours().insert(tid);
  }
  void* r = s.fn(s.arg);
  std::lock_guard l(lock());
  ours().erase(tid);
  return r;
}

int first_object(dl_phdr_info* info, size_t, void*) {
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    const uintptr_t lo = info->dlpi_addr + ph.p_vaddr, hi = lo + ph.p_memsz;
    if (exe_lo == 0 || lo < exe_lo) exe_lo = lo;
    if (hi > exe_hi) exe_hi = hi;
  }
  return 1;  // the program is the first object listed
}

__attribute__((constructor)) void begin() {
  char exe[4096] = {};
  if (readlink("/proc/self/exe", exe, sizeof exe - 1) <= 0) return;
  const char* base = std::strrchr(exe, '/');
  if (!base || std::strcmp(base + 1, "tallwick") != 0 || !std::getenv("TW_THREAD_REPORT")) return;
  dl_iterate_phdr(first_object, nullptr);
  active = exe_hi > exe_lo;
}

std::string comm_of(const char* tid) {
  const std::string p = std::string("/proc/self/task/") + tid + "/comm";
  const int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "?";
  char buf[64] = {};
  const ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  std::string s(buf, n > 0 ? static_cast<size_t>(n) : 0);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

__attribute__((destructor)) void report() {
  if (!active) return;
  std::string out;
  const pid_t self = gettid();
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const pid_t tid = static_cast<pid_t>(std::atoi(e->d_name));
      if (tid == self) continue;
      bool own = false;
      {
        std::lock_guard l(lock());
        own = ours().count(tid) != 0;
      }
      out += std::string(own ? "left " : "other ") + e->d_name + " " + comm_of(e->d_name) + "\n";
    }
    closedir(d);
  }
  out += "end\n";
  const int fd = open(std::getenv("TW_THREAD_REPORT"), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!write(fd, out.data(), out.size());
  close(fd);
}

}  // namespace

extern "C" int pthread_create(pthread_t* t, const pthread_attr_t* attr, void* (*fn)(void*), void* arg) {
  if (!active || !started_by_program()) return real_create()(t, attr, fn, arg);
  auto* s = new Start{fn, arg};
  const int rc = real_create()(t, attr, trampoline, s);
  if (rc != 0) delete s;
  return rc;
}
