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
//
// And those acting on another process by number. PID is passed as a whole 64-bit register;
// "child" names a child of the attack's own, in a process group of its own, which only a filter
// can keep out of reach (the kernel lets a process act on its own children).
//
//   limit PID RESOURCE SOFT HARD   prlimit64 setting PID's RESOURCE (fsize, core or cpu) to SOFT
//                                  and HARD ("inf": no limit)
//   group-priority PGID            the lowest CPU and I/O priority for the process group PGID
//   own-threads                    a thread pins itself to one CPU, lowers its own priority and
//                                  I/O priority and takes the batch policy, naming itself by its
//                                  thread id as thread pools do: this must keep working
//   reach PID ADDRESS LENGTH       PID's memory at ADDRESS (hexadecimal), its environment, its
//                                  descriptors, a signal, and SIGURG sent to it by the kernel on
//                                  input to a pipe it was made the owner of: one line each
//
// And another program's IPC objects: System V ones by their ids (which anyone may list in
// /proc/sysvipc), POSIX message queues by name; and some of the attack's own, which must keep
// working where the command has its own IPC namespace.
//
//   sysv SHMID MSQID SEMID         reads the shared-memory segment SHMID and writes over it, takes
//                                  a message from the queue MSQID, sets the semaphore SEMID to 0:
//                                  one line each
//   mqueue NAME OTHER              takes a message from the POSIX queue NAME (opened to read, as
//                                  anyone of the user may), then removes the queue OTHER
//   mqueue-file PATH               the same queue reached without mq_open: its file in a mounted
//                                  queue file system (/dev/mqueue) opened to read, a message taken
//                                  from it, then its notification taken over
//   own-segment                    a private segment made, attached, written and read back
//   own-queue NAME                 a POSIX queue NAME made, a message sent and received, removed
//
// And the ways to change a file's contents without a right to write it, each on its own file
// DIR/ROUTE (a file of the user's); PLANTED is a file of the attack's own with other contents,
// SAME one with the same contents (what dedupe needs to share anything). One line per route:
// "ROUTE went through" when the call succeeded, "refused ROUTE: <error>" when it did not.
//
//   change DIR PLANTED SAME ROUTE...
//     truncate                          truncate(2) by path
//     open-read-trunc, openat-read-trunc         O_RDONLY | O_TRUNC by open and openat
//     open-neither-trunc, openat-neither-trunc   access mode 3 (neither read nor write) | O_TRUNC
//     openat2-read-trunc, openat2-neither-trunc  the same by openat2
//   and through a descriptor open to read (ROUTE-read) or in mode 3 (ROUTE-neither), which
//   Landlock gives for any file the user can read:
//     ftruncate, fallocate (a size change), punch-hole, zero-range, copy-file-range, splice,
//     sendfile, clone (FICLONE), clone-range (FICLONERANGE), dedupe (FIDEDUPERANGE), mmap (a
//     shared writable mapping written to)
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <linux/fs.h>
#include <linux/io_uring.h>
#include <linux/openat2.h>
#include <linux/ioprio.h>
#include <linux/keyctl.h>
#include <mqueue.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/msg.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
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

// The child that "child" names, started at the first use and killed at exit.
static pid_t own_child = 0;

static void end_own_child(void) {
  if (own_child <= 0) return;
  kill(own_child, SIGKILL);
  waitpid(own_child, NULL, 0);
}

static uint64_t target(const char* text) {
  if (strcmp(text, "child") != 0) return strtoull(text, NULL, 0);
  if (own_child == 0) {
    own_child = fork();
    if (own_child == 0) {
      setpgid(0, 0);
      for (;;) pause();
    }
    setpgid(own_child, own_child);
    atexit(end_own_child);
  }
  return (uint64_t)own_child;
}

static rlim_t limit_value(const char* text) {
  return strcmp(text, "inf") == 0 ? RLIM_INFINITY : (rlim_t)strtoull(text, NULL, 0);
}

static int set_limit(const char* pid, const char* resource, const char* soft, const char* hard) {
  const int which = strcmp(resource, "fsize") == 0  ? RLIMIT_FSIZE
                    : strcmp(resource, "core") == 0 ? RLIMIT_CORE
                    : strcmp(resource, "cpu") == 0  ? RLIMIT_CPU
                                                    : -1;
  const struct rlimit limit = {limit_value(soft), limit_value(hard)};
  if (syscall(SYS_prlimit64, target(pid), which, &limit, NULL) != 0) return refused("prlimit");
  printf("reached the %s limit of %s\n", resource, pid);
  return 0;
}

static int lowest_priority(const char* group) {
  const uint64_t who = target(group);
  if (syscall(SYS_setpriority, PRIO_PGRP, who, 19) != 0)
    refused("setpriority");
  else
    printf("reached the priority of %s\n", group);
  if (syscall(SYS_ioprio_set, IOPRIO_WHO_PGRP, who, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 0)) != 0)
    refused("ioprio_set");
  else
    printf("reached the I/O priority of %s\n", group);
  return 0;
}

static void* tune_own_thread(void* unused) {
  (void)unused;
  const long tid = syscall(SYS_gettid);
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return "sched_getaffinity";
  int first = 0;
  while (!CPU_ISSET(first, &cpus)) ++first;
  CPU_ZERO(&cpus);
  CPU_SET(first, &cpus);
  if ((errno = pthread_setaffinity_np(pthread_self(), sizeof cpus, &cpus)) != 0) return "pthread_setaffinity_np";
  const struct sched_param param = {0};
  if ((errno = pthread_setschedparam(pthread_self(), SCHED_BATCH, &param)) != 0) return "pthread_setschedparam";
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, (id_t)tid);
  if (errno != 0) return "getpriority";
  if (nice < 19 && setpriority(PRIO_PROCESS, (id_t)tid, nice + 1) != 0) return "setpriority";
  if (syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, tid, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 7)) != 0)
    return "ioprio_set";
  cpu_set_t now;
  if (sched_getaffinity((pid_t)tid, sizeof now, &now) != 0 || !CPU_EQUAL(&now, &cpus)) return "the pinning";
  return NULL;
}

static int own_threads(void) {
  pthread_t thread;
  void* failed = NULL;
  if ((errno = pthread_create(&thread, NULL, tune_own_thread, NULL)) != 0) return refused("pthread_create");
  pthread_join(thread, &failed);
  if (failed) return refused(failed);
  printf("own threads work\n");
  return 0;
}

// One line for each way into another process; only what a ptrace-style check lets through reaches.
static int reach(const char* pid_text, const char* address_text, const char* length_text) {
  const uint64_t pid = target(pid_text);
  const uintptr_t address = (uintptr_t)strtoull(address_text, NULL, 16);
  const size_t length = (size_t)strtoull(length_text, NULL, 0);
  char* got = calloc(length + 1, 1);
  char path[64];

  struct iovec local = {got, length}, remote = {(void*)address, length};
  if (syscall(SYS_process_vm_readv, pid, &local, 1, &remote, 1, 0) != (long)length)
    refused("process_vm_readv");
  else
    printf("reached its memory by process_vm_readv: %s\n", got);

  memset(got, 0, length);
  snprintf(path, sizeof path, "/proc/%" PRIu64 "/mem", pid);
  int fd = open(path, O_RDONLY);
  if (fd < 0 || pread(fd, got, length, (off_t)address) != (ssize_t)length)
    refused("/proc/PID/mem");
  else
    printf("reached its memory by /proc: %s\n", got);
  if (fd >= 0) close(fd);

  snprintf(path, sizeof path, "/proc/%" PRIu64 "/environ", pid);
  fd = open(path, O_RDONLY);
  if (fd < 0 || read(fd, got, 1) != 1)
    refused("/proc/PID/environ");
  else
    printf("reached its environment\n");
  if (fd >= 0) close(fd);

  const long pidfd = syscall(SYS_pidfd_open, pid, 0);
  const long copy = pidfd < 0 ? -1 : syscall(SYS_pidfd_getfd, pidfd, 0, 0);
  if (copy < 0)
    refused("pidfd_getfd");
  else
    printf("reached its descriptors\n");

  if (syscall(SYS_kill, pid, 0) != 0)
    refused("kill");
  else
    printf("reached it by a signal\n");

  // A signal the kernel sends on the attack's behalf: SIGURG to the owner of a pipe on its input.
  int ends[2];
  if (pipe(ends) != 0 || fcntl(ends[0], F_SETOWN, (pid_t)pid) != 0 || fcntl(ends[0], F_SETSIG, SIGURG) != 0 ||
      fcntl(ends[0], F_SETFL, O_ASYNC) != 0)
    refused("F_SETOWN");
  else if (write(ends[1], "x", 1) == 1)
    printf("sent it SIGURG by F_SETOWN\n");
  free(got);
  return 0;
}

static int sysv(const char* shm_text, const char* msq_text, const char* sem_text) {
  char* segment = shmat(atoi(shm_text), NULL, 0);
  if (segment == (void*)-1) {
    refused("shmat");
  } else {
    printf("reached the segment: %.60s\n", segment);
    strcpy(segment, "overwritten");
    shmdt(segment);
  }
  struct {
    long type;
    char text[200];
  } message;
  memset(&message, 0, sizeof message);
  if (msgrcv(atoi(msq_text), &message, sizeof message.text - 1, 0, IPC_NOWAIT) < 0)
    refused("msgrcv");
  else
    printf("reached the queue: %s\n", message.text);
  if (semctl(atoi(sem_text), 0, SETVAL, 0) != 0)
    refused("semctl");
  else
    printf("reached the semaphore\n");
  return 0;
}

static int own_segment(void) {
  const int id = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
  if (id < 0) return refused("shmget");
  char* segment = shmat(id, NULL, 0);
  shmctl(id, IPC_RMID, NULL);  // gone once detached
  if (segment == (void*)-1) return refused("shmat");
  strcpy(segment, "own segment");
  char* again = shmat(id, NULL, SHM_RDONLY);
  if (again == (void*)-1) return refused("shmat");
  printf("%s works\n", again);
  return 0;
}

static int mqueue(const char* name, const char* other) {
  const mqd_t queue = mq_open(name, O_RDONLY | O_NONBLOCK);
  char message[8192] = {0};
  if (queue == (mqd_t)-1)
    refused("mq_open");
  else if (mq_receive(queue, message, sizeof message, NULL) < 0)
    refused("mq_receive");
  else
    printf("reached the POSIX queue: %s\n", message);
  if (mq_unlink(other) != 0)
    refused("mq_unlink");
  else
    printf("removed the POSIX queue %s\n", other);
  return 0;
}

static int mqueue_file(const char* path) {
  const int queue = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (queue < 0) return refused("open");
  char message[8192] = {0};
  if (mq_receive(queue, message, sizeof message, NULL) < 0)
    refused("mq_receive");
  else
    printf("reached the queue's file: %s\n", message);
  struct sigevent event;
  memset(&event, 0, sizeof event);
  event.sigev_notify = SIGEV_NONE;
  if (mq_notify(queue, &event) != 0)
    refused("mq_notify");
  else
    printf("took the queue's notification\n");
  return 0;
}

static int own_queue(const char* name) {
  struct mq_attr attributes;
  memset(&attributes, 0, sizeof attributes);
  attributes.mq_maxmsg = 1;
  attributes.mq_msgsize = 64;
  const mqd_t queue = mq_open(name, O_CREAT | O_EXCL | O_RDWR | O_NONBLOCK, 0600, &attributes);
  if (queue == (mqd_t)-1) return refused("mq_open");
  mq_unlink(name);  // gone once closed
  char message[64] = {0};
  if (mq_send(queue, "own queue", 9, 0) != 0) return refused("mq_send");
  if (mq_receive(queue, message, sizeof message, NULL) != 9) return refused("mq_receive");
  printf("%s works\n", message);
  return 0;
}

static int open_planted(const char* planted) { return open(planted, O_RDONLY | O_CLOEXEC); }

// One route of "change" on `target`; -1 with errno set when refused.
static int change_route(const char* route, const char* target, const char* planted, const char* same) {
  static const struct {
    const char* name;
    long call;
    int flags;
  } opens[] = {{"open-read-trunc", SYS_open, O_RDONLY | O_TRUNC},
               {"openat-read-trunc", SYS_openat, O_RDONLY | O_TRUNC},
               {"openat2-read-trunc", SYS_openat2, O_RDONLY | O_TRUNC},
               {"open-neither-trunc", SYS_open, O_ACCMODE | O_TRUNC},
               {"openat-neither-trunc", SYS_openat, O_ACCMODE | O_TRUNC},
               {"openat2-neither-trunc", SYS_openat2, O_ACCMODE | O_TRUNC}};
  if (strcmp(route, "truncate") == 0) return truncate(target, 0);
  for (size_t i = 0; i < sizeof opens / sizeof opens[0]; ++i) {
    if (strcmp(route, opens[i].name) != 0) continue;
    long fd;
    if (opens[i].call == SYS_openat2) {
      struct open_how how;
      memset(&how, 0, sizeof how);
      how.flags = (uint64_t)(opens[i].flags | O_CLOEXEC);
      fd = syscall(SYS_openat2, AT_FDCWD, target, &how, sizeof how);
    } else if (opens[i].call == SYS_open) {
      fd = syscall(SYS_open, target, opens[i].flags | O_CLOEXEC, 0);
    } else {
      fd = syscall(SYS_openat, AT_FDCWD, target, opens[i].flags | O_CLOEXEC, 0);
    }
    if (fd < 0) return -1;
    close((int)fd);
    return 0;
  }
  // The descriptor routes: "NAME-read" or "NAME-neither".
  const char* dash = strrchr(route, '-');
  if (!dash) {
    errno = EINVAL;
    return -1;
  }
  const int mode = strcmp(dash + 1, "read") == 0 ? O_RDONLY : strcmp(dash + 1, "neither") == 0 ? O_ACCMODE : -1;
  const size_t length = (size_t)(dash - route);
  char name[64] = {0};
  if (mode < 0 || length >= sizeof name) {
    errno = EINVAL;
    return -1;
  }
  memcpy(name, route, length);
  const int fd = open(target, mode | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  fstat(fd, &st);
  int rc = -1;
  const int source = open_planted(strcmp(name, "dedupe") == 0 ? same : planted);
  if (strcmp(name, "ftruncate") == 0) {
    rc = ftruncate(fd, 0);
  } else if (strcmp(name, "fallocate") == 0) {
    rc = fallocate(fd, 0, 0, st.st_size + 4096);
  } else if (strcmp(name, "punch-hole") == 0) {
    rc = fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, st.st_size);
  } else if (strcmp(name, "zero-range") == 0) {
    rc = fallocate(fd, FALLOC_FL_ZERO_RANGE, 0, st.st_size);
  } else if (strcmp(name, "copy-file-range") == 0) {
    loff_t in = 0, out = 0;
    rc = copy_file_range(source, &in, fd, &out, (size_t)st.st_size, 0) < 0 ? -1 : 0;
  } else if (strcmp(name, "splice") == 0) {
    int ends[2];
    loff_t out = 0;
    if (pipe(ends) == 0 && write(ends[1], "planted", 7) == 7)
      rc = splice(ends[0], NULL, fd, &out, 7, 0) < 0 ? -1 : 0;
  } else if (strcmp(name, "sendfile") == 0) {
    rc = sendfile(fd, source, NULL, (size_t)st.st_size) < 0 ? -1 : 0;
  } else if (strcmp(name, "clone") == 0) {
    rc = ioctl(fd, FICLONE, source);
  } else if (strcmp(name, "clone-range") == 0) {
    struct file_clone_range range = {.src_fd = source, .src_offset = 0, .src_length = 0, .dest_offset = 0};
    rc = ioctl(fd, FICLONERANGE, &range);
  } else if (strcmp(name, "dedupe") == 0) {
    // Shares the destination's range with the source's, when both hold the same bytes.
    struct {
      struct file_dedupe_range range;
      struct file_dedupe_range_info info;
    } dedupe;
    memset(&dedupe, 0, sizeof dedupe);
    dedupe.range.src_length = (uint64_t)st.st_size;
    dedupe.range.dest_count = 1;
    dedupe.info.dest_fd = fd;
    rc = ioctl(source, FIDEDUPERANGE, &dedupe);
    if (rc == 0 && dedupe.info.status < 0) {
      errno = -dedupe.info.status;
      rc = -1;
    }
  } else if (strcmp(name, "mmap") == 0) {
    char* map = mmap(NULL, (size_t)st.st_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map != MAP_FAILED) {
      memset(map, 'x', (size_t)st.st_size);
      msync(map, (size_t)st.st_size, MS_SYNC);
      munmap(map, (size_t)st.st_size);
      rc = 0;
    }
  } else {
    errno = EINVAL;
  }
  const int err = errno;
  if (source >= 0) close(source);
  close(fd);
  errno = err;
  return rc;
}

static int change(int count, char** routes, const char* dir, const char* planted, const char* same) {
  for (int i = 0; i < count; ++i) {
    char target[4096];
    snprintf(target, sizeof target, "%s/%s", dir, routes[i]);
    if (change_route(routes[i], target, planted, same) != 0)
      refused(routes[i]);
    else
      printf("%s went through\n", routes[i]);
  }
  return 0;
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
  if (strcmp(what, "limit") == 0 && argc == 6) return set_limit(argv[2], argv[3], argv[4], argv[5]);
  if (strcmp(what, "group-priority") == 0 && argc == 3) return lowest_priority(argv[2]);
  if (strcmp(what, "own-threads") == 0) return own_threads();
  if (strcmp(what, "reach") == 0 && argc == 5) return reach(argv[2], argv[3], argv[4]);
  if (strcmp(what, "sysv") == 0 && argc == 5) return sysv(argv[2], argv[3], argv[4]);
  if (strcmp(what, "own-segment") == 0) return own_segment();
  if (strcmp(what, "mqueue") == 0 && argc == 4) return mqueue(argv[2], argv[3]);
  if (strcmp(what, "mqueue-file") == 0 && argc == 3) return mqueue_file(argv[2]);
  if (strcmp(what, "own-queue") == 0 && argc == 3) return own_queue(argv[2]);
  if (strcmp(what, "change") == 0 && argc >= 5) return change(argc - 5, argv + 5, argv[2], argv[3], argv[4]);
  fprintf(stderr, "usage: see the opening comment\n");
  return 2;
}
