// The words ipc_watch's lines and JSON objects share; see show_words.h.
#include "watch/show_words.h"

#include <sys/ipc.h>
#include <sys/msg.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

namespace show_words {

const char* kind_name(CallKind k) {
  switch (k) {
    case CallKind::kSend:
      return "send";
    case CallKind::kReceive:
      return "receive";
    case CallKind::kPeek:
      return "peek";
    case CallKind::kRefused:
      return "refused";
    case CallKind::kPoll:
      return "poll";
    case CallKind::kCreate:
      return "create";
    case CallKind::kSet:
      return "set";
    case CallKind::kRemove:
      return "remove";
    case CallKind::kAttach:
      return "attach";
    case CallKind::kDetach:
      return "detach";
    case CallKind::kUndelivered:
      return "undelivered";
    case CallKind::kInterrupted:
      return "interrupted";
    case CallKind::kNone:
      break;
  }
  return "none";
}

const char* call_name(unsigned call) {
  switch (call) {
    case WATCH_MSGSND:
      return "msgsnd";
    case WATCH_MSGRCV:
      return "msgrcv";
    case WATCH_MSGGET:
      return "msgget";
    case WATCH_MSGCTL:
      return "msgctl";
    case WATCH_SHMAT:
      return "shmat";
    case WATCH_SHMDT:
      return "shmdt";
    default:
      return "?";
  }
}

// A thread asleep in its call right now, as /proc tells: no result yet, no text.
bool blocked(const Note& n) { return n.kind == NoteKind::kBlocked; }

const char* kind_word(const Note& n, CallKind k) {
  switch (n.kind) {
    case NoteKind::kStanding:
      return "standing";
    case NoteKind::kUnseen:
      return "unseen";
    case NoteKind::kBlocked:
      return "blocked";
    case NoteKind::kCall:
      break;
  }
  return kind_name(k);
}

std::string comm_of(const watch_event& e) { return std::string(e.comm, strnlen(e.comm, sizeof e.comm)); }

// A failed call returns -errno, -4095 at the least; anything else names no error.
int error_of(const watch_event& e) { return e.ret < 0 && e.ret > -4096 ? static_cast<int>(-e.ret) : 0; }

const char* error_name(int error) {
  return strerrordesc_np(error) != nullptr ? strerrorname_np(error) : nullptr;
}

int object_id(const watch_event& e, const Note& n) { return e.call == WATCH_SHMDT ? n.segment : e.qid; }

unsigned long long message_size(const watch_event& e) {
  return e.call == WATCH_MSGRCV ? static_cast<unsigned long long>(e.ret) : e.size;
}

bool is_receive(const watch_event& e) { return e.call == WATCH_MSGRCV; }
// A refused send queued nothing: the bytes it offered are no message, and are not shown.
bool has_text(CallKind k) {
  return k == CallKind::kSend || k == CallKind::kReceive || k == CallKind::kPeek || k == CallKind::kDetach;
}
bool text_unread(const watch_event& e, CallKind k) {
  return k != CallKind::kDetach && (e.text_flags & WATCH_TEXT_UNREAD) != 0;
}
bool text_changed(const watch_event& e, CallKind k) {
  return k == CallKind::kSend && !text_unread(e, k) && (e.text_flags & WATCH_TEXT_CHANGED) != 0;
}

// The kernel's returns for a call a signal broke off, which no program sees.
const Restart* restart_of(long long ret) {
  static const Restart kRestarts[] = {
      {512, "ERESTARTSYS"},
      {513, "ERESTARTNOINTR"},
      {514, "ERESTARTNOHAND"},
      {516, "ERESTART_RESTARTBLOCK"},
  };
  for (const Restart& r : kRestarts)
    if (ret == -r.code) return &r;
  return nullptr;
}

const char* then_name(After a) {
  switch (a) {
    case After::kRestarted:
      return "restarted";
    case After::kEintr:
      return "EINTR";
    case After::kHandlerRestarted:
      return "restarted after its handler";
    case After::kEnded:
      return "ended with its thread";
    case After::kNotFollowed:
    case After::kLost:
    case After::kWatchEnded:
    case After::kTooMany:
      break;
  }
  return "not known";
}

const char* then_why(After a) {
  switch (a) {
    case After::kNotFollowed:
      return "not followed for this call";
    case After::kLost:
      return "records were lost";
    case After::kWatchEnded:
      return "the watch ended first";
    case After::kTooMany:
      return "more records were held than the watch keeps";
    case After::kRestarted:
    case After::kEintr:
    case After::kHandlerRestarted:
    case After::kEnded:
      break;
  }
  return nullptr;
}

std::string signal_words(int signal) {
  const char* abbrev = sigabbrev_np(signal);
  return abbrev != nullptr ? format("signal %d (SIG%s)", signal, abbrev) : format("signal %d", signal);
}

// The text a record carries and the NULs that pad it at its end, said as a count.
std::string_view text_of(const watch_event& e, std::size_t* trailing_nuls) {
  std::size_t len = e.text_len <= WATCH_TEXT_MAX ? e.text_len : WATCH_TEXT_MAX;
  const std::size_t all = len;
  while (len > 0 && e.text[len - 1] == '\0') --len;
  *trailing_nuls = all - len;
  return std::string_view(e.text, len);
}

// The wall-clock time of a monotonic stamp, in UTC to the nanosecond.
std::string wall(const View& v, unsigned long long mono_ns, bool iso) {
  const long long ns = static_cast<long long>(mono_ns) + v.wall_offset_ns;
  const time_t s = static_cast<time_t>(ns / 1000000000);
  // Events come hundreds of thousands a second: the date is made once a second.
  static time_t made_for = -1;
  static bool made_iso = false;
  static char date[64];
  if (s != made_for || iso != made_iso) {
    tm t{};
    gmtime_r(&s, &t);
    std::strftime(date, sizeof date, iso ? "%Y-%m-%dT%H:%M:%S" : "%Y-%m-%d %H:%M:%S", &t);
    made_for = s;
    made_iso = iso;
  }
  return std::string(date) + format(".%09lldZ", ns % 1000000000);
}

}  // namespace show_words

bool made_by(const watch_event& e, long pid) {
  return static_cast<long>(e.pid) == pid || static_cast<long>(e.handoff_pid) == pid ||
         (e.ns_pid != 0 && static_cast<long>(e.ns_pid) == pid);
}

std::string counted(unsigned long long n, const char* one) {
  return std::to_string(n) + ' ' + one + (n == 1 ? "" : "s");
}

ObjectKind object_kind_of(const watch_event& e) {
  return e.call == WATCH_SHMAT || e.call == WATCH_SHMDT ? ObjectKind::kSegment : ObjectKind::kQueue;
}

CallKind kind_of(const watch_event& e) {
  if (e.call >= WATCH_MSGSND && e.call <= WATCH_SHMDT && show_words::restart_of(e.ret) != nullptr)
    return CallKind::kInterrupted;
  switch (e.call) {
    case WATCH_MSGSND:
      return e.ret < 0 ? CallKind::kRefused : CallKind::kSend;
    case WATCH_MSGRCV:
      if (e.ret == -ENOMSG && (e.flags & IPC_NOWAIT) != 0) return CallKind::kPoll;
      // The kernel copies a message out only once it has taken it off the queue (a copy by
      // position leaves it there).
      if (e.ret == -EFAULT && (e.flags & MSG_COPY) == 0) return CallKind::kUndelivered;
      if (e.ret < 0) return CallKind::kRefused;
      return (e.flags & MSG_COPY) != 0 ? CallKind::kPeek : CallKind::kReceive;
    case WATCH_MSGGET:
      if (e.ret < 0) return (e.flags & IPC_CREAT) != 0 ? CallKind::kRefused : CallKind::kNone;
      return e.created != 0 ? CallKind::kCreate : CallKind::kNone;
    case WATCH_MSGCTL:
      if (e.ret < 0) return CallKind::kRefused;
      return e.flags == IPC_RMID ? CallKind::kRemove : CallKind::kSet;
    case WATCH_SHMAT:
      return e.ret < 0 && e.ret > -4096 ? CallKind::kRefused : CallKind::kAttach;
    case WATCH_SHMDT:
      return e.ret < 0 ? CallKind::kRefused : CallKind::kDetach;
    default:
      return CallKind::kNone;
  }
}
