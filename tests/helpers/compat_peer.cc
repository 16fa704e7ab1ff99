// compat_peer: message-queue and segment calls made through the 32-bit entry of an x86-64
// kernel (int $0x80), as a 32-bit program makes them, from this 64-bit process: no 32-bit
// library needed.
// Usage:
//   compat_peer get HOW KEY               msgget(KEY, IPC_CREAT | 0600); says the id
//   compat_peer send HOW QID TYPE HEX     sends these bytes as TYPE
//   compat_peer receive HOW QID RULE      takes a message by RULE, waiting; says its type and
//                                         its bytes in hex
//   compat_peer remove HOW QID            msgctl(QID, IPC_RMID)
//   compat_peer attach HOW SHMID          attaches the segment where the kernel picks, says
//                                         where, and detaches it
// HOW is direct (i386's own numbers for each call), ipc (ipc(2), version 1 for a receive) or
// kludge (ipc(2)'s receive of version 0, which finds its buffer and rule in user memory).
// Exits 0 when the call went through, else 1 with the failed call on standard error.
#include <sys/ipc.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr long kIpc = 117;
constexpr long kShmat = 397;
constexpr long kShmdt = 398;
constexpr long kMsgget = 399;
constexpr long kMsgsnd = 400;
constexpr long kMsgrcv = 401;
constexpr long kMsgctl = 402;
constexpr long kIpcMsgsnd = 11;
constexpr long kIpcMsgrcv = 12;
constexpr long kIpcMsgget = 13;
constexpr long kIpcMsgctl = 14;
constexpr long kIpcShmat = 21;
constexpr long kIpcShmdt = 22;
constexpr long kIpcVersion1 = 1L << 16;

// i386's call: the number in eax, the arguments in ebx, ecx, edx, esi, edi and ebp. The stack
// is left alone below the red zone, which the compiler may use, while ebp is borrowed.
long call32(long nr, std::uint32_t a, std::uint32_t b = 0, std::uint32_t c = 0, std::uint32_t d = 0,
            std::uint32_t e = 0, std::uint32_t f = 0) {
  long ret = nr;
  register std::uint32_t sixth asm("r12") = f;
  asm volatile(
      "sub $128, %%rsp\n\t"
      "push %%rbp\n\t"
      "mov %k6, %%ebp\n\t"
      "int $0x80\n\t"
      "pop %%rbp\n\t"
      "add $128, %%rsp"
      : "+a"(ret)
      : "b"(a), "c"(b), "d"(c), "S"(d), "D"(e), "r"(sixth)
      : "memory", "cc", "r8", "r9", "r10", "r11");
  // The 32-bit entry's result is a 32-bit value: -errno or what the call gave.
  return static_cast<std::int32_t>(ret);
}

// A 32-bit program's message: a 4-byte type, then its text.
struct Message32 {
  std::int32_t type;
  char text[8192];
};

struct Kludge {
  std::uint32_t msgp;
  std::int32_t msgtyp;
};

// Everything the calls point at lies below 4 GiB, where a 32-bit pointer reaches.
struct Low {
  Message32 message;
  Kludge kludge;
  std::uint32_t attached;  // where ipc(2)'s attach says it attached
};

std::uint32_t low(const void* p) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p)); }

std::string unhex(const char* hex) {
  std::string out;
  for (std::size_t i = 0; hex[i] != '\0' && hex[i + 1] != '\0'; i += 2)
    out += static_cast<char>(std::strtoul(std::string(hex + i, 2).c_str(), nullptr, 16));
  return out;
}

int failed(const char* call, long ret) {
  std::fprintf(stderr, "compat_peer: %s: %s\n", call, std::strerror(static_cast<int>(-ret)));
  return 1;
}

int usage() {
  std::fprintf(stderr, "usage: compat_peer get|send|receive|remove direct|ipc|kludge ...\n");
  return 2;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 4) return usage();
  const std::string what = argv[1];
  const std::string how = argv[2];
  const bool direct = how == "direct";
  if (!direct && how != "ipc" && how != "kludge") return usage();
  const auto arg = [&](int i) { return i < argc ? argv[i] : "0"; };
  void* mapped =
      mmap(nullptr, sizeof(Low), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (mapped == MAP_FAILED) return failed("mmap", -errno);
  auto* l = static_cast<Low*>(mapped);
  const auto id = static_cast<std::uint32_t>(std::atoi(argv[3]));
  if (what == "get") {
    const auto key = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 0));
    const std::uint32_t flags = IPC_CREAT | 0600;
    const long r = direct ? call32(kMsgget, key, flags) : call32(kIpc, kIpcMsgget, key, flags);
    if (r < 0) return failed("msgget", r);
    std::printf("%ld\n", r);
  } else if (what == "send") {
    const std::string text = unhex(arg(5));
    if (text.size() > sizeof l->message.text) return usage();
    l->message.type = static_cast<std::int32_t>(std::atol(arg(4)));
    std::memcpy(l->message.text, text.data(), text.size());
    const auto size = static_cast<std::uint32_t>(text.size());
    const long r = direct ? call32(kMsgsnd, id, low(&l->message), size, 0)
                          : call32(kIpc, kIpcMsgsnd, id, size, 0, low(&l->message));
    if (r < 0) return failed("msgsnd", r);
  } else if (what == "receive") {
    const auto rule = static_cast<std::int32_t>(std::atol(arg(4)));
    const std::uint32_t size = sizeof l->message.text;
    l->kludge = {low(&l->message), rule};
    long r = 0;
    if (direct) {
      r = call32(kMsgrcv, id, low(&l->message), size, static_cast<std::uint32_t>(rule), 0);
    } else if (how == "ipc") {
      r = call32(kIpc, kIpcMsgrcv | kIpcVersion1, id, size, 0, low(&l->message),
                 static_cast<std::uint32_t>(rule));
    } else {
      r = call32(kIpc, kIpcMsgrcv, id, size, 0, low(&l->kludge));
    }
    if (r < 0) return failed("msgrcv", r);
    std::printf("%d ", l->message.type);
    for (long i = 0; i < r; ++i) std::printf("%02x", static_cast<unsigned char>(l->message.text[i]));
    std::printf("\n");
  } else if (what == "attach") {
    // An attach's result is an address below 4 GiB, which may pass for a negative number.
    long r = direct ? call32(kShmat, id, 0, 0) : call32(kIpc, kIpcShmat, id, 0, low(&l->attached), 0);
    if (r < 0 && r >= -4095) return failed("shmat", r);
    const std::uint32_t at = direct ? static_cast<std::uint32_t>(r) : l->attached;
    std::printf("%u\n", at);
    r = direct ? call32(kShmdt, at) : call32(kIpc, kIpcShmdt, 0, 0, 0, at);
    if (r < 0) return failed("shmdt", r);
  } else if (what == "remove") {
    const long r = direct ? call32(kMsgctl, id, IPC_RMID, 0) : call32(kIpc, kIpcMsgctl, id, IPC_RMID, 0, 0);
    if (r < 0) return failed("msgctl IPC_RMID", r);
  } else {
    return usage();
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
