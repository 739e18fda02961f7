// Writes files for the replace tests.
//
//   file_writer write PATH BYTES CHAR   says "writing" on standard output,
//       then writes BYTES copies of CHAR with vn_write_file and says "done";
//       the test kills it somewhere in between.
//   file_writer download URL PATH      says "writing", then downloads URL
//       over PATH with vn_http_download.
//   file_writer save-stt|save-tts MODEL PATH   loads the speech model in
//       MODEL, says "writing", then saves it over PATH.
//   file_writer hold PATH BYTES CHAR   replaces PATH with BYTES copies of
//       CHAR but is held at the rename: once the new file has its
//       temporary name it says "named" and waits, alive, to be killed.
//   file_writer full-disk DIR           in a mount namespace of its own,
//       mounts a 1 MiB tmpfs on DIR, writes a 300 kB file there and then
//       tries to replace it with 2 MiB: exit 0 when the replacement failed
//       with -1 and left the old file whole and nothing beside it, 77 when
//       it cannot mount (not root), 1 otherwise.
#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../support/syscall_filter.h"
#include "vnrt/core.h"
#include "vnrt/net.h"
#include "vnrt/speech.h"

namespace {

void say_writing() {
  std::printf("writing\n");
  std::fflush(stdout);
}

int write_mode(const char* path, long long bytes, char fill) {
  std::string data(static_cast<size_t>(bytes), fill);
  say_writing();
  int64_t r = vn_write_file(path, data.data(), bytes);
  std::printf("done %lld\n", static_cast<long long>(r));
  return r == bytes ? 0 : 1;
}

int download_mode(const char* url, const char* path) {
  say_writing();
  return vn_http_download(url, path) == 0 ? 0 : 1;
}

int save_mode(bool stt, const char* model, const char* path) {
  const int64_t h = stt ? vn_speech_stt_load(model) : vn_speech_tts_load(model);
  if (h <= 0) return std::puts("cannot load the model"), 1;
  say_writing();
  return (stt ? vn_speech_stt_save(h, path) : vn_speech_tts_save(h, path)) == 0 ? 0 : 1;
}

// The trapped rename: the writer stays in the moment before it.
void held_at_rename(int) {
  static const char kSaid[] = "named\n";
  if (write(1, kSaid, sizeof kSaid - 1) < 0) _exit(1);
  for (;;) pause();
}

int hold_mode(const char* path, long long bytes, char fill) {
  std::string data(static_cast<size_t>(bytes), fill);
  struct sigaction held {};
  held.sa_handler = held_at_rename;
  sigemptyset(&held.sa_mask);
  if (sigaction(SIGSYS, &held, nullptr) != 0 || !vn_test::install_syscall_filter({false, true}))
    return std::perror("cannot trap renames"), 1;
  vn_write_file(path, data.data(), bytes);
  return std::puts("the rename was not trapped"), 1;
}

int entries(const char* dir) {
  DIR* d = opendir(dir);
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) n++;
  closedir(d);
  return n;
}

int full_disk_mode(const char* dir) {
  if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("none", dir, "tmpfs", 0, "size=1m") != 0) {
    std::perror("cannot mount a small tmpfs");
    return 77;
  }
  const std::string path = std::string(dir) + "/data.bin";
  const std::string old_data(300000, 'o');
  if (vn_write_file(path.c_str(), old_data.data(), 300000) != 300000) return std::puts("first write failed"), 1;
  const std::string big(2 << 20, 'n');
  int64_t r = vn_write_file(path.c_str(), big.data(), static_cast<int64_t>(big.size()));
  if (r != -1) return std::printf("replacement gave %lld\n", static_cast<long long>(r)), 1;
  char* back = static_cast<char*>(vn_read_file(path.c_str()));
  const bool whole = back != nullptr && vn_file_size(path.c_str()) == 300000 && std::memcmp(back, old_data.data(), 300000) == 0;
  vn_native_free(back);
  if (!whole) return std::puts("the old file was not kept"), 1;
  if (entries(dir) != 1) return std::printf("%d entries beside the file\n", entries(dir) - 1), 1;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "write") == 0) return write_mode(argv[2], std::atoll(argv[3]), argv[4][0]);
  if (argc == 5 && std::strcmp(argv[1], "hold") == 0) return hold_mode(argv[2], std::atoll(argv[3]), argv[4][0]);
  if (argc == 4 && std::strcmp(argv[1], "download") == 0) return download_mode(argv[2], argv[3]);
  if (argc == 4 && std::strncmp(argv[1], "save-", 5) == 0) return save_mode(argv[1][5] == 's', argv[2], argv[3]);
  if (argc == 3 && std::strcmp(argv[1], "full-disk") == 0) return full_disk_mode(argv[2]);
  std::fputs("usage: file_writer write|hold PATH BYTES CHAR | download URL PATH | save-stt|save-tts MODEL PATH | full-disk DIR\n",
             stderr);
  return 2;
}
