// The one place where the window calls the encoder component.
#include "JoinerEngine.h"

#include "binding/Base.h"
#include "binding/FFLoader.h"
#include "ffmpeg/AVCodecStubs.h"

#include "encoder/Encoder.h"

namespace {

// HasEncoder's test. The window asks it for names such as "libfaac" when it picks the join's audio
// codec.
bool FindEncoder(const std::string& name)
{
  // Not loaded: no table to ask, so no such encoder.
  if (!GlobalLoader().Loaded(avCodec))
    return false;
  return av::avcodec_find_encoder_by_name(name.c_str()) != nullptr;
}

// Forwards each TJoinEngine call to one TFFEncoder. It fills the encoder's option records and
// copies the encoder's progress and end records into the engine's own structs, so the window never
// sees encoder types.
class TEncoderEngine final : public TJoinEngine {
 public:
  // The handlers are cleared before the waiting stop, so nothing the stop reports reaches them.
  ~TEncoderEngine() override
  {
    encoder_.SetOnProgress(nullptr);
    encoder_.SetOnTerminate(nullptr);
    encoder_.Stop(true);
  }

  bool LibLoaded() override { return encoder_.AVLibLoaded(); }
  bool LoadLib(const std::string& folder) override { return encoder_.LoadAVLib(folder); }
  std::string LastErrMsg() override { return encoder_.LastErrMsg(); }
  bool HasEncoder(const std::string& name) override { return FindEncoder(name); }

  int TasksCount() override { return encoder_.TasksCount(); }
  int AddTask(const std::string& file) override
  {
    TInputOptions options;  // reset: the file opens as the encoder's defaults open it
    return encoder_.AddTask(file, &options);
  }
  int AddInput(int task, const std::string& file) override
  {
    // A new record for each input, as in AddTask, so no option of an earlier file carries over.
    TInputOptions options;
    return encoder_.AddInput(task, file, &options);
  }
  std::string FileInfoText(int task, int input) override
  {
    // When Decoders gives no decoder, the text is empty.
    TFFDecoder* decoder = encoder_.Decoders(task, input);
    return decoder ? decoder->FileInfoText() : std::string();
  }
  int SetOutput(int task, const std::string& file, const std::string& options, bool join,
                const platform::TConsent& consent) override
  {
    // The option string, the join flag and the consent reach the encoder in one TOutputOptions.
    // Its result, negative on failure, is returned unchanged.
    TOutputOptions output;
    output.Options = options;
    output.Join = join;
    output.Consent = consent;
    return encoder_.SetOutput(task, file, &output);
  }
  void ClearTasks() override { encoder_.ClearTasks(); }

  void Start(int threadCount) override { encoder_.Start(threadCount); }
  void Pause() override { encoder_.Pause(); }
  void Resume() override { encoder_.Resume(); }
  void Stop(bool wait) override { encoder_.Stop(wait); }
  bool Working() override { return encoder_.Working(); }
  std::string SavedFileName(int task) override
  {
    const TFFmpeg* t = encoder_.FFmpegs(task);
    return t ? t->SavedFileName() : std::string();
  }
  void SetPreview(bool preview) override { encoder_.SetPreview(preview); }

  void SetOnProgress(TJoinProgressHandler handler) override
  {
    // An empty handler clears the encoder's handler instead of wrapping a function that could not
    // be called.
    if (!handler) {
      encoder_.SetOnProgress(nullptr);
      return;
    }
    // The handler is captured by value, so it lives as long as the encoder keeps this wrapper. The
    // encoder's first argument is ignored, and each progress field is copied by name.
    encoder_.SetOnProgress([handler](void*, TProgressInfo* info) {
      TJoinProgress p;
      p.TaskIndex = info->TaskIndex;
      p.FileIndex = info->FileIndex;
      p.FrameNumber = info->FrameNumber;
      p.FPS = info->FPS;
      p.Quality = info->Quality;
      p.BitRate = info->BitRate;
      p.CurrentSize = info->CurrentSize;
      p.CurrentDuration = info->CurrentDuration;
      p.TotalDuration = info->TotalDuration;
      handler(p);
    });
  }
  void SetOnTerminate(TJoinTerminateHandler handler) override
  {
    if (!handler) {
      encoder_.SetOnTerminate(nullptr);
      return;
    }
    // Built like the progress wrapper. A TaskIndex of -1 in the copied record marks the end of all
    // tasks.
    encoder_.SetOnTerminate([handler](void*, const TTerminateInfo& info) {
      TJoinTerminate t;
      t.TaskIndex = info.TaskIndex;
      t.Finished = info.Finished;
      t.Exception = info.Exception;
      t.ExceptionMsg = info.ExceptionMsg;
      t.SavedFileName = info.SavedFileName;
      handler(t);
    });
  }

 private:
  TFFEncoder encoder_;
};


}  // namespace

// Each call builds an engine with a TFFEncoder of its own.
std::unique_ptr<TJoinEngine> CreateEncoderEngine()
{
  return std::make_unique<TEncoderEngine>();
}
