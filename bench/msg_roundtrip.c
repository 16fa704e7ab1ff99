/* Round trips of messages through one System V queue, for the cost of watching them:
 *   msg_roundtrip pingpong SECONDS [BYTES]   two processes on one CPU (the one it starts on),
 *                                            each waiting for the other's message: every
 *                                            message is handed to a waiting receiver
 *   msg_roundtrip loop SECONDS [BYTES]       one process sending and taking one message, over
 *                                            and over
 * Prints the round trips a second; a round trip is two sends and two receives in ping-pong, one
 * of each in the loop. Messages carry BYTES of text (1 to 8192; 29 unless told). */
#define _GNU_SOURCE
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

struct message {
  long type;
  char text[8192];
};

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* Both processes on the CPU it started on: under taskset, the one it was given. */
static void on_this_cpu(void) {
  const int cpu = sched_getcpu();
  if (cpu < 0) {
    perror("msg_roundtrip: sched_getcpu");
    return;
  }
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  if (sched_setaffinity(0, sizeof one, &one) != 0) perror("msg_roundtrip: sched_setaffinity");
}

int main(int argc, char* argv[]) {
  const int bytes = argc == 4 ? atoi(argv[3]) : 29;
  if ((argc != 3 && argc != 4) || (strcmp(argv[1], "pingpong") != 0 && strcmp(argv[1], "loop") != 0) ||
      bytes < 1 || bytes > (int)sizeof(struct message) - (int)sizeof(long)) {
    fprintf(stderr, "usage: msg_roundtrip pingpong|loop SECONDS [BYTES]\n");
    return 2;
  }
  const double seconds = atof(argv[2]);
  const int q = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
  if (q == -1) {
    perror("msg_roundtrip: msgget");
    return 1;
  }
  static struct message m = {1, "a round trip of the benchmark"};
  const size_t len = (size_t)bytes;
  long trips = 0;
  double began = 0, ended = 0;
  if (strcmp(argv[1], "loop") == 0) {
    began = now();
    do {
      for (int i = 0; i < 1000; ++i, ++trips) {
        m.type = 1;
        if (msgsnd(q, &m, len, 0) == -1 || msgrcv(q, &m, sizeof m.text, 1, 0) == -1) goto failed;
      }
      ended = now();
    } while (ended - began < seconds);
  } else {
    on_this_cpu();
    const pid_t echo = fork();
    if (echo == 0) {
      /* Sends back each type-1 message as type 2 until the queue goes. */
      for (;;) {
        if (msgrcv(q, &m, sizeof m.text, 1, 0) == -1) _exit(0);
        m.type = 2;
        if (msgsnd(q, &m, len, 0) == -1) _exit(0);
      }
    }
    began = now();
    do {
      for (int i = 0; i < 1000; ++i, ++trips) {
        m.type = 1;
        if (msgsnd(q, &m, len, 0) == -1 || msgrcv(q, &m, sizeof m.text, 2, 0) == -1) goto failed;
      }
      ended = now();
    } while (ended - began < seconds);
    msgctl(q, IPC_RMID, NULL);
    waitpid(echo, NULL, 0);
    printf("%.0f\n", (double)trips / (ended - began));
    return 0;
  }
  msgctl(q, IPC_RMID, NULL);
  printf("%.0f\n", (double)trips / (ended - began));
  return 0;
failed:
  perror("msg_roundtrip: a round trip");
  msgctl(q, IPC_RMID, NULL);
  return 1;
}
