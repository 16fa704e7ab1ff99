// watch_replay: feeds ipc_watch's way of showing calls records written out by hand, so that a
// test can show records as the kernel makes them only at moments it cannot choose. Usage:
//   watch_replay [--json] [--order] [--pid P]
// Each line of standard input is one record, as FIELD=VALUE words: call (msgsnd, msgrcv, msgget,
// msgctl, shmat, shmdt, or signal: what came of a call broken off), ret, type, rule, size, flags, qid, key,
// qnum, qbytes, mode, pid, tid, ns_pid, ns_tid, text_flags, enter, exit (ns), handoff_pid, handoff_tid,
// handoff (ns), lost (the records lost before it), and text (hex). Each is shown as ipc_watch shows it, on
// standard output. With --order the records go as ipc_watch's traced records go, through its shadow of the
// queues (none stands at the start) and the order that holds a receive whose send has not come; a line "tick
// NS" is its clock reaching NS, and the end of the input is the watch's end. With --pid, only the records
// ipc_watch --pid P shows.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "watch/order.h"
#include "watch/shadow.h"
#include "watch/show.h"

namespace {

constexpr const char* kCalls[] = {"", "msgsnd", "msgrcv", "msgget", "msgctl", "shmat", "shmdt", "signal"};

// The record a line spells; false for a word it does not know.
bool parse_record(char* line, watch_event* e) {
  *e = watch_event{};
  e->found = 1;
  e->uid = 0;
  std::memcpy(e->comm, "peer", 5);
  char* rest = nullptr;
  for (char* word = strtok_r(line, " \t\n", &rest); word != nullptr;
       word = strtok_r(nullptr, " \t\n", &rest)) {
    char* eq = std::strchr(word, '=');
    if (eq == nullptr) return false;
    *eq = '\0';
    const std::string name = word;
    const char* value = eq + 1;
    const long long n = std::strtoll(value, nullptr, 0);
    if (name == "call") {
      for (unsigned c = 1; c < std::size(kCalls); ++c)
        if (std::strcmp(value, kCalls[c]) == 0) e->call = c;
      if (e->call == 0) return false;
    } else if (name == "text") {
      std::size_t len = 0;
      for (; value[2 * len] != '\0' && value[2 * len + 1] != '\0' && len < WATCH_TEXT_MAX; ++len)
        e->text[len] = static_cast<char>(std::strtoul(std::string(value + 2 * len, 2).c_str(), nullptr, 16));
      e->text_len = static_cast<__u32>(len);
    } else if (name == "ret") {
      e->ret = n;
    } else if (name == "type") {
      e->type = n;
    } else if (name == "rule") {
      e->rule = n;
    } else if (name == "qnum") {
      e->qnum = static_cast<__u64>(n);
    } else if (name == "qbytes") {
      e->qbytes = static_cast<__u64>(n);
    } else if (name == "mode") {
      e->mode = static_cast<__u32>(n);
    } else if (name == "size") {
      e->size = static_cast<__u64>(n);
    } else if (name == "flags") {
      e->flags = static_cast<__s32>(n);
    } else if (name == "qid") {
      e->qid = static_cast<__s32>(n);
    } else if (name == "key") {
      e->key = static_cast<__s32>(n);
    } else if (name == "pid") {
      e->pid = static_cast<__u32>(n);
    } else if (name == "tid") {
      e->tid = static_cast<__u32>(n);
    } else if (name == "ns_pid") {
      e->ns_pid = static_cast<__u32>(n);
    } else if (name == "ns_tid") {
      e->ns_tid = static_cast<__u32>(n);
    } else if (name == "text_flags") {
      e->text_flags = static_cast<__u32>(n);
    } else if (name == "enter") {
      e->enter_ns = static_cast<__u64>(n);
    } else if (name == "exit") {
      e->exit_ns = static_cast<__u64>(n);
    } else if (name == "handoff_pid") {
      e->handoff_pid = static_cast<__u32>(n);
    } else if (name == "handoff_tid") {
      e->handoff_tid = static_cast<__u32>(n);
    } else if (name == "lost") {
      e->lost_before = static_cast<__u64>(n);
    } else if (name == "created") {
      e->created = static_cast<__u32>(n);
    } else if (name == "addr") {
      e->addr = static_cast<__u64>(n);
    } else if (name == "handoff") {
      e->handoff_ns = static_cast<__u64>(n);
    } else {
      return false;
    }
  }
  return e->call != 0;
}

std::unique_ptr<EventPrinter> g_printer;

void present(void*, const watch_event& e, const Note& n) { g_printer->event(e, n); }

}  // namespace

int main(int argc, char* argv[]) {
  bool ordered = false;
  long pid = -1;
  bool json = false;
  for (int i = 1; i < argc; ++i) {
    json = json || std::strcmp(argv[i], "--json") == 0;
    ordered = ordered || std::strcmp(argv[i], "--order") == 0;
    if (std::strcmp(argv[i], "--pid") == 0 && i + 1 < argc) pid = std::atol(argv[++i]);
  }
  // Every byte in base64 beside the text, as the tests read it.
  View view;
  view.encoding = Encoding::kBoth;
  g_printer = make_event_printer(json ? Format::kJson : Format::kText, stdout, view);
  Shadows shadows;
  shadows.start(0, true, 0, 0);
  shadows.copy_ended(0);
  Order order(&shadows, present, nullptr);
  static watch_event e;
  static char line[4 * WATCH_TEXT_MAX];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    if (std::strncmp(line, "tick ", 5) == 0) {
      order.expire(std::strtoull(line + 5, nullptr, 10));
      continue;
    }
    if (!parse_record(line, &e)) {
      std::fprintf(stderr, "watch_replay: a record it cannot read\n");
      return 2;
    }
    if (pid != -1 && !made_by(e, pid)) continue;
    if (ordered) {
      Note n;
      n.wait = shadows.observe(e);
      order.take(e, n);
    } else {
      g_printer->event(e, Note{});
    }
  }
  order.release_all();
  return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}
