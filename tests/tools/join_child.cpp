// Runs one join in a process of its own, for the tests that need one: under
// a file-size limit, as another user, or to be killed while it writes.
//   join_child [-limit BYTES] [-read_timeout MS] [-report] [-input_options TEXT]
//              OUTPUT OPTIONS INPUT...
// With -report it prints "writing" at the first progress report before the
// end, when the output is open. At the end it
// prints "finished=F exception=E" on one line and the task's message on the
// next, and exits with 0; a refused step prints "refused" and its message
// and exits with 2.
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "binding/FFLoader.h"
#include "encoder/Encoder.h"

namespace {

int Usage()
{
  std::fprintf(stderr,
               "usage: join_child [-limit BYTES] [-read_timeout MS] [-report] [-input_options TEXT] "
               "OUTPUT OPTIONS INPUT...\n");
  return 64;
}

}  // namespace

int main(int argc, char** argv)
{
  // The library's own handling is what is tried, not one inherited.
  std::signal(SIGXFSZ, SIG_DFL);
  long long limit = -1;
  int readTimeout = -1;
  bool report = false;
  std::string inputOptions;
  int arg = 1;
  for (; arg + 1 < argc && argv[arg][0] == '-'; ++arg) {
    const std::string flag = argv[arg];
    if (flag == "-report")
      report = true;
    else if (flag == "-limit")
      limit = std::atoll(argv[++arg]);
    else if (flag == "-read_timeout")
      readTimeout = std::atoi(argv[++arg]);
    else if (flag == "-input_options")
      inputOptions = argv[++arg];
    else
      return Usage();
  }
  if (argc - arg < 3)
    return Usage();
  if (limit >= 0) {
    const rlimit size{rlim_t(limit), rlim_t(limit)};
    if (setrlimit(RLIMIT_FSIZE, &size) != 0)
      return Usage();
  }
  if (!GlobalLoader().Load(AllLibraries)) {
    std::fprintf(stderr, "no libraries\n");
    return 2;
  }
  TFFEncoder encoder;
  if (readTimeout >= 0)
    encoder.SetReadTimeout(readTimeout);
  if (report)
    encoder.SetProgressInterval(100);
  TTerminateInfo notice;
  encoder.SetOnTerminate([&](void*, const TTerminateInfo& info) {
    if (info.TaskIndex == 0)
      notice = info;
  });
  bool told = false;
  encoder.SetOnProgress([&](void*, TProgressInfo* info) {
    if (report && !told && info->FileIndex >= 0) {
      told = true;
      std::printf("writing\n");
      std::fflush(stdout);
    }
  });
  const char* output = argv[arg];
  const char* options = argv[arg + 1];
  int result = encoder.AddTask(argv[arg + 2], inputOptions, "");
  for (int i = arg + 3; result >= 0 && i < argc; ++i)
    result = encoder.AddInput(0, argv[i], inputOptions, "");
  if (result >= 0)
    result = encoder.SetOutput(0, output, options, "");
  if (result < 0) {
    std::printf("refused\n%s\n", encoder.LastErrMsg().c_str());
    return 2;
  }
  encoder.Start(0);
  std::printf("finished=%d exception=%d\n%s\n", notice.Finished, notice.Exception, notice.ExceptionMsg.c_str());
  return 0;
}
