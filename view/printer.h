// What a peek shows, in one of two forms: lines for people (TextPrinter) or one JSON object
// (JsonPrinter). The peek calls the same steps on either.
#pragma once

#include <sys/msg.h>
#include <sys/shm.h>

#include <cstddef>
#include <cstdio>
#include <string_view>

#include "view/json.h"
#include "view/target.h"

// What -n asks for when it is not given: every message.
constexpr std::size_t kWhole = static_cast<std::size_t>(-1);

// How a queue's listing ends: what the counters and times said after it.
struct QueueEnd {
  bool removed = false;        // the queue went during the peek
  bool changed = false;        // it surely changed: the list may be torn
  bool maybe_changed = false;  // nothing moved that can be seen, yet a change could hide
  unsigned long at_start = 0;  // messages when the peek began
  unsigned long now = 0;       // and when it ended (not for a removed queue)
  std::size_t shown = 0;       // messages copied and shown
  std::size_t uncopied = 0;    // positions named but not shown: longer than a copy may take
  std::size_t head = kWhole;   // the most it was asked to show
};

class Printer {
 public:
  virtual ~Printer() = default;
  virtual void queue_head(const Target& t, const msqid_ds& ds) = 0;
  // The message at `position` (0 for the oldest), as the copy delivered it.
  virtual void message(std::size_t position, long type, std::string_view bytes, Kind kind) = 0;
  // The message at `position` is there but longer than the kernel lets a copy take now (its
  // msgmax, `largest` bytes, was lowered after it was sent): named, not shown.
  virtual void uncopied(std::size_t position, std::size_t largest) = 0;
  virtual void queue_end(const QueueEnd& end) = 0;
  virtual void segment_head(const Target& t, const shmid_ds& ds) = 0;
  virtual void segment_text(std::string_view text, bool nul_found) = 0;
  // Ends what was begun when the peek fails half-way, so that what was printed stands whole.
  virtual void abandon() = 0;
};

class TextPrinter final : public Printer {
 public:
  // The terminal's width is asked once, here, not for every line.
  explicit TextPrinter(std::FILE* out);
  void queue_head(const Target& t, const msqid_ds& ds) override;
  void message(std::size_t position, long type, std::string_view bytes, Kind kind) override;
  void uncopied(std::size_t position, std::size_t largest) override;
  void queue_end(const QueueEnd& end) override;
  void segment_head(const Target& t, const shmid_ds& ds) override;
  void segment_text(std::string_view text, bool nul_found) override;
  void abandon() override {}

 private:
  // A quoted text after `head` and before `tail`, in what the line leaves of the width.
  void line(const std::string& head, std::string_view text, const std::string& tail);
  std::FILE* out_;
  std::size_t columns_;
};

class JsonPrinter final : public Printer {
 public:
  JsonPrinter(std::FILE* out, Encoding encoding) : encoding_(encoding), json_(out) {}
  void queue_head(const Target& t, const msqid_ds& ds) override;
  void message(std::size_t position, long type, std::string_view bytes, Kind kind) override;
  void uncopied(std::size_t position, std::size_t largest) override;
  void queue_end(const QueueEnd& end) override;
  void segment_head(const Target& t, const shmid_ds& ds) override;
  void segment_text(std::string_view text, bool nul_found) override;
  void abandon() override;

 private:
  void head(const Target& t, const ipc_perm& perm);
  void by(std::string_view name, pid_t pid, time_t t);
  Encoding encoding_;
  JsonWriter json_;
};
