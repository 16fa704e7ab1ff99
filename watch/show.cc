// Lines and JSON objects of ipc_watch's events; see show.h.
#include "watch/show.h"

#include <sys/ipc.h>
#include <sys/msg.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

#include "common/display.h"
#include "view/json.h"
#include "watch/show_words.h"

namespace {

using namespace show_words;

void shown_quoted(std::string& out, std::string_view bytes) {
  out += '"';
  for (std::size_t at = 0; at < bytes.size();) {
    // A run of printable ASCII that needs no escape is itself: taken whole, since events come
    // hundreds of thousands a second. Everything else goes through the display routine.
    std::size_t plain = at;
    while (plain < bytes.size() && bytes[plain] >= 0x20 && bytes[plain] < 0x7f && bytes[plain] != '"' &&
           bytes[plain] != '\\')
      ++plain;
    if (plain > at) {
      out.append(bytes.data() + at, plain - at);
      at = plain;
      continue;
    }
    const ShownPiece p = shown_piece(std::span(bytes.data() + at, bytes.size() - at), Escape::kQuoted);
    out.append(p.text, p.length);
    at += p.consumed;
  }
  out += '"';
}

std::string comm_of(const watch_event& e) { return std::string(e.comm, strnlen(e.comm, sizeof e.comm)); }

std::string seconds(std::uint64_t ns) {
  return format("%llu.%09llu s", static_cast<unsigned long long>(ns / 1000000000),
                static_cast<unsigned long long>(ns % 1000000000));
}

const char* how_name(WaitHow how) {
  switch (how) {
    case WaitHow::kByRule:
      return "rule";
    case WaitHow::kByBytes:
      return "bytes";
    case WaitHow::kHandedOff:
      return "handed off";
    case WaitHow::kUnknown:
      return "unknown";
    case WaitHow::kNone:
    case WaitHow::kPending:
      break;
  }
  return nullptr;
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

std::string text_line(const View& v, const watch_event& e, const Note& n, Kind k) {
  std::string line = format("%llu.%09llu ", e.exit_ns / 1000000000, e.exit_ns % 1000000000);
  line += wall(v, e.exit_ns, false);
  line += ' ';
  line += n.kind != nullptr ? n.kind : kind_name(k);
  if (n.sampled) line += " (sampled)";
  const bool segment = e.call == WATCH_SHMAT || e.call == WATCH_SHMDT;
  const int id = e.call == WATCH_SHMDT ? n.segment : e.qid;
  line += segment ? " segment " : " queue ";
  line += id >= 0 ? std::to_string(id) : std::string("?");
  line += e.found ? format(" key 0x%08x", static_cast<unsigned>(e.key)) : std::string(" key ?");
  // No process to name: a line of what was found, not of a call.
  line += e.pid != 0 ? format(" pid %u", e.pid) : std::string(" pid ?");
  if (e.ns_pid != 0 && e.ns_pid != e.pid) line += format(" (%u in its namespace)", e.ns_pid);
  line += " uid ";
  line += e.uid == static_cast<__u32>(-1) ? std::string("?") : std::to_string(e.uid);
  line += ' ';
  shown_quoted(line, comm_of(e));
  if (blocked(n)) {
    line += format(" in %s", call_name(e.call));
    if (e.call == WATCH_MSGRCV) line += format(" asked %lld", static_cast<long long>(e.rule));
    line += format(" %s ", e.call == WATCH_MSGRCV ? "for at most" : "of") + counted(e.size, "byte");
    if (n.elsewhere) line += format(" in IPC namespace %u, not the watch's", e.ns);
    if (n.unknown != nullptr) line += std::string("; its queue's key is unknown: ") + n.unknown;
    line += '\n';
    return line;
  }
  if (k == Kind::kRefused || k == Kind::kPoll || k == Kind::kUndelivered) {
    // A failed call returns -errno, -4095 at the least; anything else names no error.
    const int error = e.ret < 0 && e.ret > -4096 ? static_cast<int>(-e.ret) : 0;
    const char* name = strerrordesc_np(error) != nullptr ? strerrorname_np(error) : nullptr;
    line += format(" %s %s (%s)", call_name(e.call), name != nullptr ? name : "?", std::strerror(error));
    if (k == Kind::kUndelivered) line += ": taken off the queue, not delivered";
  }
  if (k == Kind::kInterrupted) {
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
  if (e.call == WATCH_MSGSND) line += format(" type %lld", static_cast<long long>(e.type));
  if (e.call == WATCH_MSGSND && k != Kind::kSend) line += " of " + counted(e.size, "byte");
  if (is_receive(e)) {
    const bool copy = (e.flags & kMsgCopy) != 0;
    if (e.ret >= 0 && !copy) line += format(" type %lld", static_cast<long long>(e.type));
    line += format(copy ? " position %lld" : " asked %lld", static_cast<long long>(e.rule));
    if (copy && e.ret >= 0) line += format(" type %lld", static_cast<long long>(e.type));
    if ((e.flags & MSG_EXCEPT) != 0) line += " except";
    if ((e.flags & IPC_NOWAIT) != 0) line += " nowait";
  }
  if (k == Kind::kCreate || k == Kind::kSet) line += format(" mode %04o", e.mode & 0777u);
  if (k == Kind::kCreate && e.created == WATCH_MADE_OR_BESIDE)
    line += " (made during this call: by it, or by an msgget of the same key beside it)";
  if (k == Kind::kSet) line += " limit " + counted(e.qbytes, "byte");
  if (k == Kind::kRemove)
    line += ": " + counted(e.qnum, "message") + ", " + counted(e.qbytes, "byte") + " went with it";
  if (k == Kind::kAttach) line += format(" at 0x%llx", e.addr);
  if (k == Kind::kDetach) line += format(" from 0x%llx", e.addr);
  if (has_text(k) && text_unread(e, k)) {
    const unsigned long long size = e.call == WATCH_MSGRCV ? static_cast<unsigned long long>(e.ret) : e.size;
    line += ' ' + counted(size, "byte") + " (unread: its bytes could not be read where the kernel took them)";
  } else if (has_text(k)) {
    std::size_t nuls = 0;
    const std::string_view text = text_of(e, &nuls);
    const unsigned long long size = e.call == WATCH_MSGRCV ? static_cast<unsigned long long>(e.ret) : e.size;
    if (k != Kind::kDetach)
      line += ' ' + counted(size, "byte") + ' ';
    else
      line += e.text_len > 0 ? " first bytes " : " ";
    if (k == Kind::kDetach && e.text_len == 0) {
      line += "(bytes not asked for)";
    } else {
      shown_quoted(line, text.substr(0, v.bytes < text.size() ? v.bytes : text.size()));
      if (v.bytes < text.size()) line += format(" cut at %zu of %zu", v.bytes, text.size());
      if (nuls > 0) line += " and " + counted(nuls, "NUL");
      if (k != Kind::kDetach && size > e.text_len && e.text_len == WATCH_TEXT_MAX)
        line += format(" (%u bytes captured)", e.text_len);
    }
    if (text_changed(e, k))
      line +=
          " (the sender's buffer changed during the call: these are its bytes at the call's start, where the "
          "kernel took them)";
  }
  if (e.handoff_pid != 0) line += format(" handed off by pid %u", e.handoff_pid);
  line += wait_words(n.wait);
  if (k == Kind::kDetach && n.segment < 0)
    line += " (its attach was not seen: before the watch, or inherited)";
  if (n.inferred != nullptr) {
    line += "; inferred: ";
    line += n.inferred;
  }
  line += '\n';
  return line;
}

void json_event(std::FILE* out, const View& v, const watch_event& e, const Note& n, Kind k) {
  JsonWriter j(out);
  j.begin_object();
  j.key("kind");
  j.string(n.kind != nullptr ? n.kind : kind_name(k));
  j.key("sampled");
  j.boolean(n.sampled);
  j.member("mono_ns", e.exit_ns);
  j.member("enter_ns", e.enter_ns);
  j.key("time");
  j.string(wall(v, e.exit_ns, true));
  j.key("call");
  j.string(call_name(e.call));
  j.member("ns", e.ns);
  const bool segment = e.call == WATCH_SHMAT || e.call == WATCH_SHMDT;
  const int id = e.call == WATCH_SHMDT ? n.segment : e.qid;
  j.member_or_null(segment ? "segment" : "queue", id >= 0, id);
  j.key("key");
  if (e.found) {
    j.number(static_cast<long long>(e.key));
    j.key("key_hex");
    j.string(format("0x%08x", static_cast<unsigned>(e.key)));
  } else {
    j.null();
    j.key("key_hex");
    j.null();
  }
  j.member_or_null("pid", e.pid != 0, e.pid);
  j.member_or_null("tid", e.tid != 0, e.tid);
  // As the caller's own PID namespace numbers it; null where the tracer could not tell.
  j.member_or_null("ns_pid", e.ns_pid != 0, e.ns_pid);
  j.member_or_null("ns_tid", e.ns_tid != 0, e.ns_tid);
  j.member_or_null("uid", e.uid != static_cast<__u32>(-1), e.uid);
  j.key("program");
  j.string(comm_of(e));
  j.key("program_escaped");
  j.escaped(comm_of(e));
  if (blocked(n)) {
    j.key(e.call == WATCH_MSGRCV ? "asked" : "type");
    if (e.call == WATCH_MSGRCV) {
      j.number(static_cast<long long>(e.rule));
    } else {
      j.null();
    }
    j.member("size", e.size);
    j.key("elsewhere");
    j.boolean(n.elsewhere);
    if (n.unknown != nullptr) {
      j.key("key_unknown");
      j.string(n.unknown);
    }
    j.end_object();
    std::fputc('\n', out);
    return;
  }
  if (k == Kind::kRefused || k == Kind::kPoll || k == Kind::kUndelivered) {
    // A failed call returns -errno, -4095 at the least; anything else names no error.
    const int error = e.ret < 0 && e.ret > -4096 ? static_cast<int>(-e.ret) : 0;
    const char* name = strerrordesc_np(error) != nullptr ? strerrorname_np(error) : nullptr;
    j.member("errno", error);
    j.key("error");
    if (name != nullptr) {
      j.string(name);
    } else {
      j.null();
    }
  }
  if (k == Kind::kInterrupted) {
    const Restart* r = restart_of(e.ret);
    j.member("errno", r->code);
    j.key("error");
    j.string(r->name);
    j.key("then");
    j.string(then_name(n.after));
    const bool handler = n.after == After::kEintr || n.after == After::kHandlerRestarted;
    j.member_or_null("signal", handler, n.signal);
    if (then_why(n.after) != nullptr) {
      j.key("then_why");
      j.string(then_why(n.after));
    }
  }
  if (e.call == WATCH_MSGSND || (is_receive(e) && e.ret >= 0)) {
    j.member("type", e.type);
  }
  if (is_receive(e)) {
    j.key((e.flags & kMsgCopy) != 0 ? "position" : "asked");
    j.number(static_cast<long long>(e.rule));
    j.member("flags", e.flags);
  }
  if (k == Kind::kCreate || k == Kind::kSet) {
    j.key("mode");
    j.string(format("%04o", e.mode & 0777u));
  }
  if (k == Kind::kCreate) {
    j.key("made_by");
    j.string(e.created == WATCH_MADE_OR_BESIDE ? "this call or one beside it" : "this call");
  }
  if (k == Kind::kSet) {
    j.member("limit_bytes", e.qbytes);
  }
  if (k == Kind::kRemove) {
    j.member("messages", e.qnum);
    j.member("bytes", e.qbytes);
  }
  if (segment) {
    j.member("address", e.addr);
  }
  if (e.call == WATCH_MSGSND && k != Kind::kSend) j.member("size", e.size);
  if (has_text(k) && k != Kind::kDetach) {
    j.key("text_unread");
    j.boolean(text_unread(e, k));
  }
  if (e.call == WATCH_MSGSND && k == Kind::kSend) {
    j.key("buffer_changed");
    j.boolean(text_changed(e, k));
  }
  if (has_text(k) && text_unread(e, k)) {
    j.member("size", e.call == WATCH_MSGRCV ? static_cast<unsigned long long>(e.ret) : e.size);
  } else if (has_text(k)) {
    std::size_t nuls = 0;
    const std::string_view text = text_of(e, &nuls);
    const unsigned long long size = e.call == WATCH_MSGRCV ? static_cast<unsigned long long>(e.ret) : e.size;
    const std::string_view cut = text.substr(0, v.bytes < text.size() ? v.bytes : text.size());
    if (k != Kind::kDetach) {
      j.key("size");
      j.number(size);
    }
    j.member("captured", e.text_len);
    j.key("text");
    j.string(cut);
    j.key("escaped");
    j.escaped(cut);
    j.key("text_cut");
    j.boolean(cut.size() < text.size());
    j.member("trailing_nuls", nuls);
    j.key("base64");
    j.base64(std::span<const char>(e.text, e.text_len <= WATCH_TEXT_MAX ? e.text_len : WATCH_TEXT_MAX));
  }
  if (e.handoff_pid != 0) {
    j.key("handoff");
    j.begin_object();
    j.member("pid", e.handoff_pid);
    j.member("tid", e.handoff_tid);
    j.member("mono_ns", e.handoff_ns);
    j.end_object();
  } else if (is_receive(e)) {
    j.key("handoff");
    j.null();
  }
  if (!n.sampled && (k == Kind::kSend || k == Kind::kReceive)) j.member("depth", e.qnum);
  if (n.wait.how != WaitHow::kNone) {
    j.key("wait");
    j.begin_object();
    j.key("how");
    j.string(how_name(n.wait.how));
    // A hand-off stood no time on the queue.
    j.member_or_null("ns", n.wait.how != WaitHow::kUnknown, n.wait.ns);
    if (n.wait.why != nullptr) {
      j.key("why");
      j.string(n.wait.why);
    }
    if (n.wait.at_least_ns > 0) j.member("at_least_ns", n.wait.at_least_ns);
    j.end_object();
  }
  if (n.inferred != nullptr) {
    j.key("inferred");
    j.string(n.inferred);
  }
  j.end_object();
  std::fputc('\n', out);
}

}  // namespace

void show_event(std::FILE* out, const View& view, const watch_event& e, const Note& note) {
  show_event(out, view, e, note, kind_of(e));
}

void show_event(std::FILE* out, const View& view, const watch_event& e, const Note& note, Kind k) {
  if (view.json) {
    json_event(out, view, e, note, k);
  } else {
    const std::string line = text_line(view, e, note, k);
    std::fwrite(line.data(), 1, line.size(), out);
  }
}
