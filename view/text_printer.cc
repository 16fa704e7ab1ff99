// The peek's lines for people; see printer.h.
#include <ctime>
#include <string>

#include "view/cut.h"
#include "view/printer.h"
#include "view/records.h"

namespace {

// "pid 4242, 2026-12-18 10:15:02", or "none" where the kernel has no time for it.
std::string by(pid_t pid, time_t t) {
  if (t == 0) return "none";
  tm local{};
  char s[32];
  std::strftime(s, sizeof s, "%Y-%m-%d %H:%M:%S", localtime_r(&t, &local));
  return "pid " + std::to_string(pid) + ", " + s;
}

}  // namespace

TextPrinter::TextPrinter(std::FILE* out) : out_(out), columns_(terminal_width()) {}

void TextPrinter::line(const std::string& head, std::string_view text, const std::string& tail) {
  const std::size_t used = head.size() + tail.size();
  std::fprintf(out_, "%s%s%s\n", head.c_str(),
               quoted(text, columns_ > used + kLeast ? columns_ - used : kLeast).c_str(), tail.c_str());
}

void TextPrinter::queue_head(const Target& t, const msqid_ds& ds) {
  std::fprintf(out_, "%s: owner %s, mode %04o, %s, %lu of %s; last send: %s; last receive: %s\n",
               what(t).c_str(), owner(ds.msg_perm.uid).c_str(), ds.msg_perm.mode & 0777u,
               plural(ds.msg_qnum, "message", "messages").c_str(), ds.msg_cbytes,
               plural(ds.msg_qbytes, "byte", "bytes").c_str(), by(ds.msg_lspid, ds.msg_stime).c_str(),
               by(ds.msg_lrpid, ds.msg_rtime).c_str());
}

void TextPrinter::message(std::size_t position, long type, std::string_view bytes, Kind kind) {
  const Decoded d = decode(kind, type, bytes);
  std::string head = "#" + std::to_string(position + 1) + "  type " + std::to_string(type);
  if (d.to != nullptr) head += std::string(" (") + d.to + ")";
  head += "  " + plural(bytes.size(), "byte", "bytes") + "  ";
  if (d.has_sender) head += "from pid " + std::to_string(d.from) + "  ";
  const std::string note =
      d.stray > 0 ? ", and " + plural(d.stray, "other byte", "other bytes") + " behind its NUL" : "";
  line(head, d.text, note);
}

void TextPrinter::uncopied(std::size_t position, std::size_t largest) {
  std::fprintf(
      out_,
      "#%zu  a message stands here longer than the current msgmax (%zu bytes) lets a copy take: not shown\n",
      position + 1, largest);
}

void TextPrinter::queue_end(const QueueEnd& end) {
  if (end.removed) {
    std::fprintf(out_, "the queue was removed during the peek; shown: the %zu copied\n", end.shown);
  } else if (end.changed) {
    std::fprintf(out_, "the queue changed during the peek: %s at the start, %lu now; shown: the %zu copied\n",
                 plural(end.at_start, "message", "messages").c_str(), end.now, end.shown);
  } else if (end.maybe_changed) {
    std::fprintf(out_,
                 "the queue may have changed during the peek: a message sent and another taken within the "
                 "second of its last ones leave no trace; shown: the %zu copied\n",
                 end.shown);
  }
  if (end.uncopied > 0) {
    std::fprintf(out_,
                 "not shown: %s longer than a copy may take now (the one-pass reader, --walk, reads them)\n",
                 plural(end.uncopied, "message", "messages").c_str());
  } else if (!end.removed && !end.changed && !end.maybe_changed && end.shown < end.at_start) {
    std::fprintf(out_, "shown: the first %zu of %s\n", end.shown,
                 plural(end.at_start, "message", "messages").c_str());
  }
}

void TextPrinter::segment_head(const Target& t, const shmid_ds& ds) {
  std::fprintf(out_, "%s: owner %s, mode %04o, %s, %lu attached; made by pid %d; last attach: %s\n",
               what(t).c_str(), owner(ds.shm_perm.uid).c_str(), ds.shm_perm.mode & 0777u,
               plural(ds.shm_segsz, "byte", "bytes").c_str(), static_cast<unsigned long>(ds.shm_nattch),
               static_cast<int>(ds.shm_cpid), by(ds.shm_lpid, ds.shm_atime).c_str());
}

void TextPrinter::segment_text(std::string_view text, bool nul_found) {
  line("text  ", text, nul_found ? "" : "  (no NUL in the segment)");
}
