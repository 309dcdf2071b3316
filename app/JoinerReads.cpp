#include "JoinerReads.h"

#include <filesystem>

#include "FileTexts.h"
#include "binding/MyUtils.h"
#include "platform/Platform.h"

namespace {

// Opens path as the next input of task 0, or of a new task when there is
// none: the input's index, or negative with the reason in LastErrMsg.
int AddFileToTask(TJoinEngine& engine, const std::string& path)
{
  if (engine.TasksCount() == 0) {
    const int task = engine.AddTask(path);
    return task < 0 ? task : 0;  // the task's first input
  }
  return engine.AddInput(0, path);
}

bool IsOneOf(const std::string& file, const std::vector<std::string>& paths)
{
  for (const std::string& path : paths)
    if (platform::SameFile(file, path))
      return true;
  return false;
}

// Empty when folder is an existing folder; else why the join cannot go there.
std::string FolderError(const std::string& folder)
{
  std::error_code error;
  const auto status = std::filesystem::status(folder, error);
  if (!std::filesystem::exists(status))
    return "视频保存路径不存在：" + folder;
  if (!std::filesystem::is_directory(status))
    return "视频保存路径不是文件夹：" + folder;
  return std::string();
}

// A reason on a line of its own, between empty lines.
TLogLines Framed(const std::string& line)
{
  return {"", line, ""};
}

void Append(TLogLines& log, const TLogLines& lines)
{
  log.insert(log.end(), lines.begin(), lines.end());
}

}  // namespace

TLogLines FileOpenErrorLines(const std::string& reason)
{
  return Framed("***File open error: " + reason);
}

TLogLines CannotConvertLines(const std::string& reason)
{
  return Framed("***Cannot do convert, error: " + reason);
}

TAddedFile AddFile(TJoinEngine& engine, const std::string& path, const TRowFormat& format)
{
  TAddedFile file;
  file.Path = path;
  if (const std::string notAFile = NotAFileText(path); !notAFile.empty()) {
    file.OpenError = path + ": " + notAFile;
    file.Refusal = notAFile;
    return file;
  }
  const int input = AddFileToTask(engine, path);
  if (input < 0) {
    file.OpenError = engine.LastErrMsg();
    file.Refusal = FileOpenFailureText(path);
    return file;
  }
  file.Added = true;
  // By the index the encoder gave: rows removed earlier no longer count.
  file.Info = engine.FileInfoText(0, input);
  file.Extension = FileExtensionText(path);
  file.Size = GetFileSizeText(path, format.GroupSeparator, format.DecimalPoint);
  file.Created = GetFileDateTimeText(path, ftCreation);
  return file;
}

bool BuildJoinTask(TJoinEngine& engine, const std::vector<std::string>& paths, TLogLines& log,
                   const TReadingNotice& reading)
{
  engine.ClearTasks();  // refused while a join runs: the caller decides what the user sees
  for (const std::string& path : paths) {
    if (!reading(path))
      return false;
    if (AddFileToTask(engine, path) < 0) {
      Append(log, FileOpenErrorLines(engine.LastErrMsg()));
      return false;
    }
  }
  return true;
}

bool PathTaken(const std::string& path)
{
  std::error_code error;
  return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

std::string OutputClash(const std::string& file, const std::vector<std::string>& inputs)
{
  if (IsOneOf(file, inputs))
    return "输出文件不能是要合并的文件之一：" + file;
  return std::string();
}

TOutputChoice ChooseOutputFile(const TOutputRequest& request, const std::vector<std::string>& inputs)
{
  const std::string& folder = request.Folder;
  TOutputChoice choice;
  if (!request.Chosen.empty() && ExtractFilePath(request.Chosen) == IncludeTrailingPathDelimiter(folder)) {
    choice.File = request.Chosen;
    choice.Consent = request.ChosenConsent;
  } else {
    choice.Error = FolderError(folder);
    if (!choice.Error.empty())
      return choice;
    std::string extension = ContainerExtension(request.Container);
    if (extension.empty())
      extension = DefaultExtension;
    choice.Base = JoinOutputBase(folder, OutputJoinName(inputs, extension));
    // Never over a file that is there already, whatever it is: the user
    // agreed to no replacing here, so one that takes the name is kept too.
    choice.File = FreeFileName(choice.Base, extension, [&inputs](const std::string& path) {
      return PathTaken(path) || IsOneOf(path, inputs);
    });
    if (choice.File.empty()) {
      choice.Error = "视频保存路径中已没有可用的文件名：" + choice.Base + extension;
      return choice;
    }
  }
  choice.Error = OutputClash(choice.File, inputs);
  return choice;
}

TPreparedJoin PrepareJoinTask(TJoinEngine& engine, const TJoinRequest& request, const TReadingNotice& reading)
{
  TPreparedJoin join;
  if (!BuildJoinTask(engine, request.Rows, join.Log, reading)) {
    join.Failure = engine.LastErrMsg();
    return join;
  }
  if (request.Rows.size() <= 1) {
    join.Failure = "请至少添加两个文件再合并。";
    return join;
  }
  const TOutputChoice output = ChooseOutputFile(request.Output, request.Rows);
  join.OutputBase = output.Base;
  if (!output.Error.empty()) {
    Append(join.Log, CannotConvertLines(output.Error));
    join.Failure = output.Error;
    return join;
  }
  join.OutputFile = output.File;
  const std::string options = BuildJoinOptions(request.Settings, engine.HasEncoder("libfaac"));
  if (engine.SetOutput(0, output.File, options, true, output.Consent) < 0) {
    Append(join.Log, CannotConvertLines(engine.LastErrMsg()));
    join.Failure = engine.LastErrMsg();
  }
  return join;
}
