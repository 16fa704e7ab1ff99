// Shared helpers; see util.h.
#include "util.h"

#include "common/display.h"
#include "common/number.h"
#include "common/usage.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A read error has been reported: the program must not end with kExitOk.
bool input_failed = false;
// A write error has been reported: it is not reported again.
bool output_failed = false;
// Whether standard output is a terminal: -1 until print_received first looks.
int output_is_terminal = -1;
// Set by a program whose stop signals end it: while it stops, output errors are not reported.
const volatile sig_atomic_t* stopping_flag = nullptr;

bool stopping() { return stopping_flag != nullptr && *stopping_flag != 0; }

}  // namespace

// glibc sets this from argv[0] before main runs, so no program has to hand its name over.
const char* program_name() { return program_invocation_short_name; }

void warn_error(const char* what, int error) {
  std::fprintf(stderr, "%s: %s: %s\n", program_name(), what, std::strerror(error));
}

void warn_errno(const char* what) { warn_error(what, errno); }

void reserve_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is this one; where /dev/null cannot be had, it stays closed.
    const int held = open("/dev/null", (fd == 0 ? O_WRONLY : O_RDONLY) | O_NOCTTY);
    if (held != -1 && held != fd) close(held);
  }
}

void begin_or_exit(int argc, char* argv[], const char* usage, int operands) {
  answer_and_exit_if_asked(argc, argv, usage);
  reserve_standard_descriptors();
  if (argc != operands + 1 || (operands > 0 && argv[1][0] == '-')) std::exit(usage_error(usage));
}

void warn_input_failed(const char* what) {
  warn_errno(what);
  input_failed = true;
}

const char* object_name(std::span<char> out, const char* kind, KeyFile file, key_t key) {
  char path[256];
  char id[8];
  const char id_text[] = {file.project_id, '\0'};
  std::snprintf(out.data(), out.size(), "%s of %s, '%s' (key %s)", kind, shown_name(path, file.path),
                shown_name(id, id_text), key_text(key).text);
  return out.data();
}

void warn_object_errno(const char* kind, KeyFile file, key_t key) {
  const int error = errno;
  char what[300];
  warn_error(object_name(what, kind, file, key), error);
}

void warn_missing_key_file(const char* path, const char* then) {
  // The fix is plain: say where the file was looked for, and that any empty file will do.
  char folder[4096];
  const char* slash = std::strrchr(path, '/');
  if (slash != nullptr) {
    std::snprintf(folder, sizeof folder, "%.*s", static_cast<int>(slash == path ? 1 : slash - path), path);
  } else if (getcwd(folder, sizeof folder) == nullptr) {
    std::strcpy(folder, ".");
  }
  char shown_path[256];
  char shown_folder[4096];
  std::fprintf(stderr, "%s: key file %s: %s (looked in %s; an empty file of that name will do)%s\n",
               program_name(), shown_name(shown_path, path), std::strerror(ENOENT),
               shown_name(shown_folder, folder), then);
}

key_t key_or_warn(KeyFile file) {
  const key_t key = ftok(file.path, file.project_id);
  if (key != -1) return key;
  const int error = errno;
  if (error == ENOENT) {
    warn_missing_key_file(file.path, "");
    return -1;
  }
  char path[256];
  char what[300];
  std::snprintf(what, sizeof what, "key file %s", shown_name(path, file.path));
  warn_error(what, error);
  return -1;
}

key_t key_or_exit(KeyFile file) {
  const key_t key = key_or_warn(file);
  if (key == -1) std::exit(kExitFailure);
  return key;
}

int open_queue_or_exit(KeyFile file) {
  const key_t key = key_or_exit(file);
  const int qid = msgget(key, IPC_CREAT | 0666);
  if (qid == -1) {
    warn_object_errno("queue", file, key);
    std::exit(kExitFailure);
  }
  return qid;
}

bool read_line(std::span<char> field) {
  // fgets stores at most size - 1 bytes and always adds the NUL, which is the bound we want;
  // when it reads nothing before the end of input it leaves the field as it was.
  if (std::fgets(field.data(), static_cast<int>(field.size()), stdin) == nullptr) {
    // A read that a stop signal interrupted is no read error: the program is stopping.
    if (std::ferror(stdin) && errno != EINTR) warn_input_failed("read");
    return false;
  }
  const std::size_t len = std::strlen(field.data());
  std::memset(field.data() + len, 0, field.size() - len);
  return true;
}

void print_bounded(std::span<const char> field) {
  std::fwrite(field.data(), 1, strnlen(field.data(), field.size()), stdout);
}

void print_received(std::span<const char> field) {
  // One look, at the first text: whether the output is a terminal does not change.
  if (output_is_terminal == -1) output_is_terminal = isatty(STDOUT_FILENO) == 1 ? 1 : 0;
  const std::span<const char> text = field.first(strnlen(field.data(), field.size()));
  if (output_is_terminal == 1) {
    put_shown(stdout, text, Escape::kLines);
  } else {
    std::fwrite(text.data(), 1, text.size(), stdout);
  }
}

void print_line(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
}

void silence_output_errors_on_stop(const volatile sig_atomic_t* stopping) { stopping_flag = stopping; }

bool flush_stdout() {
  if (output_failed) return false;
  if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return true;
  if (!stopping()) warn_errno("write error on standard output");
  output_failed = true;
  return false;
}

int finish() {
  // Closing reports what only the close can show (a delayed write error on some devices).
  const bool flushed = flush_stdout();
  const bool closed = std::fclose(stdout) == 0;
  if (flushed && !closed && !stopping()) warn_errno("write error on standard output");
  return input_failed || !flushed || !closed ? kExitFailure : kExitOk;
}
