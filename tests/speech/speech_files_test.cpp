// vn-sanitize: address
// Files by UTF-8 path: which paths pass, opening for reading or creating
// exclusively, removing, and replacing, one table of cases.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <string>

#include "core/files_fixture.h"
#include "speech/speech.h"
#include "vnrt.h"

namespace {

// Runs the speech file functions over tables of cases, first the path check on its own and then
// opening, replacing and removing in a temporary directory. Each case in the second table is a
// function that does its own setup and returns whether everything held, judging by what is left on
// disk as well as by return codes. close_on_exec looks at the descriptor's flag, which decides
// whether a program started by exec would inherit the file.
bool close_on_exec(void* stream) { return (fcntl(fileno(static_cast<FILE*>(stream)), F_GETFD) & FD_CLOEXEC) != 0; }

}  // namespace

TEST(SpeechFiles, PathsAreOneTo4100BytesOfStrictUtf8) {
  struct Case {
    const char* what;
    std::string path;
    bool ok;
  };
  // The length limit counts bytes, not characters, and is tried on both sides. The overlong case
  // splits its literal because b is a hex digit and would otherwise be read as part of the escape
  // before it.
  const Case cases[] = {
      {"plain", "a.bin", true},
      {"two-byte and four-byte characters", "caf\xC3\xA9-\xF0\x9F\x8E\xB5", true},
      {"4100 bytes", std::string(4100, 'a'), true},
      {"4101 bytes", std::string(4101, 'a'), false},
      {"empty", "", false},
      {"overlong slash",
       "a\xC0\xAF"
       "b",
       false},
      {"surrogate", "a\xED\xA0\x80", false},
      {"cut short", "a\xE2\x82", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
  };
  for (const Case& c : cases) EXPECT_EQ(vn_speech_path_check(c.path.c_str()), c.ok) << c.what;
  EXPECT_FALSE(vn_speech_path_check(nullptr));
}

TEST(SpeechFiles, OpenRemoveAndReplaceDoWhatEachCaseSays) {
  vn_test::TempDir dir;
  struct Case {
    const char* what;
    std::function<bool()> run;
  };
  // The cases share one directory and run in order, so each uses file names of its own. Their
  // lambdas hold references to dir and this string, which must outlive the table.
  const std::string old_bytes = "old contents";
  const Case cases[] = {
      {"mode 1 writes a new file that mode 0 reads back, both close-on-exec",
       [&] {
         void* w = vn_speech_file_open((dir / "new.bin").c_str(), 1);
         if (!w || !close_on_exec(w) || vn_fwrite("hello", 1, 5, w) != 5 || vn_fclose(w) != 0) return false;
         void* r = vn_speech_file_open((dir / "new.bin").c_str(), 0);
         char buf[8] = {};
         // Asking for 8 bytes and getting 5 shows that the file ends there, and the zeroed buffer
         // ends the string.
         const bool ok = r && close_on_exec(r) && vn_fread(buf, 1, 8, r) == 5 && std::string(buf) == "hello";
         return vn_fclose(r) == 0 && ok;
       }},
      {"mode 1 on an existing file gives null and leaves it unchanged",
       [&] {
         const std::string p = dir.write("exists.bin", old_bytes);
         return !vn_speech_file_open(p.c_str(), 1) && vn_test::read_file(p) == old_bytes;
       }},
      {"mode 1 never follows a link",
       [&] {
         // The target doesn't exist, so an open that followed the link would create it; the access
         // check shows that none appeared.
         const std::string target = dir / "link_target.bin";
         return symlink(target.c_str(), (dir / "link.bin").c_str()) == 0 &&
                !vn_speech_file_open((dir / "link.bin").c_str(), 1) && access(target.c_str(), F_OK) != 0;
       }},
      {"modes other than 0 and 1 give null",
       [&] {
         const std::string p = dir.write("m.bin", old_bytes);
         // Tried on an existing and on a missing name, as a bad mode must not create a file
         // either.
         return !vn_speech_file_open(p.c_str(), 2) && !vn_speech_file_open(p.c_str(), -1) &&
                !vn_speech_file_open((dir / "m2.bin").c_str(), 2) && access((dir / "m2.bin").c_str(), F_OK) != 0;
       }},
      {"mode 0 refuses a missing file and a directory",
       [&] {
         return !vn_speech_file_open((dir / "missing").c_str(), 0) && !vn_speech_file_open(dir.path().c_str(), 0);
       }},
      {"a path of 4100 bytes passes the check and fails in the kernel",
       [&] { return !vn_speech_file_open(std::string(4100, 'a').c_str(), 1); }},
      {"backslashes separate directories",
       [&] {
         dir.write("sub/b.bin", old_bytes);
         // On Linux a backslash is an ordinary character in a name, so this open finds sub/b.bin
         // only if the path is converted first.
         void* r = vn_speech_file_open((dir.path() + "\\sub\\b.bin").c_str(), 0);
         return r && vn_fclose(r) == 0;
       }},
      {"replace onto a file replaces it and removes the source",
       [&] {
         const std::string from = dir.write("from.bin", "new"), to = dir.write("to.bin", old_bytes);
         return vn_speech_file_replace(from.c_str(), to.c_str()) == 0 && vn_test::read_file(to) == "new" &&
                access(from.c_str(), F_OK) != 0;
       }},
      {"replace onto a missing name moves the file",
       [&] {
         const std::string from = dir.write("from2.bin", "moved");
         return vn_speech_file_replace(from.c_str(), (dir / "fresh.bin").c_str()) == 0 &&
                vn_test::read_file(dir / "fresh.bin") == "moved";
       }},
      {"replace onto a directory, even an empty one, fails and moves nothing",
       [&] {
         const std::string from = dir.write("from3.bin", "x"), to = dir.mkdir("empty_dir");
         const std::string dir_from = dir.mkdir("dir_from");
         // The directory source matters because POSIX rename lets a directory take the place of an
         // empty one, so a bare rename would succeed here.
         return vn_speech_file_replace(from.c_str(), to.c_str()) == -1 &&
                vn_speech_file_replace(dir_from.c_str(), to.c_str()) == -1 && vn_test::read_file(from) == "x" &&
                access(dir_from.c_str(), F_OK) == 0;
       }},
      {"replace from a missing source fails and leaves the target",
       [&] {
         const std::string to = dir.write("kept.bin", old_bytes);
         return vn_speech_file_replace((dir / "nothing").c_str(), to.c_str()) == -1 &&
                vn_test::read_file(to) == old_bytes;
       }},
      {"replace refuses a bad path on either side",
       [&] {
         const std::string p = dir.write("either.bin", old_bytes);
         // The other side is an existing file each time, so only the bad path can cause the
         // failure.
         return vn_speech_file_replace(p.c_str(), "bad\xC0\xAF") == -1 && vn_speech_file_replace("", p.c_str()) == -1 &&
                vn_test::read_file(p) == old_bytes;
       }},
      {"remove deletes a file, never a directory",
       [&] {
         const std::string p = dir.write("gone.bin", old_bytes), d = dir.mkdir("stays");
         // The last call removes the same file again, so a missing file must count as a failure.
         return vn_speech_file_remove(p.c_str()) == 0 && access(p.c_str(), F_OK) != 0 &&
                vn_speech_file_remove(d.c_str()) == -1 && access(d.c_str(), F_OK) == 0 &&
                vn_speech_file_remove(p.c_str()) == -1;
       }},
  };
  for (const Case& c : cases) EXPECT_TRUE(c.run()) << c.what;
}
