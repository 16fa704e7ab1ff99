// ipc_watch's events as JSON objects; see show_json.h, and the names on the JSON page.
#include "watch/show_json.h"

#include <sys/ipc.h>
#include <sys/msg.h>

#include <cstdio>
#include <string_view>

#include "common/number.h"
#include "view/json.h"
#include "watch/show_words.h"
#include "watch/summary.h"

namespace {

using namespace show_words;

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

// When, what, on which object, by whom.
void json_head(JsonWriter& j, const View& v, const watch_event& e, const Note& n, CallKind k) {
  j.begin_object();
  j.member_string("kind", kind_word(n, k));
  j.key("sampled");
  j.boolean(n.sampled);
  j.member("mono_ns", e.exit_ns);
  j.member("enter_ns", e.enter_ns);
  j.key("time");
  j.string(wall(v, e.exit_ns, true));
  j.member_string("call", call_name(e.call));
  j.member("ns", e.ns);
  const int id = object_id(e, n);
  j.member_or_null(words_of(object_kind_of(e)).noun, id >= 0, id);
  j.member_or_null("key", e.found != 0, static_cast<long long>(e.key));
  j.member_string("key_hex", e.found ? key_text(e.key).text : nullptr);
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
}

void json_blocked(JsonWriter& j, const watch_event& e, const Note& n) {
  j.member_or_null(e.call == WATCH_MSGRCV ? "asked" : "type", e.call == WATCH_MSGRCV,
                   static_cast<long long>(e.rule));
  j.member("size", e.size);
  j.key("elsewhere");
  j.boolean(n.elsewhere);
  if (n.unknown != nullptr) j.member_string("key_unknown", n.unknown);
}

void json_error(JsonWriter& j, const watch_event& e, const Note& n, CallKind k) {
  if (k == CallKind::kRefused || k == CallKind::kPoll || k == CallKind::kUndelivered) {
    const int error = error_of(e);
    j.member("errno", error);
    j.member_string("error", error_name(error));
  }
  if (k == CallKind::kInterrupted) {
    const Restart* r = restart_of(e.ret);
    j.member("errno", r->code);
    j.member_string("error", r->name);
    j.member_string("then", then_name(n.after));
    const bool handler = n.after == After::kEintr || n.after == After::kHandlerRestarted;
    j.member_or_null("signal", handler, n.signal);
    if (then_why(n.after) != nullptr) j.member_string("then_why", then_why(n.after));
  }
}

// What the call asked and what it did to its object.
void json_call(JsonWriter& j, const watch_event& e, CallKind k) {
  if (e.call == WATCH_MSGSND || (is_receive(e) && e.ret >= 0)) j.member("type", e.type);
  if (is_receive(e)) {
    j.member((e.flags & MSG_COPY) != 0 ? "position" : "asked", static_cast<long long>(e.rule));
    j.member("flags", e.flags);
  }
  if (k == CallKind::kCreate || k == CallKind::kSet)
    j.member_string("mode", format("%04o", e.mode & 0777u).c_str());
  if (k == CallKind::kCreate)
    j.member_string("made_by",
                    e.created == WATCH_MADE_OR_BESIDE ? "this call or one beside it" : "this call");
  if (k == CallKind::kSet) j.member("limit_bytes", e.qbytes);
  if (k == CallKind::kRemove) {
    j.member("messages", e.qnum);
    j.member("bytes", e.qbytes);
  }
  if (object_kind_of(e) == ObjectKind::kSegment) j.member("address", e.addr);
  if (e.call == WATCH_MSGSND && k != CallKind::kSend) j.member("size", e.size);
}

// The bytes a message or a detached segment held, written as the view's encoding asks.
void json_text(JsonWriter& j, const View& v, const watch_event& e, CallKind k) {
  if (k != CallKind::kDetach) {
    j.key("text_unread");
    j.boolean(text_unread(e, k));
  }
  if (e.call == WATCH_MSGSND && k == CallKind::kSend) {
    j.key("buffer_changed");
    j.boolean(text_changed(e, k));
  }
  if (text_unread(e, k)) {
    j.member("size", message_size(e));
    return;
  }
  std::size_t nuls = 0;
  const std::string_view text = text_of(e, &nuls);
  const std::string_view cut = text.substr(0, v.bytes < text.size() ? v.bytes : text.size());
  if (k != CallKind::kDetach) j.member("size", message_size(e));
  j.member("captured", e.text_len);
  j.bytes(v.encoding, cut,
          std::span<const char>(e.text, e.text_len <= WATCH_TEXT_MAX ? e.text_len : WATCH_TEXT_MAX));
  j.key("text_cut");
  j.boolean(cut.size() < text.size());
  j.member("trailing_nuls", nuls);
}

// Who handed the message off, how deep the queue stood, how long the message waited.
void json_tail(JsonWriter& j, const watch_event& e, const Note& n, CallKind k) {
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
  if (!n.sampled && (k == CallKind::kSend || k == CallKind::kReceive)) j.member("depth", e.qnum);
  if (n.wait.how != WaitHow::kNone) {
    j.key("wait");
    j.begin_object();
    j.member_string("how", how_name(n.wait.how));
    // A hand-off stood no time on the queue.
    j.member_or_null("ns", n.wait.how != WaitHow::kUnknown, n.wait.ns);
    if (n.wait.why != nullptr) j.member_string("why", n.wait.why);
    if (n.wait.at_least_ns > 0) j.member("at_least_ns", n.wait.at_least_ns);
    j.end_object();
  }
  if (n.inferred != nullptr) j.member_string("inferred", n.inferred);
}

class JsonEventPrinter final : public EventPrinter {
 public:
  JsonEventPrinter(std::FILE* out, const View& view) : out_(out), view_(view), json_(out) {}
  void event(const watch_event& e, const Note& n, CallKind k) override {
    json_head(json_, view_, e, n, k);
    if (blocked(n)) {
      json_blocked(json_, e, n);
    } else {
      json_error(json_, e, n, k);
      json_call(json_, e, k);
      if (has_text(k)) json_text(json_, view_, e, k);
      json_tail(json_, e, n, k);
    }
    json_.end_object();
    json_.line();
  }
  void summary(const Summary& s) override { s.print_json(out_); }

 private:
  std::FILE* out_;
  View view_;
  JsonWriter json_;
};

}  // namespace

std::unique_ptr<EventPrinter> make_json_printer(std::FILE* out, const View& view) {
  return std::make_unique<JsonEventPrinter>(out, view);
}
