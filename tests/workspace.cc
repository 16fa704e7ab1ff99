// The workspace and its leak check; see workspace.h.
#include "workspace.h"
#include "common/number.h"

#include <fcntl.h>
#include <ftw.h>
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
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "claims.h"
#include "harness_base.h"
#include "tools/workdir.h"

namespace harness {
namespace {

using detail::die;

// What the test made itself, and the users it ran programs as: what the workspace judges.
std::vector<int>& own_queues() {
  static std::vector<int> ids;
  return ids;
}
std::vector<uid_t>& users_run_as() {
  static std::vector<uid_t> users{geteuid()};
  return users;
}

}  // namespace

void note_own_queue(int qid) { own_queues().push_back(qid); }

void note_user_run_as(uid_t uid) {
  if (std::find(users_run_as().begin(), users_run_as().end(), uid) == users_run_as().end())
    users_run_as().push_back(uid);
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/ipctalk.XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) die("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  nftw(
      path_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

namespace {

std::string write_file(std::string path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) die("open");
  if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) die("write");
  ::close(fd);
  return path;
}

}  // namespace

Workspace::Workspace()
    : path_(root_.file("work")),
      claims_(std::make_unique<SuiteClaims>(IPCTALK_TEST_STATE_DIR)),
      made_at_(time(nullptr)) {
  workdir::Keys keys;
  std::string error;
  if (!workdir::make(path_, &keys, &error, claims_.get())) {
    std::fprintf(stderr, "harness: working folder: %s\n", error.c_str());
    std::abort();
  }
  desk_key_ = keys.desk;
  chat_key_ = keys.chat;
  q_key_ = keys.q;
  segment_key_ = keys.segment;
}

namespace {

struct Standing {
  const char* kind;
  int id;
  uid_t creator;
  time_t made;
  pid_t maker;  // a segment's creator; -1 for a queue, whose maker the kernel does not keep
};

// Every queue and segment under `key`, read from /proc/sysvipc, which shows each object's
// creator and times whatever its mode: IPC_STAT would be refused on an object of mode 0, and an
// object the judge cannot see is an object it would leave behind.
std::vector<Standing> standing(key_t key) {
  std::vector<Standing> found;
  for (const bool queue : {true, false}) {
    std::ifstream table(queue ? "/proc/sysvipc/msg" : "/proc/sysvipc/shm");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
      std::istringstream f(line);
      long long k = 0, id = 0, perms = 0, cpid = -1, skip = 0, cuid = 0, ctime = 0;
      // msg: key msqid perms cbytes qnum lspid lrpid uid gid cuid cgid stime rtime ctime
      // shm: key shmid perms size cpid lpid nattch uid gid cuid cgid atime dtime ctime ...
      if (queue) {
        f >> k >> id >> perms >> skip >> skip >> skip >> skip >> skip >> skip >> cuid >> skip >> skip >>
            skip >> ctime;
      } else {
        f >> k >> id >> perms >> skip >> cpid >> skip >> skip >> skip >> skip >> cuid >> skip >> skip >>
            skip >> ctime;
      }
      if (!f || static_cast<key_t>(k) != key) continue;
      found.push_back(Standing{queue ? "queue" : "segment", static_cast<int>(id), static_cast<uid_t>(cuid),
                               static_cast<time_t>(ctime), queue ? -1 : static_cast<pid_t>(cpid)});
    }
  }
  return found;
}

std::string test_name() {
  const testing::TestInfo* t = testing::UnitTest::GetInstance()->current_test_info();
  return t == nullptr ? "(no test)" : std::string(t->test_suite_name()) + "." + t->name();
}

}  // namespace

Workspace::~Workspace() {
  const auto& users = users_run_as();
  const auto& own = own_queues();
  // Only the test's own is judged and removed; a stranger's under a colliding key stays.
  const auto ours = [&](const Standing& s) {
    return std::find(users.begin(), users.end(), s.creator) != users.end() && s.made >= made_at_;
  };
  std::vector<key_t> cleared;
  for (const key_t key : {chat_key_, q_key_, desk_key_, segment_key_}) {
    const std::string hex = key_text(key).text;
    for (const Standing& s : standing(key)) {
      if (!ours(s)) continue;
      const bool queue = s.maker == -1;
      const bool made_by_test =
          queue ? std::find(own.begin(), own.end(), s.id) != own.end() : s.maker == getpid();
      const bool allowed = std::find(allowed_.begin(), allowed_.end(), key) != allowed_.end();
      if (!made_by_test && !allowed) {
        ADD_FAILURE() << test_name() << " left a " << s.kind << " behind: key " << hex << ", id " << s.id
                      << ", made by uid " << s.creator
                      << (queue ? std::string() : ", pid " + std::to_string(s.maker)) << ", "
                      << s.made - made_at_ << " s after the test began";
      }
      if ((queue ? msgctl(s.id, IPC_RMID, nullptr) : shmctl(s.id, IPC_RMID, nullptr)) == -1 &&
          errno != EINVAL && errno != EIDRM) {
        ADD_FAILURE() << test_name() << ": the " << s.kind << " " << s.id << " under key " << hex
                      << " cannot be removed: " << std::strerror(errno);
      }
    }
    // A claim ends only once nothing of the test's stands under its key: what could not be
    // removed stays for the suite's last check to name.
    bool clear = true;
    for (const Standing& s : standing(key)) clear = clear && !ours(s);
    if (clear) cleared.push_back(key);
  }
  // The claims end here: what the suite's user makes under these keys from now on is no longer
  // this test's, which the suite's last check must know (another run of the suite, or the user
  // at a shell, may get the same keys).
  std::string error;
  if (!claims_->log_ends(cleared, &error))
    ADD_FAILURE() << "the end of this test's claims could not be logged: " << error;
}

std::string Workspace::write(std::string_view name, std::string_view content) const {
  return write_file(file(name), content);
}

void Workspace::open_to_all() const {
  if (chmod(path().c_str(), 0755) == -1) die("chmod");
}

}  // namespace harness
