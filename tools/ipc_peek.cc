// ipc_peek: shows what waits on a queue (q) or in a segment (m) under the key of PATH and ID,
// without taking or changing it. A message can only be read from a queue by taking it, which
// changes the very thing one wants to look at; Linux copies one without taking it through
// msgrcv with MSG_COPY, its position in place of the type. The chat and desk records are
// decoded by the key file they stand under; anything else is shown as bytes.
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "chat/chat.h"
#include "common/display.h"
#include "common/usage.h"
#include "common/util.h"
#include "desk/local.h"

namespace {

const char kUsage[] =
    "usage: ipc_peek q|m PATH ID\n"
    "Shows the queue (q) or the segment (m) under the key of PATH and the one-character ID,\n"
    "taking and changing nothing: a header from the kernel, then each message oldest first,\n"
    "or the segment's text up to its first NUL. The chat queues (chat, q) and the desk queue\n"
    "(a folder with id M) are shown as their records; any other queue as bytes.\n";

// Which records a queue holds, by the key file it stands under.
enum class Kind { kChat, kQ, kDesk, kOther };

struct Target {
  const char* path;
  char id;
  key_t key;
};

// "q, 'A' (key 0x41000001, id 5)": how every line names the object.
std::string named(const Target& t, int id = -1) {
  // The path is the caller's, perhaps a name from a folder others write: shown safely.
  char path[4096];
  char shown_id[8];
  const char id_text[] = {t.id, '\0'};
  char s[64];
  std::snprintf(s, sizeof s, "' (key 0x%08x", static_cast<unsigned>(t.key));
  return shown_name(path, t.path) + std::string(", '") + shown_name(shown_id, id_text) + s +
         (id == -1 ? "" : ", id " + std::to_string(id)) + ")";
}

int fail(const char* what, const Target& t, const char* call) {
  std::fprintf(stderr, "%s: %s of %s: %s: %s\n", program_name(), what, named(t).c_str(), call,
               std::strerror(errno));
  return kExitFailure;
}

std::string plural(unsigned long n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string owner(uid_t uid) {
  passwd entry{};
  passwd* pw = nullptr;
  char buf[4096];
  if (getpwuid_r(uid, &entry, buf, sizeof buf, &pw) == 0 && pw != nullptr) return pw->pw_name;
  return "uid " + std::to_string(uid);
}

// "pid 4242, 2026-12-18 10:15:02", or "none" where the kernel has no time for it.
std::string by(pid_t pid, time_t t) {
  if (t == 0) return "none";
  tm local{};
  char s[32];
  std::strftime(s, sizeof s, "%Y-%m-%d %H:%M:%S", localtime_r(&t, &local));
  return "pid " + std::to_string(pid) + ", " + s;
}

// The columns a line may take: the terminal's width, else $COLUMNS, else 80.
std::size_t width() {
  winsize ws{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  const char* columns = std::getenv("COLUMNS");
  const long n = columns != nullptr ? std::atol(columns) : 0;
  return n > 0 ? static_cast<std::size_t>(n) : 80;
}

// `bytes` quoted and shown safely in at most `room` columns (but never fewer than kLeast); cut
// short, it says its full length. It is cut while it is built, so a text of any size costs only
// what is shown.
constexpr std::size_t kLeast = 24;
std::string quoted(std::string_view bytes, std::size_t room) {
  const std::string cut = "...\" (" + plural(bytes.size(), "byte", "bytes") + ")";
  std::string shown = "\"";
  std::size_t columns = 1;
  // Where each piece ends, in bytes of `shown` and in columns, for cutting back.
  std::vector<std::pair<std::size_t, std::size_t>> ends;
  std::size_t at = 0;
  while (at < bytes.size() && columns + 1 <= room) {
    const ShownPiece p = shown_piece(std::span(bytes.data() + at, bytes.size() - at), Escape::kQuoted);
    shown.append(p.text, p.length);
    columns += p.consumed == p.length && p.length > 1 ? 1 : p.length;  // a character is one column
    ends.emplace_back(shown.size(), columns);
    at += p.consumed;
  }
  if (at == bytes.size() && columns + 1 <= room) return shown + "\"";
  std::size_t keep = 1;
  for (const auto& [end, cols] : ends) {
    if (cols + cut.size() > room) break;
    keep = end;
  }
  shown.resize(keep);
  return shown + cut;
}

// The text a record field carries, up to its first NUL, and a note on anything behind it.
std::string_view up_to_nul(std::string_view field, std::string* note) {
  const std::size_t end = field.find('\0');
  if (end == std::string_view::npos) return field;
  const std::string_view rest = field.substr(end);
  const std::size_t stray =
      rest.size() - static_cast<std::size_t>(std::count(rest.begin(), rest.end(), '\0'));
  if (stray > 0) *note = ", and " + plural(stray, "other byte", "other bytes") + " behind its NUL";
  return field.substr(0, end);
}

const char* addressee(Kind kind, long type) {
  switch (kind) {
    case Kind::kChat:
      if (type == kClientLine) return "for the relay";
      if (type == kTalker1Reply) return "for talker1";
      break;
    case Kind::kQ:
      if (type == kClientLine) return "for talker3";
      if (type == kTalker3Line) return "for the relay";
      if (type == kTalker2Reply) return "for talker2";
      break;
    case Kind::kDesk:
      if (type == SERVER) return "to SERVER";
      if (type == WRITER) return "to WRITER";
      if (type == EDITOR) return "to EDITOR";
      break;
    case Kind::kOther:
      return nullptr;
  }
  return "for no one of ours";
}

// One message as a line: its position, type, size and what it carries.
std::string message_line(Kind kind, std::size_t position, long type, std::string_view text) {
  std::string line = "#" + std::to_string(position + 1) + "  type " + std::to_string(type);
  if (const char* to = addressee(kind, type)) line += std::string(" (") + to + ")";
  line += "  " + plural(text.size(), "byte", "bytes") + "  ";
  std::string note;
  std::string_view shown = text;
  if (kind == Kind::kDesk && text.size() >= sizeof(long)) {
    long from = 0;
    std::memcpy(&from, text.data(), sizeof from);
    line += "from pid " + std::to_string(from) + "  ";
    shown = up_to_nul(text.substr(sizeof from), &note);
  } else if (kind == Kind::kChat || kind == Kind::kQ) {
    shown = up_to_nul(text, &note);
  }
  const std::size_t cols = width();
  const std::size_t used = line.size() + note.size();
  return line + quoted(shown, cols > used + kLeast ? cols - used : kLeast) + note;
}

Kind kind_of(const char* path, char id) {
  const char* slash = std::strrchr(path, '/');
  const std::string_view base = slash != nullptr ? slash + 1 : path;
  struct stat st {};
  if (id == kChatQueueKey.id && base == kChatQueueKey.path) return Kind::kChat;
  if (id == kQQueueKey.id && base == kQQueueKey.path) return Kind::kQ;
  if (id == kDeskQueueKey.id && stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return Kind::kDesk;
  return Kind::kOther;
}

int peek_queue(const Target& t) {
  const int qid = msgget(t.key, 0);
  if (qid == -1) return fail("queue", t, "msgget");
  msqid_ds before{};
  if (msgctl(qid, IPC_STAT, &before) == -1) return fail("queue", t, "msgctl IPC_STAT");
  std::printf("queue of %s: owner %s, mode %04o, %s, %s; last send: %s; last receive: %s\n",
              named(t, qid).c_str(), owner(before.msg_perm.uid).c_str(), before.msg_perm.mode & 0777,
              plural(before.msg_qnum, "message", "messages").c_str(),
              plural(before.msg_cbytes, "byte", "bytes").c_str(),
              by(before.msg_lspid, before.msg_stime).c_str(), by(before.msg_lrpid, before.msg_rtime).c_str());
  const Kind kind = kind_of(t.path, t.id);
  std::vector<char> buf(sizeof(long) + (before.msg_qbytes > 0 ? before.msg_qbytes : 8192));
  std::size_t copied = 0;
  while (copied < before.msg_qnum) {
    const ssize_t n =
        msgrcv(qid, buf.data(), buf.size() - sizeof(long), static_cast<long>(copied), MSG_COPY | IPC_NOWAIT);
    if (n == -1 && errno == E2BIG) {
      buf.resize(buf.size() * 2);  // the byte limit was lowered under a longer message
      continue;
    }
    // Taken or removed meanwhile: said below.
    if (n == -1 && (errno == ENOMSG || errno == EIDRM || errno == EINVAL)) break;
    if (n == -1 && errno == ENOSYS) {
      std::fflush(stdout);
      std::fprintf(stderr,
                   "%s: this kernel cannot copy a message without taking it (msgrcv with MSG_COPY: %s); "
                   "the header above is all that can be shown\n",
                   program_name(), std::strerror(errno));
      return kExitFailure;
    }
    if (n == -1) return fail("queue", t, "msgrcv MSG_COPY");
    long type = 0;
    std::memcpy(&type, buf.data(), sizeof type);
    std::printf("%s\n", message_line(kind, copied, type,
                                     std::string_view(buf.data() + sizeof(long), static_cast<std::size_t>(n)))
                            .c_str());
    ++copied;
  }
  msqid_ds after{};
  if (msgctl(qid, IPC_STAT, &after) == -1) {
    if (errno == EIDRM || errno == EINVAL) {
      std::printf("the queue was removed during the peek; shown: the %zu copied\n", copied);
      return kExitOk;
    }
    return fail("queue", t, "msgctl IPC_STAT");
  }
  if (after.msg_qnum != before.msg_qnum || copied != before.msg_qnum) {
    std::printf("the queue changed during the peek: %s at the start, %lu now; shown: the %zu copied\n",
                plural(before.msg_qnum, "message", "messages").c_str(), after.msg_qnum, copied);
  }
  return kExitOk;
}

int peek_segment(const Target& t) {
  const int id = shmget(t.key, 0, 0);
  if (id == -1) return fail("segment", t, "shmget");
  shmid_ds ds{};
  if (shmctl(id, IPC_STAT, &ds) == -1) return fail("segment", t, "shmctl IPC_STAT");
  std::printf("segment of %s: owner %s, mode %04o, %s, %s attached; made by pid %d; last attach: %s\n",
              named(t, id).c_str(), owner(ds.shm_perm.uid).c_str(), ds.shm_perm.mode & 0777,
              plural(ds.shm_segsz, "byte", "bytes").c_str(), std::to_string(ds.shm_nattch).c_str(),
              ds.shm_cpid, by(ds.shm_lpid, ds.shm_atime).c_str());
  // Reading it means attaching, as any reader does; read-only, so nothing in it can change.
  const char* mem = static_cast<const char*>(shmat(id, nullptr, SHM_RDONLY));
  if (mem == reinterpret_cast<const char*>(-1)) return fail("segment", t, "shmat");
  const std::string_view field(mem, ds.shm_segsz);
  const std::size_t end = field.find('\0');
  const std::string_view text = field.substr(0, end);
  const std::string head = "text  ";
  const std::string tail = end == std::string_view::npos ? "  (no NUL in the segment)" : "";
  const std::size_t cols = width();
  const std::size_t used = head.size() + tail.size();
  std::printf("%s%s%s\n", head.c_str(), quoted(text, cols > used + kLeast ? cols - used : kLeast).c_str(),
              tail.c_str());
  shmdt(mem);
  return kExitOk;
}

}  // namespace

int main(int argc, char* argv[]) {
  help_if_asked(argc, argv, kUsage);
  ObjectArgs args{};
  if (!object_args(argc, argv, &args)) return usage_error(kUsage);
  const Target t{args.path, args.id, key_or_exit({args.path, args.id})};
  const int status = args.queue ? peek_queue(t) : peek_segment(t);
  if (std::fflush(stdout) == EOF || std::ferror(stdout)) {
    warn_errno("standard output");
    return kExitFailure;
  }
  return status;
}
