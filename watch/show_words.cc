// The words ipc_watch's lines and JSON objects share; see show_words.h.
#include "watch/show_words.h"

#include <sys/ipc.h>
#include <sys/msg.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

namespace show_words {

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::kSend:
      return "send";
    case Kind::kReceive:
      return "receive";
    case Kind::kPeek:
      return "peek";
    case Kind::kRefused:
      return "refused";
    case Kind::kPoll:
      return "poll";
    case Kind::kCreate:
      return "create";
    case Kind::kSet:
      return "set";
    case Kind::kRemove:
      return "remove";
    case Kind::kAttach:
      return "attach";
    case Kind::kDetach:
      return "detach";
    case Kind::kUndelivered:
      return "undelivered";
    case Kind::kInterrupted:
      return "interrupted";
    case Kind::kNone:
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
bool blocked(const Note& n) { return n.kind != nullptr && std::strcmp(n.kind, "blocked") == 0; }

bool is_receive(const watch_event& e) { return e.call == WATCH_MSGRCV; }
// A refused send queued nothing: the bytes it offered are no message, and are not shown.
bool has_text(Kind k) {
  return k == Kind::kSend || k == Kind::kReceive || k == Kind::kPeek || k == Kind::kDetach;
}
bool text_unread(const watch_event& e, Kind k) {
  return k != Kind::kDetach && (e.text_flags & WATCH_TEXT_UNREAD) != 0;
}
bool text_changed(const watch_event& e, Kind k) {
  return k == Kind::kSend && !text_unread(e, k) && (e.text_flags & WATCH_TEXT_CHANGED) != 0;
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

Kind kind_of(const watch_event& e) {
  if (e.call >= WATCH_MSGSND && e.call <= WATCH_SHMDT && show_words::restart_of(e.ret) != nullptr)
    return Kind::kInterrupted;
  switch (e.call) {
    case WATCH_MSGSND:
      return e.ret < 0 ? Kind::kRefused : Kind::kSend;
    case WATCH_MSGRCV:
      if (e.ret == -ENOMSG && (e.flags & IPC_NOWAIT) != 0) return Kind::kPoll;
      // The kernel copies a message out only once it has taken it off the queue (a copy by
      // position leaves it there).
      if (e.ret == -EFAULT && (e.flags & show_words::kMsgCopy) == 0) return Kind::kUndelivered;
      if (e.ret < 0) return Kind::kRefused;
      return (e.flags & show_words::kMsgCopy) != 0 ? Kind::kPeek : Kind::kReceive;
    case WATCH_MSGGET:
      if (e.ret < 0) return (e.flags & IPC_CREAT) != 0 ? Kind::kRefused : Kind::kNone;
      return e.created != 0 ? Kind::kCreate : Kind::kNone;
    case WATCH_MSGCTL:
      if (e.ret < 0) return Kind::kRefused;
      return e.flags == IPC_RMID ? Kind::kRemove : Kind::kSet;
    case WATCH_SHMAT:
      return e.ret < 0 && e.ret > -4096 ? Kind::kRefused : Kind::kAttach;
    case WATCH_SHMDT:
      return e.ret < 0 ? Kind::kRefused : Kind::kDetach;
    default:
      return Kind::kNone;
  }
}
