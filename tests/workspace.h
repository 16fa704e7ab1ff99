// The folder a test works in, its keys, and the leak check that judges what stands under them
// when the test ends.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace harness {

class SuiteClaims;

// A fresh directory under $TMPDIR, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// The folder a test works in, with the key files the programs look for: "chat" and "q" (id
// 'A'), "shmfile" ('S') and the folder itself for "." ('M'). Keys come from inodes, which are
// reused, so a stranger's queue or segment may stand under a key a new file gets: each file is
// made anew until nothing stands under its key and no other test of ours holds it.
//
// At the end the workspace judges what stands under its keys, pass or fail, before it removes
// it. An object is the test's only if the suite's user (or a user the test ran a program as)
// made it after the workspace was made; anything else is a stranger's, for keys collide (ftok
// keeps 16 bits of an inode), and is left alone. Of the test's objects, those the test made
// itself are removed; one that a program made is a leak, failing the test with its key, id,
// creator and time, unless the test declared that its key may keep an object (may_remain).
class Workspace {
 public:
  Workspace();
  ~Workspace();
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }
  // Writes `content` to a file in the folder and returns its path.
  std::string write(std::string_view name, std::string_view content) const;
  // Lets another user into the folder (programs run as that user need it as their directory).
  void open_to_all() const;

  // The programs the test runs leave an object under `key` by design (talker2 and talker3
  // leave "q", poster and desk_server the desk queue): it is removed without complaint.
  void may_remain(key_t key) { allowed_.push_back(key); }

  key_t chat_key() const { return chat_key_; }
  key_t q_key() const { return q_key_; }
  key_t desk_key() const { return desk_key_; }
  key_t segment_key() const { return segment_key_; }

 private:
  TempDir root_;  // holds the folder, so that the folder can be made anew under its own name
  std::string path_;
  key_t chat_key_ = -1;
  key_t q_key_ = -1;
  key_t desk_key_ = -1;
  key_t segment_key_ = -1;
  std::unique_ptr<SuiteClaims> claims_;  // held until the workspace has judged its keys
  std::vector<key_t> allowed_;
  time_t made_at_ = 0;  // whole seconds, as the kernel stamps an object's making
};

// What the workspace judges as the test's own: a queue the test made itself, and a user it ran
// a program as (the suite's own user always counts).
void note_own_queue(int qid);
void note_user_run_as(uid_t uid);

}  // namespace harness
