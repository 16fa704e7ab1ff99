// Lines of ipc_watch's events, and the choice of a printer; see show.h.
#include "watch/show.h"

#include <sys/ipc.h>
#include <sys/msg.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

#include "common/display.h"
#include "common/number.h"
#include "watch/show_json.h"
#include "watch/show_words.h"
#include "watch/summary.h"

namespace {

using namespace show_words;

std::string seconds(std::uint64_t ns) {
  return format("%llu.%09llu s", static_cast<unsigned long long>(ns / 1000000000),
                static_cast<unsigned long long>(ns % 1000000000));
}

// A hand-off says so already, and stood on no queue.
std::string wait_words(const Wait& w) {
  switch (w.how) {
    case WaitHow::kByRule:
      return " waited " + seconds(w.ns);
    case WaitHow::kByBytes:
      return " waited " + seconds(w.ns) + " (told by its bytes)";
    case WaitHow::kUnknown: {
      std::string s = std::string(" wait unknown: ") + w.why;
      if (w.at_least_ns > 0) s += ", at least " + seconds(w.at_least_ns);
      return s;
    }
    case WaitHow::kHandedOff:
    case WaitHow::kNone:
    case WaitHow::kPending:
      break;
  }
  return {};
}

// When, what, on which object, by whom.
void line_head(std::string& line, const View& v, const watch_event& e, const Note& n, CallKind k) {
  line += format("%llu.%09llu ", e.exit_ns / 1000000000, e.exit_ns % 1000000000);
  line += wall(v, e.exit_ns, false);
  line += ' ';
  line += kind_word(n, k);
  if (n.sampled) line += " (sampled)";
  const int id = object_id(e, n);
  line += ' ';
  line += words_of(object_kind_of(e)).noun;
  line += ' ';
  line += id >= 0 ? std::to_string(id) : std::string("?");
  line += " key ";
  line += e.found ? key_text(e.key).text : "?";
  // No process to name: a line of what was found, not of a call.
  line += e.pid != 0 ? format(" pid %u", e.pid) : std::string(" pid ?");
  if (e.ns_pid != 0 && e.ns_pid != e.pid) line += format(" (%u in its namespace)", e.ns_pid);
  line += " uid ";
  line += e.uid == static_cast<__u32>(-1) ? std::string("?") : std::to_string(e.uid);
  line += ' ';
  append_quoted(line, comm_of(e));
}

// A thread asleep in its call: what it waits in, and nothing of a result.
void line_blocked(std::string& line, const watch_event& e, const Note& n) {
  line += format(" in %s", call_name(e.call));
  if (e.call == WATCH_MSGRCV) line += format(" asked %lld", static_cast<long long>(e.rule));
  line += format(" %s ", e.call == WATCH_MSGRCV ? "for at most" : "of") + counted(e.size, "byte");
  if (n.elsewhere) line += format(" in IPC namespace %u, not the watch's", e.ns);
  if (n.unknown != nullptr) line += std::string("; its queue's key is unknown: ") + n.unknown;
}

void line_interrupted(std::string& line, const watch_event& e, const Note& n) {
  const Restart* r = restart_of(e.ret);
  line += format(" %s broken off by a signal (%s: ", call_name(e.call), r->name);
  switch (n.after) {
    case After::kRestarted:
      line += "restarted, no handler ran)";
      break;
    case After::kEintr:
      line += "returned EINTR to the program: its handler of " + signal_words(n.signal) + " ran)";
      break;
    case After::kHandlerRestarted:
      line += "restarted after its handler of " + signal_words(n.signal) + " ran" +
              (r->code == 512 ? " under SA_RESTART)" : ")");
      break;
    case After::kEnded:
      line += "ended with its thread)";
      break;
    default:
      line += std::string("what came of it is not known: ") + then_why(n.after) + ")";
      break;
  }
}

// What the call asked and what it did to its object.
void line_call(std::string& line, const watch_event& e, CallKind k) {
  if (e.call == WATCH_MSGSND) line += format(" type %lld", static_cast<long long>(e.type));
  if (e.call == WATCH_MSGSND && k != CallKind::kSend) line += " of " + counted(e.size, "byte");
  if (is_receive(e)) {
    const bool copy = (e.flags & MSG_COPY) != 0;
    if (e.ret >= 0 && !copy) line += format(" type %lld", static_cast<long long>(e.type));
    line += format(copy ? " position %lld" : " asked %lld", static_cast<long long>(e.rule));
    if (copy && e.ret >= 0) line += format(" type %lld", static_cast<long long>(e.type));
    if ((e.flags & MSG_EXCEPT) != 0) line += " except";
    if ((e.flags & IPC_NOWAIT) != 0) line += " nowait";
  }
  if (k == CallKind::kCreate || k == CallKind::kSet) line += format(" mode %04o", e.mode & 0777u);
  if (k == CallKind::kCreate && e.created == WATCH_MADE_OR_BESIDE)
    line += " (made during this call: by it, or by an msgget of the same key beside it)";
  if (k == CallKind::kSet) line += " limit " + counted(e.qbytes, "byte");
  if (k == CallKind::kRemove)
    line += ": " + counted(e.qnum, "message") + ", " + counted(e.qbytes, "byte") + " went with it";
  if (k == CallKind::kAttach) line += format(" at 0x%llx", e.addr);
  if (k == CallKind::kDetach) line += format(" from 0x%llx", e.addr);
}

// The bytes a message or a detached segment held, as far as they were captured.
void line_text(std::string& line, const View& v, const watch_event& e, CallKind k) {
  const unsigned long long size = message_size(e);
  if (text_unread(e, k)) {
    line += ' ' + counted(size, "byte") + " (unread: its bytes could not be read where the kernel took them)";
    return;
  }
  std::size_t nuls = 0;
  const std::string_view text = text_of(e, &nuls);
  if (k != CallKind::kDetach)
    line += ' ' + counted(size, "byte") + ' ';
  else
    line += e.text_len > 0 ? " first bytes " : " ";
  if (k == CallKind::kDetach && e.text_len == 0) {
    line += "(bytes not asked for)";
  } else {
    append_quoted(line, text.substr(0, v.bytes < text.size() ? v.bytes : text.size()));
    if (v.bytes < text.size()) line += format(" cut at %zu of %zu", v.bytes, text.size());
    if (nuls > 0) line += " and " + counted(nuls, "NUL");
    if (k != CallKind::kDetach && size > e.text_len && e.text_len == WATCH_TEXT_MAX)
      line += format(" (%u bytes captured)", e.text_len);
  }
  if (text_changed(e, k))
    line +=
        " (the sender's buffer changed during the call: these are its bytes at the call's start, where the "
        "kernel took them)";
}

std::string text_line(const View& v, const watch_event& e, const Note& n, CallKind k) {
  std::string line;
  line_head(line, v, e, n, k);
  if (blocked(n)) {
    line_blocked(line, e, n);
    line += '\n';
    return line;
  }
  if (k == CallKind::kRefused || k == CallKind::kPoll || k == CallKind::kUndelivered) {
    const int error = error_of(e);
    const char* name = error_name(error);
    line += format(" %s %s (%s)", call_name(e.call), name != nullptr ? name : "?", std::strerror(error));
    if (k == CallKind::kUndelivered) line += ": taken off the queue, not delivered";
  }
  if (k == CallKind::kInterrupted) line_interrupted(line, e, n);
  line_call(line, e, k);
  if (has_text(k)) line_text(line, v, e, k);
  if (e.handoff_pid != 0) line += format(" handed off by pid %u", e.handoff_pid);
  line += wait_words(n.wait);
  if (k == CallKind::kDetach && n.segment < 0)
    line += " (its attach was not seen: before the watch, or inherited)";
  if (n.inferred != nullptr) {
    line += "; inferred: ";
    line += n.inferred;
  }
  line += '\n';
  return line;
}

class TextPrinter final : public EventPrinter {
 public:
  TextPrinter(std::FILE* out, const View& view) : out_(out), view_(view) {}
  void event(const watch_event& e, const Note& n, CallKind k) override {
    line_ = text_line(view_, e, n, k);
    std::fwrite(line_.data(), 1, line_.size(), out_);
  }
  void summary(const Summary& s) override { s.print_text(out_); }

 private:
  std::FILE* out_;
  View view_;
  std::string line_;
};

}  // namespace

std::unique_ptr<EventPrinter> make_event_printer(Format format, std::FILE* out, const View& view) {
  if (format == Format::kJson) return make_json_printer(out, view);
  return std::make_unique<TextPrinter>(out, view);
}
