// Runs one join under a file-size limit, in a process of its own, and prints
// how its task ended:
//   limited_join LIMIT OUTPUT OPTIONS INPUT...
// prints "finished=F exception=E" on one line and the task's message on the
// next; the exit code is 0 when the run came to its end, 2 when it was
// refused before.
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "FFLoader.h"
#include "encoder/Encoder.h"

int main(int argc, char** argv)
{
  if (argc < 5) {
    std::fprintf(stderr, "usage: limited_join LIMIT OUTPUT OPTIONS INPUT...\n");
    return 2;
  }
  // Past the limit a write fails with EFBIG instead of ending the process.
  std::signal(SIGXFSZ, SIG_IGN);
  const rlim_t limit = std::strtoull(argv[1], nullptr, 10);
  const rlimit size{limit, limit};
  if (setrlimit(RLIMIT_FSIZE, &size) != 0 || !GlobalLoader().Load(AllLibraries)) {
    std::fprintf(stderr, "no limit or no libraries\n");
    return 2;
  }
  TFFEncoder encoder;
  TTerminateInfo notice;
  encoder.SetOnTerminate([&](void*, const TTerminateInfo& info) {
    if (info.TaskIndex == 0)
      notice = info;
  });
  int result = encoder.AddTask(argv[4]);
  for (int i = 5; result >= 0 && i < argc; ++i)
    result = encoder.AddInput(0, argv[i]);
  if (result >= 0)
    result = encoder.SetOutput(0, argv[2], argv[3], "");
  if (result < 0) {
    std::printf("refused\n%s\n", encoder.LastErrMsg().c_str());
    return 2;
  }
  encoder.Start(0);
  std::printf("finished=%d exception=%d\n%s\n", notice.Finished, notice.Exception, notice.ExceptionMsg.c_str());
  return 0;
}
