// core_check: whether a BPF object's CO-RE relocations resolve against another kernel's type
// information. Usage:
//   core_check OBJECT BTF [TYPE.FIELD...]
// Each program is opened alone with BTF (a raw .BTF, or an ELF that holds one) as the kernel's
// types, and loaded into the running kernel: libbpf relocates it against BTF first and says of
// each relocation what it found, whatever the running kernel then makes of the program (its own
// types differ from BTF's, so it may well refuse it). A relocation that found nothing is a
// failure, but a check of whether a field or type exists (answered "no"), and but one of a
// TYPE.FIELD given (say "struct task_struct.thread_pid"): a read that a check of its own keeps
// from running where that field is missing.
// Writes a line a program and one a relocation that found nothing; exits 0 when every other
// relocation resolved, 1 when one did not, 77 where libbpf stopped before relocating (not
// allowed to load here), 2 on a usage error.
#include <bpf/libbpf.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr int kCannotTell = 77;

std::string g_said;

int keep_all(libbpf_print_level, const char* format, va_list args) {
  char line[8192];
  std::vsnprintf(line, sizeof line, format, args);
  g_said += line;
  return 0;
}

std::vector<std::string> program_names(const char* object) {
  std::vector<std::string> names;
  bpf_object* obj = bpf_object__open_file(object, nullptr);
  if (obj == nullptr) return names;
  for (bpf_program* p = bpf_object__next_program(obj, nullptr); p != nullptr;
       p = bpf_object__next_program(obj, p))
    names.emplace_back(bpf_program__name(p));
  bpf_object__close(obj);
  return names;
}

// Relocation by relocation, what libbpf said it is ("<byte_off> [67] struct task_struct.pid (0:4
// @ offset 24)") and which found nothing.
struct Relocations {
  std::map<int, std::string> access;
  std::set<int> unmatched;
  bool failed = false;  // libbpf gave up relocating
};

Relocations read_relocations(const std::string& prog) {
  Relocations r;
  const std::string head = "prog '" + prog + "': relo #";
  for (std::size_t at = 0; at < g_said.size();) {
    std::size_t end = g_said.find('\n', at);
    if (end == std::string::npos) end = g_said.size();
    const std::string line = g_said.substr(at, end - at);
    at = end + 1;
    if (line.find("failed to resolve CO-RE relocation") != std::string::npos ||
        line.find("failed to perform CO-RE relocations") != std::string::npos)
      r.failed = true;
    const std::size_t h = line.find(head);
    if (h == std::string::npos) continue;
    const int idx = std::atoi(line.c_str() + h + head.size());
    const std::size_t colon = line.find(": ", h + head.size());
    if (colon == std::string::npos) continue;
    const std::string said = line.substr(colon + 2);
    if (said.starts_with("<") && !r.access.contains(idx)) r.access[idx] = said;
    if (said == "no matching targets found") r.unmatched.insert(idx);
  }
  return r;
}

// "struct task_struct.thread_pid" of a relocation's access string.
std::string named(const std::string& access) {
  const std::size_t from = access.find("] ");
  if (from == std::string::npos) return access;
  const std::size_t to = access.find(" (", from);
  return access.substr(from + 2, to == std::string::npos ? std::string::npos : to - from - 2);
}

bool an_existence_check(const std::string& access) {
  return access.starts_with("<field_exists>") || access.starts_with("<type_exists>") ||
         access.starts_with("<enumval_exists>") || access.starts_with("<type_matches>");
}

// 0 if every relocation of `prog` resolves against `btf` but those `guarded`, 1 if not,
// kCannotTell if libbpf stopped before relocating it.
int check_program(const char* object, const char* btf, const std::string& prog,
                  const std::set<std::string>& guarded) {
  bpf_object_open_opts opts{};
  opts.sz = sizeof opts;
  opts.btf_custom_path = btf;
  g_said.clear();
  bpf_object* obj = bpf_object__open_file(object, &opts);
  if (obj == nullptr) {
    std::fprintf(stderr, "core_check: opening %s: %s\n", object, std::strerror(errno));
    return 1;
  }
  for (bpf_program* p = bpf_object__next_program(obj, nullptr); p != nullptr;
       p = bpf_object__next_program(obj, p))
    bpf_program__set_autoload(p, prog == bpf_program__name(p));
  const int err = bpf_object__load(obj);
  bpf_object__close(obj);
  const Relocations r = read_relocations(prog);
  const bool relocated = g_said.find("prog '" + prog + "': BPF program load failed") != std::string::npos ||
                         g_said.find("prog '" + prog + "': relo #") != std::string::npos || err == 0;
  if (!relocated) {
    std::printf("%s: cannot tell: libbpf stopped before relocating it (%s)\n", prog.c_str(),
                std::strerror(-err));
    return kCannotTell;
  }
  int status = r.failed ? 1 : 0;
  for (const int idx : r.unmatched) {
    const std::string access = r.access.contains(idx) ? r.access.at(idx) : "?";
    const char* verdict = an_existence_check(access)        ? "answered no"
                          : guarded.contains(named(access)) ? "guarded"
                                                            : "FAILS";
    if (verdict[0] == 'F') status = 1;
    std::printf("%s: relo #%d finds nothing, %s: %s\n", prog.c_str(), idx, verdict, access.c_str());
  }
  std::printf("%s: %zu relocations, %s\n", prog.c_str(), r.access.size(),
              status == 0 ? "resolved" : "NOT all resolved");
  return status;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: core_check OBJECT BTF [TYPE.FIELD...]\n");
    return 2;
  }
  libbpf_set_print(keep_all);
  const std::set<std::string> guarded(argv + 3, argv + argc);
  const std::vector<std::string> names = program_names(argv[1]);
  if (names.empty()) {
    std::fprintf(stderr, "core_check: %s holds no program\n", argv[1]);
    return 1;
  }
  int status = 0;
  for (const std::string& name : names) {
    const int got = check_program(argv[1], argv[2], name, guarded);
    if (got == kCannotTell || status == kCannotTell) {
      status = kCannotTell;
    } else if (got != 0) {
      status = 1;
    }
  }
  if (std::fflush(stdout) != 0) return 1;
  return status;
}
