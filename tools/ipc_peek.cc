// ipc_peek: shows what waits on a queue (q) or in a segment (m), named by a key file and id, by
// its id or by its key, without taking or changing it. A message can only be read from a queue
// by taking it, which changes the very thing one wants to look at; Linux copies one without
// taking it through msgrcv with MSG_COPY, its position in place of the type. The chat and desk
// records are decoded by the key file they stand under, or by the key's project id; anything
// else is shown as bytes. Everything shown comes from objects any local user may write, so it
// is shown safely, cut while it is built, and memory stays bounded by what is printed.
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <span>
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
    "usage: ipc_peek [--json] q|m PATH ID\n"
    "       ipc_peek [--json] q|m --id N\n"
    "       ipc_peek [--json] q|m --key KEY\n"
    "Shows the queue (q) or the segment (m) under the key of PATH and the one-character ID, or\n"
    "the one with the id N or the key KEY (hexadecimal, as ipcs prints it), taking and changing\n"
    "nothing: a header from the kernel, then each message oldest first, or the segment's text\n"
    "up to its first NUL. The chat and desk records are decoded, by the key file or by the\n"
    "key's project id; any other queue is shown as bytes. --json prints it all as one object.\n";

// Which records a queue holds: by the key file it stands under, or, named by id or key, by the
// project id in the key's top byte (chat and q share 'A').
enum class Kind { kChat, kQ, kChatOrQ, kDesk, kOther };

struct Target {
  bool queue = true;
  const char* path = nullptr;  // the key file, where the object is named by one
  char project = 0;
  key_t key = 0;
  int id = -1;
  bool key_known = true;  // false for an id whose key the kernel has not told yet
  Kind kind = Kind::kOther;
};

// How every line names the object: "q, 'A' (key 0x41000001, id 5)" or "(key 0x41000001, id 5)".
std::string named(const Target& t) {
  char s[64];
  std::snprintf(s, sizeof s, "(key 0x%08x", static_cast<unsigned>(t.key));
  std::string name = t.key_known ? s : "(";
  if (t.id != -1) name += (t.key_known ? ", id " : "id ") + std::to_string(t.id);
  name += ")";
  if (t.path == nullptr) return name;
  // The path is the caller's, perhaps a name from a folder others write: shown safely.
  char path[4096];
  char project[8];
  const char id_text[] = {t.project, '\0'};
  return shown_name(path, t.path) + std::string(", '") + shown_name(project, id_text) + "' " + name;
}

std::string what(const Target& t) {
  return std::string(t.queue ? "queue" : "segment") + (t.path != nullptr ? " of " : " ") + named(t);
}

int fail(const Target& t, const char* call) {
  const int saved = errno;
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s: %s: %s\n", program_name(), what(t).c_str(), call, std::strerror(saved));
  return kExitFailure;
}

// Says that the object the user named is not there, in the words of what they named: an id no
// object has, or a key nothing stands under. Nothing is printed on standard output.
int missing(const Target& t) {
  if (t.id != -1) {
    std::fprintf(stderr, "%s: %s: no %s has this id; ipcs %s lists those there are\n", program_name(),
                 what(t).c_str(), t.queue ? "queue" : "segment", t.queue ? "-q" : "-m");
  } else if (t.queue) {
    std::fprintf(stderr, "%s: %s: no queue stands under this key; the first program that uses it makes it\n",
                 program_name(), what(t).c_str());
  } else {
    std::fprintf(stderr, "%s: %s: no segment stands under this key (start the segment writer first)\n",
                 program_name(), what(t).c_str());
  }
  return kExitFailure;
}

// Fails as `fail` does, first ending with `close` a JSON document begun on standard output, so
// that what was printed still parses; errno is kept for the diagnostic.
int fail_closing(const Target& t, const char* call, bool json, const char* close) {
  const int saved = errno;
  if (json) std::fputs(close, stdout);
  errno = saved;
  return fail(t, call);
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

// The columns a line may take: the terminal's width, else $COLUMNS, else 80. COLUMNS is taken
// only up to the widest a terminal can say it is, so that no setting makes a line of the whole
// segment.
std::size_t width() {
  constexpr long kWidest = 65535;
  winsize ws{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  const char* columns = std::getenv("COLUMNS");
  const long n = columns != nullptr ? std::atol(columns) : 0;
  return n > 0 ? static_cast<std::size_t>(n < kWidest ? n : kWidest) : 80;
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

// ---- JSON, written as it goes, so that a large text costs no copy ----

// `bytes` as a JSON string: the text as it reads (a byte that is no UTF-8 becomes U+FFFD), or,
// with `escaped`, its escaped form as the text lines show it.
void json_string(std::string_view bytes, bool escaped) {
  std::fputc('"', stdout);
  for (std::size_t at = 0; at < bytes.size();) {
    // Everything written comes from the piece, which judged its own copy of the bytes: a
    // segment rewritten meanwhile cannot make the document other than what was judged.
    const ShownPiece p = shown_piece(std::span(bytes.data() + at, bytes.size() - at), Escape::kQuoted);
    if (escaped) {
      for (std::size_t i = 0; i < p.length; ++i) {
        if (p.text[i] == '"' || p.text[i] == '\\') std::fputc('\\', stdout);
        std::fputc(p.text[i], stdout);
      }
    } else if (p.consumed > 1 || p.length == 1) {
      std::fwrite(p.text, 1, p.length, stdout);  // a printable UTF-8 character or ASCII
    } else if (p.length == 2) {
      // \n \t \r \" \\ are JSON's too; \0 is not.
      if (p.text[1] == '0') {
        std::fputs("\\u0000", stdout);
      } else {
        std::fwrite(p.text, 1, 2, stdout);
      }
    } else {
      // \xHH: a control character, or a byte that is no UTF-8.
      const unsigned c = static_cast<unsigned>(std::strtoul(std::string(p.text + 2, 2).c_str(), nullptr, 16));
      if (c < 0x80) {
        std::printf("\\u%04x", c);
      } else {
        std::fputs("\\ufffd", stdout);
      }
    }
    at += p.consumed;
  }
  std::fputc('"', stdout);
}

// {"pid": P, "time": T}, or null where the kernel has no time for it.
void json_by(pid_t pid, time_t t) {
  if (t == 0) {
    std::fputs("null", stdout);
  } else {
    std::printf("{\"pid\": %d, \"time\": %lld}", static_cast<int>(pid), static_cast<long long>(t));
  }
}

void json_head(const Target& t, const ipc_perm& perm) {
  std::printf("{\"object\": \"%s\", \"key\": %d, \"key_hex\": \"0x%08x\", \"id\": %d, ",
              t.queue ? "queue" : "segment", static_cast<int>(t.key), static_cast<unsigned>(t.key), t.id);
  std::fputs("\"key_file\": ", stdout);
  if (t.path != nullptr) {
    json_string(t.path, false);
    std::fputs(", \"project_id\": ", stdout);
    json_string(std::string_view(&t.project, 1), false);
  } else {
    std::fputs("null, \"project_id\": null", stdout);
  }
  std::fputs(", \"owner\": ", stdout);
  json_string(owner(perm.uid), false);
  std::printf(", \"uid\": %u, \"mode\": \"%04o\"", static_cast<unsigned>(perm.uid), perm.mode & 0777u);
}

// ---- Queues ----

// The text a record field carries, up to its first NUL, and the count of other bytes behind it.
std::string_view up_to_nul(std::string_view field, std::size_t* stray) {
  *stray = 0;
  const std::size_t end = field.find('\0');
  if (end == std::string_view::npos) return field;
  const std::string_view rest = field.substr(end);
  *stray = rest.size() - static_cast<std::size_t>(std::count(rest.begin(), rest.end(), '\0'));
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
    case Kind::kChatOrQ:
      if (type == kClientLine) return "for the relay, or talker3 on q";
      if (type == kTalker1Reply) return "for talker1";
      if (type == kTalker2Reply) return "for talker2";
      if (type == kTalker3Line) return "for the relay";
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

// One message as the receive delivered it, decoded by the queue's kind.
struct Decoded {
  const char* to = nullptr;
  bool has_sender = false;
  long from = 0;
  std::string_view text;
  std::size_t stray = 0;  // bytes behind the text's NUL that are not NUL
};

Decoded decode(Kind kind, long type, std::string_view bytes) {
  Decoded d;
  d.to = addressee(kind, type);
  d.text = bytes;
  if (kind == Kind::kDesk && bytes.size() >= sizeof(long)) {
    d.has_sender = true;
    std::memcpy(&d.from, bytes.data(), sizeof d.from);
    d.text = up_to_nul(bytes.substr(sizeof d.from), &d.stray);
  } else if (kind == Kind::kChat || kind == Kind::kQ || kind == Kind::kChatOrQ) {
    d.text = up_to_nul(bytes, &d.stray);
  }
  return d;
}

void print_message(bool json, std::size_t position, long type, std::string_view bytes, Kind kind) {
  const Decoded d = decode(kind, type, bytes);
  if (json) {
    std::printf("%s{\"position\": %zu, \"type\": %ld, \"addressee\": ", position == 0 ? "" : ", ",
                position + 1, type);
    if (d.to != nullptr) {
      json_string(d.to, false);
    } else {
      std::fputs("null", stdout);
    }
    std::printf(", \"size\": %zu, \"from_pid\": ", bytes.size());
    if (d.has_sender) {
      std::printf("%ld", d.from);
    } else {
      std::fputs("null", stdout);
    }
    std::fputs(", \"text\": ", stdout);
    json_string(d.text, false);
    std::fputs(", \"escaped\": ", stdout);
    json_string(d.text, true);
    std::printf(", \"bytes_behind_nul\": %zu}", d.stray);
    return;
  }
  std::string line = "#" + std::to_string(position + 1) + "  type " + std::to_string(type);
  if (d.to != nullptr) line += std::string(" (") + d.to + ")";
  line += "  " + plural(bytes.size(), "byte", "bytes") + "  ";
  if (d.has_sender) line += "from pid " + std::to_string(d.from) + "  ";
  const std::string note =
      d.stray > 0 ? ", and " + plural(d.stray, "other byte", "other bytes") + " behind its NUL" : "";
  const std::size_t cols = width();
  const std::size_t used = line.size() + note.size();
  std::printf("%s%s%s\n", line.c_str(), quoted(d.text, cols > used + kLeast ? cols - used : kLeast).c_str(),
              note.c_str());
}

// The largest message the kernel takes, which bounds the copy buffer; 8192 where it cannot say.
std::size_t largest_message() {
  long msgmax = 8192;
  if (FILE* f = std::fopen("/proc/sys/kernel/msgmax", "r")) {
    if (std::fscanf(f, "%ld", &msgmax) != 1 || msgmax <= 0) msgmax = 8192;
    std::fclose(f);
  }
  return static_cast<std::size_t>(msgmax);
}

int peek_queue(Target t, bool json) {
  msqid_ds before{};
  if (msgctl(t.id, IPC_STAT, &before) == -1) return fail(t, "msgctl IPC_STAT");
  if (json) {
    json_head(t, before.msg_perm);
    std::printf(", \"messages\": %lu, \"bytes\": %lu, \"limit_bytes\": %lu, \"last_send\": ", before.msg_qnum,
                before.msg_cbytes, before.msg_qbytes);
    json_by(before.msg_lspid, before.msg_stime);
    std::fputs(", \"last_receive\": ", stdout);
    json_by(before.msg_lrpid, before.msg_rtime);
    std::fputs(", \"contents\": [", stdout);
  } else {
    std::printf("%s: owner %s, mode %04o, %s, %lu of %s; last send: %s; last receive: %s\n", what(t).c_str(),
                owner(before.msg_perm.uid).c_str(), before.msg_perm.mode & 0777u,
                plural(before.msg_qnum, "message", "messages").c_str(), before.msg_cbytes,
                plural(before.msg_qbytes, "byte", "bytes").c_str(),
                by(before.msg_lspid, before.msg_stime).c_str(),
                by(before.msg_lrpid, before.msg_rtime).c_str());
  }
  // No message is longer than the kernel's largest; the buffer grows only if that was raised
  // meanwhile.
  std::vector<char> buf(sizeof(long) + largest_message());
  std::size_t copied = 0;
  bool removed = false;
  while (copied < before.msg_qnum) {
    const ssize_t n =
        msgrcv(t.id, buf.data(), buf.size() - sizeof(long), static_cast<long>(copied), MSG_COPY | IPC_NOWAIT);
    if (n == -1 && errno == E2BIG) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // Taken or removed meanwhile: said below.
    if (n == -1 && errno == ENOMSG) break;
    if (n == -1 && (errno == EIDRM || errno == EINVAL)) {
      removed = true;
      break;
    }
    if (n == -1 && errno == ENOSYS) {
      if (json) std::fputs("]}\n", stdout);
      std::fflush(stdout);
      std::fprintf(stderr,
                   "%s: this kernel cannot copy a message without taking it (msgrcv with MSG_COPY: %s); "
                   "the header above is all that can be shown\n",
                   program_name(), std::strerror(errno));
      return kExitFailure;
    }
    if (n == -1) return fail_closing(t, "msgrcv MSG_COPY", json, "]}\n");
    long type = 0;
    std::memcpy(&type, buf.data(), sizeof type);
    print_message(json, copied, type,
                  std::string_view(buf.data() + sizeof(long), static_cast<std::size_t>(n)), t.kind);
    ++copied;
  }
  msqid_ds after{};
  if (!removed && msgctl(t.id, IPC_STAT, &after) == -1) {
    if (errno != EIDRM && errno != EINVAL) return fail_closing(t, "msgctl IPC_STAT", json, "]}\n");
    removed = true;
  }
  // Changed: the counters, the last sender or receiver or their times moved, or fewer could be
  // copied; a message taken and another sent leave the count as it was, not the rest.
  const bool changed =
      !removed && (after.msg_qnum != before.msg_qnum || after.msg_cbytes != before.msg_cbytes ||
                   after.msg_lspid != before.msg_lspid || after.msg_lrpid != before.msg_lrpid ||
                   after.msg_stime != before.msg_stime || after.msg_rtime != before.msg_rtime ||
                   copied != before.msg_qnum);
  if (json) {
    std::printf("], \"removed_during_peek\": %s, \"changed_during_peek\": %s, \"messages_now\": ",
                removed ? "true" : "false", changed ? "true" : "false");
    if (removed) {
      std::fputs("null", stdout);
    } else {
      std::printf("%lu", after.msg_qnum);
    }
    std::printf(", \"shown\": %zu}\n", copied);
  } else if (removed) {
    std::printf("the queue was removed during the peek; shown: the %zu copied\n", copied);
  } else if (changed) {
    std::printf("the queue changed during the peek: %s at the start, %lu now; shown: the %zu copied\n",
                plural(before.msg_qnum, "message", "messages").c_str(), after.msg_qnum, copied);
  }
  return kExitOk;
}

// ---- The segment ----

int peek_segment(const Target& t, bool json) {
  shmid_ds ds{};
  if (shmctl(t.id, IPC_STAT, &ds) == -1) return fail(t, "shmctl IPC_STAT");
  if (json) {
    json_head(t, ds.shm_perm);
    std::printf(", \"size\": %zu, \"attached\": %lu, \"creator_pid\": %d, \"last_attach\": ", ds.shm_segsz,
                static_cast<unsigned long>(ds.shm_nattch), static_cast<int>(ds.shm_cpid));
    json_by(ds.shm_lpid, ds.shm_atime);
  } else {
    std::printf("%s: owner %s, mode %04o, %s, %lu attached; made by pid %d; last attach: %s\n",
                what(t).c_str(), owner(ds.shm_perm.uid).c_str(), ds.shm_perm.mode & 0777u,
                plural(ds.shm_segsz, "byte", "bytes").c_str(), static_cast<unsigned long>(ds.shm_nattch),
                static_cast<int>(ds.shm_cpid), by(ds.shm_lpid, ds.shm_atime).c_str());
  }
  // Reading it means attaching, as any reader does; read-only, so nothing in it can change.
  const char* mem = static_cast<const char*>(shmat(t.id, nullptr, SHM_RDONLY));
  if (mem == reinterpret_cast<const char*>(-1)) return fail_closing(t, "shmat", json, "}\n");
  const std::string_view field(mem, ds.shm_segsz);
  const std::size_t end = field.find('\0');
  const std::string_view text = field.substr(0, end);
  if (json) {
    std::fputs(", \"text\": ", stdout);
    json_string(text, false);
    std::fputs(", \"escaped\": ", stdout);
    json_string(text, true);
    std::printf(", \"nul_found\": %s}\n", end == std::string_view::npos ? "false" : "true");
  } else {
    const std::string head = "text  ";
    const std::string tail = end == std::string_view::npos ? "  (no NUL in the segment)" : "";
    const std::size_t cols = width();
    const std::size_t used = head.size() + tail.size();
    std::printf("%s%s%s\n", head.c_str(), quoted(text, cols > used + kLeast ? cols - used : kLeast).c_str(),
                tail.c_str());
  }
  shmdt(mem);
  return kExitOk;
}

// ---- Arguments ----

// Says which argument is wrong, then the usage; the status of a usage error.
int wrong(const char* why, const char* argument) {
  char shown[256];
  std::fprintf(stderr, "%s: %s", program_name(), why);
  if (argument != nullptr) std::fprintf(stderr, " '%s'", shown_name(shown, argument));
  std::fputc('\n', stderr);
  return usage_error(kUsage);
}

bool whole_number(const char* text, int* n) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (*text < '0' || *text > '9' || *end != '\0' || errno == ERANGE || v > 0x7fffffff) return false;
  *n = static_cast<int>(v);
  return true;
}

bool hex_key(const char* text, key_t* key) {
  const char* digits = (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) ? text + 2 : text;
  char* end = nullptr;
  errno = 0;
  const unsigned long v = std::strtoul(digits, &end, 16);
  if (*digits == '\0' || !std::isxdigit(static_cast<unsigned char>(*digits)) || *end != '\0' ||
      errno == ERANGE || v > 0xffffffffUL)
    return false;
  *key = static_cast<key_t>(static_cast<unsigned>(v));
  return true;
}

Kind kind_of_file(const char* path, char id) {
  const char* slash = std::strrchr(path, '/');
  const std::string_view base = slash != nullptr ? slash + 1 : path;
  struct stat st {};
  if (id == kChatQueueKey.project_id && base == kChatQueueKey.path) return Kind::kChat;
  if (id == kQQueueKey.project_id && base == kQQueueKey.path) return Kind::kQ;
  if (id == kDeskQueueKey.project_id && stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return Kind::kDesk;
  return Kind::kOther;
}

// A key made by ftok carries the project id in its top byte.
Kind kind_of_key(key_t key) {
  const char project = static_cast<char>((static_cast<unsigned>(key) >> 24) & 0xffu);
  if (project == kChatQueueKey.project_id) return Kind::kChatOrQ;
  if (project == kDeskQueueKey.project_id) return Kind::kDesk;
  return Kind::kOther;
}

}  // namespace

int main(int argc, char* argv[]) {
  answer_and_exit_if_asked(argc, argv, kUsage);
  reserve_standard_descriptors();
  int at = 1;
  const bool json = argc > 1 && std::strcmp(argv[1], "--json") == 0;
  if (json) ++at;
  const int left = argc - at;
  if (left == 0)
    return wrong("say which object: q (a queue) or m (the segment), and how it is named", nullptr);
  Target t;
  if (std::strcmp(argv[at], "q") == 0 || std::strcmp(argv[at], "m") == 0) {
    t.queue = argv[at][0] == 'q';
  } else {
    return wrong("the first argument must be q (a queue) or m (a segment), not", argv[at]);
  }
  if (left < 3) return wrong("too few arguments after", argv[at]);
  if (left > 3) return wrong("too many arguments, from", argv[at + 3]);
  const char* name = argv[at + 1];
  const char* value = argv[at + 2];
  if (std::strcmp(name, "--id") == 0) {
    if (!whole_number(value, &t.id)) return wrong("the id must be a whole number, not", value);
    t.key_known = false;
    // The kernel tells the key of an id.
    msqid_ds q{};
    shmid_ds m{};
    const int got = t.queue ? msgctl(t.id, IPC_STAT, &q) : shmctl(t.id, IPC_STAT, &m);
    if (got == -1 && errno == EINVAL) return missing(t);
    if (got == -1) return fail(t, t.queue ? "msgctl IPC_STAT" : "shmctl IPC_STAT");
    t.key = t.queue ? q.msg_perm.__key : m.shm_perm.__key;
    t.key_known = true;
    t.kind = kind_of_key(t.key);
  } else if (std::strcmp(name, "--key") == 0) {
    if (!hex_key(value, &t.key))
      return wrong("the key must be a hexadecimal number (as ipcs shows it), not", value);
    // Under IPC_PRIVATE every msgget and shmget makes a new object: an inspector makes none.
    if (t.key == IPC_PRIVATE)
      return wrong("key 0 is IPC_PRIVATE, which names no object (a private one is named by --id), not",
                   value);
    t.kind = kind_of_key(t.key);
  } else if (name[0] == '-') {
    return wrong("unknown option", name);
  } else {
    if (std::strlen(value) != 1) return wrong("the project id must be one character, not", value);
    t.path = name;
    t.project = value[0];
    t.key = key_or_exit({t.path, t.project});
    t.kind = kind_of_file(t.path, t.project);
  }
  if (t.id == -1) {
    t.id = t.queue ? msgget(t.key, 0) : shmget(t.key, 0, 0);
    if (t.id == -1 && errno == ENOENT) return missing(t);
    if (t.id == -1) return fail(t, t.queue ? "msgget" : "shmget");
  }
  const int status = t.queue ? peek_queue(t, json) : peek_segment(t, json);
  if (std::fflush(stdout) == EOF || std::ferror(stdout)) {
    warn_errno("write error on standard output");
    return kExitFailure;
  }
  return status;
}
