/* The system calls each program makes on its shortest path, with nothing else: one mode per
   program, chosen by the first argument. C++ only for the header of the system's keys. */
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <unistd.h>

#include "common/objects.h"

int main(int argc, char* argv[]) {
  const char* mode = argc > 1 ? argv[1] : "";
  char line[1000];
  if (strcmp(mode, "fdreader") == 0) {
    char buf[501];
    ssize_t n = read(0, buf, 500);
    buf[n > 0 ? n : 0] = '\0';
    printf("this is from p2\nbuffer: %s", buf);
  } else if (strcmp(mode, "chunkecho") == 0) {
    char buf[20];
    (void)read(0, buf, sizeof buf);
  } else if (strcmp(mode, "poster") == 0 || strcmp(mode, "talker2") == 0) {
    const KeyFile file = mode[0] == 'p' ? kDeskQueueKey : kQQueueKey;
    int q = msgget(ftok(file.path, file.project_id), IPC_CREAT | 0666);
    (void)q;
    (void)fgets(line, sizeof line, stdin);
  } else if (strcmp(mode, "talker1") == 0) {
    int q = msgget(ftok(kChatQueueKey.path, kChatQueueKey.project_id), IPC_CREAT | 0666);
    (void)fgets(line, 50, stdin);
    msgctl(q, IPC_RMID, nullptr);
  } else if (strcmp(mode, "segreader") == 0) {
    int id = shmget(ftok(kDeskSegmentKey.path, kDeskSegmentKey.project_id), 1024, 0666);
    char* str = static_cast<char*>(shmat(id, nullptr, 0));
    printf("Data read from memory: %.1024s\n", str);
    shmdt(str);
    shmctl(id, IPC_RMID, nullptr);
  } else {
    fputs("this program is called by child program\n", stdout);
  }
  return 0;
}
