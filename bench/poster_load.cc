// Load for poster: feeds it N lines while a thread drains the desk queue, checks that every line
// was either received intact and in order or reported refused, and compares lines per second
// with a raw loop of the same queue calls. Usage: poster_load POSTER [LINES]
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "desk/local.h"
#include "tools/workdir.h"

namespace {

using Clock = std::chrono::steady_clock;

// Takes messages to SERVER until the sentinel (sender 0) and keeps their texts.
std::vector<std::string> drain(int qid) {
  std::vector<std::string> got;
  MESSAGE m{};
  for (;;) {
    if (msgrcv(qid, &m, kDeskTextLen, SERVER, 0) == -1) {
      std::perror("poster_load: msgrcv");
      std::exit(1);
    }
    if (m.msg_fm == 0) return got;
    got.emplace_back(m.buffer, strnlen(m.buffer, kDeskTextLen - sizeof(long)));
  }
}

void send_sentinel(int qid) {
  MESSAGE end{};
  end.msg_to = SERVER;
  if (msgsnd(qid, &end, kDeskTextLen, 0) == -1) std::perror("poster_load: sentinel");
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: poster_load POSTER [LINES]\n");
    return 2;
  }
  const long lines = argc > 2 ? std::atol(argv[2]) : 100000;
  char* const poster = realpath(argv[1], nullptr);
  if (poster == nullptr) {
    std::perror("poster_load: poster");
    return 2;
  }
  // A folder whose desk key nothing stands under: the load must never meet a stranger's queue.
  char root[] = "/tmp/ipctalk-load.XXXXXX";
  if (mkdtemp(root) == nullptr) {
    std::perror("poster_load: mkdtemp");
    return 1;
  }
  const std::string dir = std::string(root) + "/work";
  workdir::Keys keys;
  std::string error;
  if (!workdir::make(dir, &keys, &error) || chdir(dir.c_str()) == -1) {
    std::fprintf(stderr, "poster_load: %s\n", error.empty() ? std::strerror(errno) : error.c_str());
    rmdir(root);
    return 1;
  }
  const int qid = msgget(keys.desk, IPC_CREAT | IPC_EXCL | 0666);
  if (qid == -1) {
    std::perror("poster_load: msgget");
    return 1;
  }

  std::string input;
  for (long i = 0; i < lines; ++i) input += "line " + std::to_string(i) + "\n";
  const std::string input_path = dir + "/input";
  const std::string output_path = dir + "/output";
  FILE* f = std::fopen(input_path.c_str(), "w");
  std::fwrite(input.data(), 1, input.size(), f);
  std::fclose(f);

  // poster, with the drainer running.
  std::vector<std::string> got;
  std::thread drainer([&] { got = drain(qid); });
  const auto start = Clock::now();
  const pid_t child = fork();
  if (child == 0) {
    const int in = open(input_path.c_str(), O_RDONLY);
    const int out = open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(out, 1);
    execl(poster, poster, static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  const double poster_s = seconds_since(start);
  send_sentinel(qid);
  drainer.join();

  long refused = 0;
  char line[64];
  FILE* out = std::fopen(output_path.c_str(), "r");
  while (out != nullptr && std::fgets(line, sizeof line, out) != nullptr)
    refused += std::strcmp(line, "client: msg send\n") == 0;
  if (out != nullptr) std::fclose(out);

  // Every received text must be the next input line not yet seen, in order.
  long next = 0;
  long out_of_order = 0;
  for (const auto& text : got) {
    long n = -1;
    if (std::sscanf(text.c_str(), "line %ld", &n) != 1 || n < next ||
        text != "line " + std::to_string(n) + "\n") {
      ++out_of_order;
    } else {
      next = n + 1;
    }
  }
  const long lost = lines - static_cast<long>(got.size()) - refused;

  // The raw loop: the same no-wait sends from this process, the same drainer.
  std::thread raw_drainer([&] { got = drain(qid); });
  MESSAGE msg{};
  msg.msg_fm = getpid();
  long raw_refused = 0;
  const auto raw_start = Clock::now();
  for (long i = 0; i < lines; ++i) {
    const std::string text = "line " + std::to_string(i) + "\n";
    std::memcpy(msg.buffer, text.c_str(), text.size() + 1);
    msg.msg_to = SERVER;
    if (msgsnd(qid, &msg, kDeskTextLen, IPC_NOWAIT) == -1) ++raw_refused;
  }
  const double raw_s = seconds_since(raw_start);
  send_sentinel(qid);
  raw_drainer.join();
  msgctl(qid, IPC_RMID, nullptr);
  std::remove(input_path.c_str());
  std::remove(output_path.c_str());
  for (const char* file : {kChatQueueKey.path, kQQueueKey.path, kDeskSegmentKey.path})
    std::remove((dir + "/" + file).c_str());
  rmdir(dir.c_str());
  rmdir(root);

  std::printf(
      "poster: %ld lines, %zu received in order, %ld refused and reported, %ld lost, %ld out of order, exit "
      "%d\n",
      lines, static_cast<std::size_t>(lines - refused - lost), refused, lost, out_of_order,
      WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  std::printf("poster_lines_per_s %.0f\nraw_lines_per_s %.0f\nraw_refused %ld\n", lines / poster_s,
              lines / raw_s, raw_refused);
  return lost == 0 && out_of_order == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
