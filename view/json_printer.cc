// The peek as one JSON object; see printer.h.
#include <cstdio>
#include <string>

#include "common/number.h"
#include "view/printer.h"
#include "view/records.h"

void JsonPrinter::head(const Target& t, const ipc_perm& perm) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", perm.mode & 0777u);
  json_.begin_object();
  json_.key("object");
  json_.string(words_of(t.object_kind).noun);
  json_.member("key", t.key);
  json_.key("key_hex");
  json_.string(key_text(t.key).text);
  json_.member(words_of(t.object_kind).noun, t.kernel_id);
  json_.member_string("key_file", t.path);
  json_.key("project_id");
  if (t.path != nullptr) {
    json_.string(std::string_view(&t.project, 1));
  } else {
    json_.null();
  }
  json_.key("owner");
  json_.string(owner(perm.uid));
  json_.member("uid", perm.uid);
  json_.key("mode");
  json_.string(mode);
}

// The member `name`: {"pid": P, "epoch_s": T}, or null where the kernel has no time for it.
void JsonPrinter::by(std::string_view name, pid_t pid, time_t t) {
  json_.key(name);
  if (t == 0) {
    json_.null();
    return;
  }
  json_.begin_object();
  json_.member("pid", pid);
  json_.member("epoch_s", t);
  json_.end_object();
}

void JsonPrinter::queue_head(const Target& t, const msqid_ds& ds) {
  head(t, ds.msg_perm);
  json_.member("messages", ds.msg_qnum);
  json_.member("bytes", ds.msg_cbytes);
  json_.member("limit_bytes", ds.msg_qbytes);
  by("last_send", ds.msg_lspid, ds.msg_stime);
  by("last_receive", ds.msg_lrpid, ds.msg_rtime);
  json_.key("contents");
  json_.begin_array();
}

void JsonPrinter::message(std::size_t position, long type, std::string_view bytes, Kind kind) {
  const Decoded d = decode(kind, type, bytes);
  json_.begin_object();
  json_.member("position", position + 1);
  json_.member("type", type);
  json_.key("addressee");
  if (d.to != nullptr) {
    json_.string(d.to);
  } else {
    json_.null();
  }
  json_.member("size", bytes.size());
  json_.member_or_null("from_pid", d.has_sender, d.from);
  json_.bytes(encoding_, d.text, bytes);
  json_.member("bytes_behind_nul", d.stray);
  json_.end_object();
}

void JsonPrinter::uncopied(std::size_t position, std::size_t largest) {
  json_.begin_object();
  json_.member("position", position + 1);
  json_.key("copied");
  json_.boolean(false);
  json_.member("longer_than_msgmax", largest);
  json_.end_object();
}

void JsonPrinter::queue_end(const QueueEnd& end) {
  json_.end_array();
  json_.key("removed_during_peek");
  json_.boolean(end.removed);
  json_.key("changed_during_peek");
  json_.boolean(end.changed);
  json_.key("may_have_changed_during_peek");
  json_.boolean(end.maybe_changed);
  json_.key("messages_now");
  if (end.removed) {
    json_.null();
  } else {
    json_.number(static_cast<unsigned long long>(end.now));
  }
  json_.member("shown", end.shown);
  json_.member("not_copied", end.uncopied);
  if (end.head != kWhole) {
    json_.member("head", end.head);
  }
  json_.end_object();
  json_.line();
}

void JsonPrinter::segment_head(const Target& t, const shmid_ds& ds) {
  head(t, ds.shm_perm);
  json_.member("size", ds.shm_segsz);
  json_.member("attached", ds.shm_nattch);
  json_.member("creator_pid", ds.shm_cpid);
  by("last_attach", ds.shm_lpid, ds.shm_atime);
}

void JsonPrinter::segment_text(std::string_view text, bool nul_found) {
  json_.bytes(encoding_, text, text);
  json_.key("nul_found");
  json_.boolean(nul_found);
  json_.end_object();
  json_.line();
}

void JsonPrinter::abandon() {
  if (json_.depth() == 0) return;
  json_.close_all();
  json_.line();
}
