// The System V helpers; see ipc.h.
#include "ipc.h"

#include <pthread.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "workspace.h"

namespace harness {
namespace {

using detail::die;
using detail::fail_test;

}  // namespace

key_t key_of(const std::string& path, char id) {
  const key_t key = ftok(path.c_str(), id);
  if (key == -1) die("ftok");
  return key;
}

bool queue_exists(key_t key) { return msgget(key, 0) != -1; }
bool segment_exists(key_t key) { return shmget(key, 0, 0) != -1; }

void remove_queue(key_t key) {
  const int qid = msgget(key, 0);
  if (qid != -1) msgctl(qid, IPC_RMID, nullptr);
}

void remove_segment(key_t key) {
  const int id = shmget(key, 0, 0);
  if (id != -1) shmctl(id, IPC_RMID, nullptr);
}

int open_queue(key_t key, int mode) {
  int qid = msgget(key, IPC_CREAT | IPC_EXCL | mode);
  if (qid != -1) {
    note_own_queue(qid);
    return qid;
  }
  if (errno == EEXIST) qid = msgget(key, 0);
  if (qid == -1) fail_test(std::string("msgget: ") + std::strerror(errno));
  return qid;
}

int make_segment(key_t key, std::size_t size, std::string_view content, int mode) {
  const int id = shmget(key, size, IPC_CREAT | IPC_EXCL | mode);
  if (id == -1) fail_test(std::string("shmget: ") + std::strerror(errno));
  // A segment made to be refused (mode 0) is never attached: its owner may not.
  if (content.empty()) return id;
  void* at = shmat(id, nullptr, 0);
  if (at == reinterpret_cast<void*>(-1)) fail_test(std::string("shmat: ") + std::strerror(errno));
  char* mem = static_cast<char*>(at);
  const std::size_t n = std::min(content.size(), size);
  std::memcpy(mem, content.data(), n);
  if (n < size) mem[n] = '\0';
  shmdt(at);
  return id;
}

void send(int qid, long type, std::string_view text) {
  std::vector<char> buf(sizeof(long) + text.size());
  std::memcpy(buf.data(), &type, sizeof type);
  std::memcpy(buf.data() + sizeof type, text.data(), text.size());
  // Never waits: a queue that a program under test has filled fails the test, with what is on
  // it, instead of stalling it until the deadline.
  EXPECT_EQ(msgsnd(qid, buf.data(), text.size(), IPC_NOWAIT), 0)
      << "msgsnd: " << std::strerror(errno) << "; on the queue: " << describe_queue(qid);
}

std::optional<Message> receive(int qid, long type, std::size_t max, Clock::duration timeout) {
  // msgrcv has no time-out of its own: poll the queue without waiting, briefly napping between
  // tries, until the deadline.
  std::vector<char> buf(sizeof(long) + max);
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const ssize_t n = msgrcv(qid, buf.data(), max, type, IPC_NOWAIT);
    if (n >= 0) {
      Message m;
      std::memcpy(&m.type, buf.data(), sizeof m.type);
      m.text.assign(buf.data() + sizeof(long), static_cast<std::size_t>(n));
      return m;
    }
    if (errno != ENOMSG && errno != EINTR) {
      ADD_FAILURE() << "msgrcv of type " << type << ", at most " << max << " bytes: " << std::strerror(errno)
                    << "; on the queue: " << describe_queue(qid);
      return std::nullopt;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(2ms);
  }
}

std::optional<std::pair<Message, Clock::time_point>> receive_when_sent(int qid, long type, std::size_t max,
                                                                       Clock::duration timeout) {
  // A thread waits in msgrcv itself, so the kernel wakes it at the send and the time it notes
  // is the program's, not a poll's. At the deadline a signal ends its wait.
  struct sigaction wake {};
  wake.sa_handler = [](int) {};
  sigaction(SIGUSR2, &wake, nullptr);
  std::vector<char> buf(sizeof(long) + max);
  std::atomic<bool> done{false};
  ssize_t n = -1;
  int error = 0;
  Clock::time_point at{};
  std::thread waiter([&] {
    n = msgrcv(qid, buf.data(), max, type, 0);
    at = Clock::now();
    error = errno;
    done = true;
  });
  const auto deadline = Clock::now() + timeout;
  while (!done && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  while (!done) {
    pthread_kill(waiter.native_handle(), SIGUSR2);
    std::this_thread::sleep_for(1ms);
  }
  waiter.join();
  if (n < 0) {
    if (error != EINTR) ADD_FAILURE() << "msgrcv of type " << type << ": " << std::strerror(error);
    return std::nullopt;
  }
  Message m;
  std::memcpy(&m.type, buf.data(), sizeof m.type);
  m.text.assign(buf.data() + sizeof(long), static_cast<std::size_t>(n));
  return std::make_pair(m, at);
}

std::string describe_queue(int qid) {
  // MSG_COPY copies the message at a position without taking it; a queue changes only if
  // another process acts on it meanwhile.
  std::string d;
  std::vector<char> buf(sizeof(long) + 65536);
  for (long at = 0;; ++at) {
    const ssize_t n = msgrcv(qid, buf.data(), 65536, at, MSG_COPY | IPC_NOWAIT | MSG_NOERROR);
    if (n < 0) {
      if (errno != ENOMSG) d += std::string(d.empty() ? "" : "; ") + "(" + std::strerror(errno) + ")";
      break;
    }
    long type = 0;
    std::memcpy(&type, buf.data(), sizeof type);
    d += (d.empty() ? "" : "; ") + std::string("type ") + std::to_string(type) + ", " + std::to_string(n) +
         " bytes " +
         testing::PrintToString(std::string(buf.data() + sizeof(long), std::min<std::size_t>(n, 24)));
  }
  return d.empty() ? "nothing" : d;
}

std::size_t queue_length(int qid) {
  msqid_ds ds{};
  if (msgctl(qid, IPC_STAT, &ds) == -1) {
    ADD_FAILURE() << "the queue " << qid << " cannot be read: " << std::strerror(errno);
    return static_cast<std::size_t>(-1);
  }
  return ds.msg_qnum;
}

void set_queue_bytes(int qid, std::size_t bytes) {
  msqid_ds ds{};
  ASSERT_EQ(msgctl(qid, IPC_STAT, &ds), 0) << std::strerror(errno);
  ds.msg_qbytes = bytes;
  ASSERT_EQ(msgctl(qid, IPC_SET, &ds), 0) << std::strerror(errno);
}

int queue_mode(key_t key) {
  const int qid = msgget(key, 0);
  msqid_ds ds{};
  if (qid == -1 || msgctl(qid, IPC_STAT, &ds) == -1) return -1;
  return static_cast<int>(ds.msg_perm.mode & 0777);
}

}  // namespace harness
