// Seccomp filters for tests of the file writer: a process (and every child
// it starts, the filter is inherited) can be made to see a file system
// without nameless files, and to trap at its renames, so that a writer is
// held in the moment between naming its new file and the rename.  Only
// system calls are filtered: the code under test runs unchanged.
#pragma once

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vn_test {

struct syscall_filter {
  bool refuse_nameless;  // O_TMPFILE opens fail with EOPNOTSUPP
  bool trap_renames;     // rename, renameat and renameat2 raise SIGSYS instead
};

// Installs the filter on the calling thread's process; false when the
// kernel refuses it.
inline bool install_syscall_filter(syscall_filter f) {
  const unsigned tmpfile_bit = O_TMPFILE & ~O_DIRECTORY;
  const unsigned refused = f.refuse_nameless ? SECCOMP_RET_ERRNO | EOPNOTSUPP : SECCOMP_RET_ALLOW;
  const unsigned renamed = f.trap_renames ? SECCOMP_RET_TRAP : SECCOMP_RET_ALLOW;
  // Jump offsets count the instructions skipped; the targets are the three
  // returns at the end (13 allow, 14 rename, 15 nameless open).
  sock_filter program[] = {
      /* 0 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      /* 1 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 11),
      /* 2 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      /* 3 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_rename, 10, 0),
      /* 4 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat, 9, 0),
      /* 5 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 8, 0),
      /* 6 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 2, 0),
      /* 7 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_open, 3, 0),
      /* 8 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      // openat's flags are its third argument, open's its second (low words).
      /* 9 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
      /* 10 */ BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, tmpfile_bit, 4, 2),
      /* 11 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
      /* 12 */ BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, tmpfile_bit, 2, 0),
      /* 13 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      /* 14 */ BPF_STMT(BPF_RET | BPF_K, renamed),
      /* 15 */ BPF_STMT(BPF_RET | BPF_K, refused),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) == 0;
}

}  // namespace vn_test
