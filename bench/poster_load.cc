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

// A folder whose desk key nothing stands under, and the desk queue made there: the load must
// never meet a stranger's queue. The queue's id, or -1 after saying why.
int make_desk(char* root, std::string* dir) {
  if (mkdtemp(root) == nullptr) {
    std::perror("poster_load: mkdtemp");
    return -1;
  }
  *dir = std::string(root) + "/work";
  workdir::Keys keys;
  std::string error;
  if (!workdir::make(*dir, &keys, &error) || chdir(dir->c_str()) == -1) {
    std::fprintf(stderr, "poster_load: %s\n", error.empty() ? std::strerror(errno) : error.c_str());
    rmdir(root);
    return -1;
  }
  const int qid = msgget(keys.desk, IPC_CREAT | IPC_EXCL | 0666);
  if (qid == -1) std::perror("poster_load: msgget");
  return qid;
}

void write_input(const std::string& path, long lines) {
  std::string input;
  for (long i = 0; i < lines; ++i) input += "line " + std::to_string(i) + "\n";
  FILE* f = std::fopen(path.c_str(), "w");
  std::fwrite(input.data(), 1, input.size(), f);
  std::fclose(f);
}

struct PosterRun {
  std::vector<std::string> got;
  int status = 0;
  double seconds = 0;
};

// poster on the input, with the drainer running.
PosterRun run_poster(const char* poster, int qid, const std::string& input_path,
                     const std::string& output_path) {
  PosterRun run;
  std::thread drainer([&] { run.got = drain(qid); });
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
  waitpid(child, &run.status, 0);
  run.seconds = seconds_since(start);
  send_sentinel(qid);
  drainer.join();
  return run;
}

long count_refused(const std::string& output_path) {
  long refused = 0;
  char line[64];
  FILE* out = std::fopen(output_path.c_str(), "r");
  while (out != nullptr && std::fgets(line, sizeof line, out) != nullptr)
    refused += std::strcmp(line, "client: msg send\n") == 0;
  if (out != nullptr) std::fclose(out);
  return refused;
}

// Every received text must be the next input line not yet seen, in order.
long count_out_of_order(const std::vector<std::string>& got) {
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
  return out_of_order;
}

struct RawRun {
  long refused = 0;
  double seconds = 0;
};

// The raw loop: the same no-wait sends from this process, the same drainer.
RawRun run_raw(int qid, long lines) {
  RawRun run;
  std::thread raw_drainer([qid] { drain(qid); });
  MESSAGE msg{};
  msg.msg_fm = getpid();
  const auto raw_start = Clock::now();
  for (long i = 0; i < lines; ++i) {
    const std::string text = "line " + std::to_string(i) + "\n";
    std::memcpy(msg.buffer, text.c_str(), text.size() + 1);
    msg.msg_to = SERVER;
    if (msgsnd(qid, &msg, kDeskTextLen, IPC_NOWAIT) == -1) ++run.refused;
  }
  run.seconds = seconds_since(raw_start);
  send_sentinel(qid);
  raw_drainer.join();
  return run;
}

void remove_desk(int qid, const std::string& dir, const char* root) {
  msgctl(qid, IPC_RMID, nullptr);
  std::remove((dir + "/input").c_str());
  std::remove((dir + "/output").c_str());
  for (const char* file : {kChatQueueKey.path, kQQueueKey.path, kDeskSegmentKey.path})
    std::remove((dir + "/" + file).c_str());
  rmdir(dir.c_str());
  rmdir(root);
}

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
  char root[] = "/tmp/ipctalk-load.XXXXXX";
  std::string dir;
  const int qid = make_desk(root, &dir);
  if (qid == -1) return 1;
  const std::string input_path = dir + "/input";
  const std::string output_path = dir + "/output";
  write_input(input_path, lines);

  const PosterRun run = run_poster(poster, qid, input_path, output_path);
  const long refused = count_refused(output_path);
  const long out_of_order = count_out_of_order(run.got);
  const long lost = lines - static_cast<long>(run.got.size()) - refused;
  const RawRun raw = run_raw(qid, lines);
  remove_desk(qid, dir, root);

  const int status = run.status;
  std::printf(
      "poster: %ld lines, %zu received in order, %ld refused and reported, %ld lost, %ld out of order, exit "
      "%d\n",
      lines, static_cast<std::size_t>(lines - refused - lost), refused, lost, out_of_order,
      WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  std::printf("poster_lines_per_s %.0f\nraw_lines_per_s %.0f\nraw_refused %ld\n", lines / run.seconds,
              lines / raw.seconds, raw.refused);
  return lost == 0 && out_of_order == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
