/*
 * Runs the join_child program as a child process, either as this user or with the ids of the test
 * user, reads its standard output, and turns its report line into a ChildOutcome. JoinChild's
 * constructor starts the program; ReadLine takes a line, Wait drains the rest and reaps the child,
 * and the destructor kills and reaps a child that was never waited for. Other helpers cover file
 * ownership and modes, hidden names in a folder, and a folder with a short clip that other users
 * can read.
 */
#include "support/JoinChild.h"

#include <algorithm>
#include <csignal>
#include <filesystem>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/JoinRun.h"

namespace testing_support {

namespace fs = std::filesystem;

bool IsRoot()
{
  return geteuid() == 0;
}

std::vector<std::string> HiddenFilesIn(const std::string& folder)
{
  std::vector<std::string> names = FilesIn(folder);
  // Only names starting with '.' are kept.
  names.erase(std::remove_if(names.begin(), names.end(), [](const std::string& n) { return n[0] != '.'; }),
              names.end());
  return names;
}

std::ostream& operator<<(std::ostream& out, const FileFacts& f)
{
  char mode[8];
  // Four octal digits, for example 0644 or 1777, since FactsOf keeps the special bits.
  std::snprintf(mode, sizeof mode, "%04o", unsigned(f.mode));
  return out << "owner " << f.uid << ", group " << f.gid << ", mode " << mode << ", links " << f.links;
}

FileFacts FactsOf(const std::string& path)
{
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  // Masking with 07777 drops the file type and keeps the permission, setuid, setgid and sticky
  // bits.
  return {st.st_uid, st.st_gid, mode_t(st.st_mode & 07777), st.st_nlink};
}

JoinChild::JoinChild(const std::vector<std::string>& args, TRunAs as)
{
  std::vector<std::string> words{"join_child"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into words, which must stay alive until the fork.
  for (std::string& word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  // Opened before the ids are dropped: the build folder need not be
  // open to the other user.
  const int program = open(JOIN_CHILD_PROGRAM, O_RDONLY | O_CLOEXEC);
  int out[2];
  if (program < 0 || pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "cannot start " << JOIN_CHILD_PROGRAM;
    return;
  }
  // The child is born with the stop signal held, until the program says
  // what it does to it.
  sigset_t term, before;
  // SIGTERM is blocked in this thread across the fork so the child inherits the blocked mask; the
  // parent restores its own mask at once.
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &before);
  pid_ = fork();
  if (pid_ != 0)
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (pid_ == 0) {
    // The copy made by dup2 has no close-on-exec flag, so the pipe survives as standard output
    // while the originals close at exec.
    dup2(out[1], STDOUT_FILENO);
    const gid_t groups[] = {kUserGroup, kSharedGroup};
    // The supplementary groups and the gid are set before the uid, because once the uid is dropped
    // they can no longer be changed. Exit code 120 tells this failure apart from 127, a failed
    // exec.
    if (as == raUser && (setgroups(2, groups) != 0 || setgid(kUserGroup) != 0 || setuid(kUser) != 0))
      _exit(120);
    fexecve(program, argv.data(), environ);
    _exit(127);
  }
  // The parent closes its write end so that reading reaches EOF once the child exits.
  close(out[1]);
  close(program);
  out_ = fdopen(out[0], "r");
}

JoinChild::~JoinChild()
{
  if (pid_ > 0) {
    Kill();
    Wait();
  }
  if (out_)
    fclose(out_);
}

std::string JoinChild::ReadLine()
{
  // Returns the line without its newline, or "" at EOF.
  std::string line;
  for (int c; out_ && (c = fgetc(out_)) != EOF && c != '\n';)
    line += char(c);
  return line;
}

void JoinChild::Kill()
{
  Signal(SIGKILL);
}

void JoinChild::Signal(int signal)
{
  if (pid_ > 0)
    kill(pid_, signal);
}

int JoinChild::Wait(std::string* rest)
{
  std::string text;
  // Output is read to EOF before waitpid, so a child writing into a full pipe cannot block the
  // wait.
  for (int c; out_ && (c = fgetc(out_)) != EOF;)
    text += char(c);
  if (rest)
    *rest = text;
  int status = 0;
  if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_)
    return -1;
  pid_ = -1;
  // The result is the exit code or 128 plus the signal, for example 137 after SIGKILL. It is -1
  // when there is no child or waitpid fails. pid_ was reset, so a second Wait or the destructor
  // does nothing.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

const char* WayName(TWay way)
{
  return way == wUnnamed ? "unnamed" : way == wHidden ? "hidden" : "without_links";
}

std::vector<std::string> WayArgs(TWay way)
{
  if (way == wUnnamed)
    return {};
  // wHidden gives "-refuse unnamed"; the remaining way gives "-refuse links".
  return {"-refuse", way == wHidden ? "unnamed" : "links"};
}

ChildOutcome ChildEnd(JoinChild& child, std::string first)
{
  // A caller that has already read the report line passes it in; otherwise the first line read
  // here is the report.
  if (first.empty())
    first = child.ReadLine();
  std::string message;
  const int code = child.Wait(&message);
  while (!message.empty() && message.back() == '\n')
    message.pop_back();
  // Only exit codes 0 and 2 count as normal ends.
  EXPECT_TRUE(code == 0 || code == 2) << "the child ended with " << code << ": " << first << "\n" << message;
  ChildOutcome outcome;
  outcome.refused = first == "refused";
  outcome.finished = first.find("finished=1") != std::string::npos;
  outcome.exception = first.find("exception=1") != std::string::npos;
  // The saved value is everything after " saved=", whose 7 characters are skipped.
  if (const size_t saved = first.find(" saved="); saved != std::string::npos)
    outcome.saved = first.substr(saved + 7);
  outcome.message = message;
  return outcome;
}

ChildOutcome RunChildJoin(const std::vector<std::string>& args, TRunAs as)
{
  JoinChild child(args, as);
  return ChildEnd(child);
}

SharedDir::SharedDir()
{
  // The folder gets 0755 and the clip 0644 so that a child running as the other user can reach and
  // read the clip.
  chmod(dir_.Path().c_str(), 0755);
  clip_ = dir_.File("clip.mkv");
  MakeMedia("-f lavfi -i testsrc=size=160x120:rate=10:duration=1 -f lavfi -i sine=frequency=440:duration=1 "
            "-c:v mpeg4 -c:a aac -shortest",
            clip_);
  chmod(clip_.c_str(), 0644);
}

std::string SharedDir::Folder(const std::string& name, mode_t mode, uid_t owner)
{
  const std::string folder = dir_.File(name);
  fs::create_directory(folder);
  // A gid of -1 leaves the group unchanged; giving the folder to another owner needs root, and a
  // failure is only recorded.
  EXPECT_EQ(chown(folder.c_str(), owner, gid_t(-1)), 0);
  EXPECT_EQ(chmod(folder.c_str(), mode), 0);
  return folder;
}

}  // namespace testing_support
