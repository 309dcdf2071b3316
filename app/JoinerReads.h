// What the window reads off its thread (InputReader.h): plain functions of
// the engine and of the values the window took from its controls, which
// open, probe and look at the listed files and say what the window is to
// show of them.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "JoinerEngine.h"
#include "JoinerJob.h"
#include "platform/ReplacementFile.h"

// The extension of a container typed rather than picked.
inline constexpr const char* DefaultExtension = ".3GP";

// Lines for the window's log.
using TLogLines = std::vector<std::string>;

// The log's lines for a file that did not open, and for a join that cannot be made.
TLogLines FileOpenErrorLines(const std::string& reason);
TLogLines CannotConvertLines(const std::string& reason);

// Before each file a read opens: told which one; false when the read is to stop.
using TReadingNotice = std::function<bool(const std::string& path)>;

// How a row writes a size.
struct TRowFormat {
  std::string GroupSeparator = ",";
  std::string DecimalPoint = ".";
};

// One file of an add: its row and log lines, or why it was not added.
struct TAddedFile {
  std::string Path;
  bool Added = false;
  std::string Info;       // the engine's information text
  std::string Extension;  // the row's columns
  std::string Size;
  std::string Created;
  std::string OpenError;  // for the log: why it did not open
  std::string Refusal;    // for the user, in the window's language
};

// Opens the file as the next input of the join (only a regular file: the
// engine would wait on a pipe for its writer) and reads what its row
// shows. Raises what the engine raises (an add refused while a finished
// join is not cleared).
TAddedFile AddFile(TJoinEngine& engine, const std::string& path, const TRowFormat& format);

// Clears the tasks and opens every path again, in order, as the inputs of a
// new task; false at the first that did not open (logged, the reason in
// LastErrMsg), or when reading tells it to stop. No output is set here, so
// no rebuild touches a file.
bool BuildJoinTask(TJoinEngine& engine, const std::vector<std::string>& paths, TLogLines& log,
                   const TReadingNotice& reading);

// Something is at the path, also a link that leads nowhere.
bool PathTaken(const std::string& path);
// Empty when the join may be written to file; else why not.
std::string OutputClash(const std::string& file, const std::vector<std::string>& inputs);

// What the window's controls say of the join's output.
struct TOutputRequest {
  std::string Folder;  // the folder box, trimmed
  int Container = 0;   // the container box's entry, -1 for typed text
  // The save dialog's file and what the user agreed to there, until the list is cleared.
  std::string Chosen;
  platform::TConsent ChosenConsent;
};

struct TOutputChoice {
  std::string File;
  std::string Error;  // why there is no file
  // What the user agreed to at File: the file the save dialog asked
  // about, else nothing (a name chosen free).
  platform::TConsent Consent;
  std::string Base;  // the name made from the rows, without extension; empty when chosen
};

// The file the join goes to, from the folder box and the rows, or the file
// chosen with the save button while the folder box still shows its folder.
// A name made here is never over a file that is there already.
TOutputChoice ChooseOutputFile(const TOutputRequest& request, const std::vector<std::string>& inputs);

// All a Start takes from the window.
struct TJoinRequest {
  std::vector<std::string> Rows;
  TJoinSettings Settings;
  TOutputRequest Output;
};

struct TPreparedJoin {
  std::string Failure;     // empty: the task is ready to start
  TLogLines Log;
  std::string OutputFile;  // the file the output was set to, once chosen
  std::string OutputBase;  // the name made from the rows, when one was
};

// Builds the join's task from the rows and sets its output with the option
// string of the settings and what the user agreed to.
TPreparedJoin PrepareJoinTask(TJoinEngine& engine, const TJoinRequest& request, const TReadingNotice& reading);
