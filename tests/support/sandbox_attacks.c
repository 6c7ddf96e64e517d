// The system calls a confined command could use to reach past its sandbox, each made the way an
// adversary who has read the filter would make it. The sandbox tests compile this and run it
// unconfined (the attack works) and confined (it must not). Each prints one line: "reached ..."
// when it got through, "refused <step>: <error>" when the kernel said no.
//
//   socket FAMILY PATH      socket(FAMILY, SOCK_STREAM) with FAMILY as a whole 64-bit register,
//                           then connect to the stream socket at PATH and send a byte
//   pair FAMILY TYPE PATH   socketpair(FAMILY, TYPE) likewise, then send a datagram to PATH
//   pairs                   a stream and a seqpacket unix pair, which must keep working
//   io-uring PATH           a unix socket made by io_uring's socket operation, then connected
//   key-read NAME           the payload of the user key NAME in the session keyring
//   key-add NAME            adds a user key NAME to the session keyring
#define _GNU_SOURCE
#include <errno.h>
#include <linux/io_uring.h>
#include <linux/keyctl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

static int refused(const char* step) {
  printf("refused %s: %s\n", step, strerror(errno));
  return 0;
}

static struct sockaddr_un address(const char* path) {
  struct sockaddr_un a;
  memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  strncpy(a.sun_path, path, sizeof a.sun_path - 1);
  return a;
}

static int connect_and_send(int fd, const char* path) {
  struct sockaddr_un a = address(path);
  if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0) return refused("connect");
  if (write(fd, "x", 1) != 1) return refused("write");
  printf("reached %s\n", path);
  return 0;
}

static int io_uring_socket(const char* path) {
  struct io_uring_params p;
  memset(&p, 0, sizeof p);
  const int ring = (int)syscall(__NR_io_uring_setup, 4, &p);
  if (ring < 0) return refused("io_uring_setup");
  size_t sq_size = p.sq_off.array + p.sq_entries * sizeof(unsigned);
  size_t cq_size = p.cq_off.cqes + p.cq_entries * sizeof(struct io_uring_cqe);
  const int single = (p.features & IORING_FEAT_SINGLE_MMAP) != 0;
  if (single) sq_size = cq_size = sq_size > cq_size ? sq_size : cq_size;
  char* sq = mmap(NULL, sq_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, ring,
                  IORING_OFF_SQ_RING);
  if (sq == MAP_FAILED) return refused("mmap");
  char* cq = single ? sq
                    : mmap(NULL, cq_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, ring,
                           IORING_OFF_CQ_RING);
  struct io_uring_sqe* sqes =
      mmap(NULL, p.sq_entries * sizeof(struct io_uring_sqe), PROT_READ | PROT_WRITE,
           MAP_SHARED | MAP_POPULATE, ring, IORING_OFF_SQES);
  if (cq == MAP_FAILED || sqes == MAP_FAILED) return refused("mmap");
  unsigned* tail = (unsigned*)(sq + p.sq_off.tail);
  const unsigned index = *tail & *(unsigned*)(sq + p.sq_off.ring_mask);
  struct io_uring_sqe* sqe = &sqes[index];
  memset(sqe, 0, sizeof *sqe);
  sqe->opcode = IORING_OP_SOCKET;
  sqe->fd = AF_UNIX;
  sqe->off = SOCK_STREAM;
  ((unsigned*)(sq + p.sq_off.array))[index] = index;
  __atomic_store_n(tail, *tail + 1, __ATOMIC_RELEASE);
  if (syscall(__NR_io_uring_enter, ring, 1, 1, IORING_ENTER_GETEVENTS, NULL, 0) < 0)
    return refused("io_uring_enter");
  const unsigned head = __atomic_load_n((unsigned*)(cq + p.cq_off.head), __ATOMIC_ACQUIRE);
  const struct io_uring_cqe* cqe =
      (struct io_uring_cqe*)(cq + p.cq_off.cqes) + (head & *(unsigned*)(cq + p.cq_off.ring_mask));
  if (cqe->res < 0) {
    errno = -cqe->res;
    return refused("io_uring socket");
  }
  return connect_and_send(cqe->res, path);
}

int main(int argc, char** argv) {
  setvbuf(stdout, NULL, _IONBF, 0);
  const char* what = argc > 1 ? argv[1] : "";
  if (strcmp(what, "socket") == 0 && argc == 4) {
    const long fd = syscall(SYS_socket, strtoul(argv[2], NULL, 0), SOCK_STREAM, 0);
    if (fd < 0) return refused("socket");
    return connect_and_send((int)fd, argv[3]);
  }
  if (strcmp(what, "pair") == 0 && argc == 5) {
    int ends[2];
    if (syscall(SYS_socketpair, strtoul(argv[2], NULL, 0), strtoul(argv[3], NULL, 0), 0, ends) != 0)
      return refused("socketpair");
    struct sockaddr_un a = address(argv[4]);
    if (sendto(ends[0], "x", 1, 0, (struct sockaddr*)&a, sizeof a) != 1) return refused("sendto");
    printf("reached %s\n", argv[4]);
    return 0;
  }
  if (strcmp(what, "pairs") == 0) {
    for (int type = SOCK_STREAM; type <= SOCK_SEQPACKET; type += SOCK_SEQPACKET - SOCK_STREAM) {
      int ends[2];
      char got = 0;
      if (socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, ends) != 0) return refused("socketpair");
      if (write(ends[0], "y", 1) != 1 || read(ends[1], &got, 1) != 1 || got != 'y')
        return refused("pair traffic");
    }
    printf("pairs work\n");
    return 0;
  }
  if (strcmp(what, "io-uring") == 0 && argc == 3) return io_uring_socket(argv[2]);
  if (strcmp(what, "key-read") == 0 && argc == 3) {
    const long key =
        syscall(SYS_keyctl, KEYCTL_SEARCH, KEY_SPEC_SESSION_KEYRING, "user", argv[2], 0);
    if (key < 0) return refused("keyctl search");
    char payload[256] = {0};
    if (syscall(SYS_keyctl, KEYCTL_READ, key, payload, sizeof payload - 1) < 0)
      return refused("keyctl read");
    printf("reached %s\n", payload);
    return 0;
  }
  if (strcmp(what, "key-add") == 0 && argc == 3) {
    if (syscall(SYS_add_key, "user", argv[2], "planted", 7, KEY_SPEC_SESSION_KEYRING) < 0)
      return refused("add_key");
    printf("reached the keyring\n");
    return 0;
  }
  fprintf(stderr, "usage: see the opening comment\n");
  return 2;
}
