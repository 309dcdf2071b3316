/*
 * Tests the global library loader: loading the FFmpeg libraries from the system, from a folder or
 * from a per-library name override, how failures are reported and undone, post-bind hooks, holds
 * that block unloading, and header helpers that call through the bound tables. Every test shares
 * the one GlobalLoader. TearDown therefore unloads everything and clears each name override and
 * the library path, so each test starts from the same state whatever ran before it.
 */
#include <gtest/gtest.h>

#include "binding/Base.h"
#include "binding/FFLoader.h"
#include "ffmpeg/AVCodecStubs.h"
#include "ffmpeg/AVFilterStubs.h"
#include "ffmpeg/AVUtilStubs.h"
#include "ffmpeg/MyUtilStubs.h"
#include "ffmpeg/SwScaleStubs.h"
#include "platform/Platform.h"
#include "support/TestSupport.h"

using namespace testing_support;

namespace {

class LoaderTest : public ::testing::Test {
 protected:
  void TearDown() override
  {
    TFFLoader& loader = GlobalLoader();
    loader.Unload(AllLibraries);
    // An empty name drops any override; the names test expects the rule-based names, such as
    // libavcodec.so.59, when none is set.
    for (int i = 0; i < LibraryCount; ++i)
      loader.SetLibraryNames(TLibrary(i), "");
    loader.SetLibraryPath("");
  }
};

// Loads every library with no path or override, then calls through the tables. mpeg4 must be found
// and libfaac must not. snprintf, bound from the myUtil library (libc.so.6 below), returns 4 for
// "42-x": the characters written, without the terminator.
TEST_F(LoaderTest, LoadsEverythingFromTheSystemAndCallsThroughTheTables)
{
  TFFLoader& loader = GlobalLoader();
  ASSERT_TRUE(loader.Load(AllLibraries)) << loader.LastErrMsg();
  EXPECT_TRUE(loader.Loaded(AllLibraries));
  EXPECT_NO_THROW(loader.CheckLibAV(AllLibraries));
  EXPECT_NE(av::avcodec_find_encoder_by_name("mpeg4"), nullptr);
  EXPECT_EQ(av::avcodec_find_encoder_by_name("libfaac"), nullptr);
  char buffer[16];
  EXPECT_EQ(crt::snprintf(buffer, sizeof buffer, "%d-%s", 42, "x"), 4);
  EXPECT_STREQ(buffer, "42-x");
}

TEST_F(LoaderTest, LibraryNamesFollowTheRuleOrTheOverride)
{
  TFFLoader& loader = GlobalLoader();
  // Without an override each name comes from the rule. An override set with SetLibraryNames is
  // returned exactly as given, full path included.
  EXPECT_EQ(loader.LibraryNames(avCodec), "libavcodec.so.59");
  EXPECT_EQ(loader.LibraryNames(avFilter), "libavfilter.so.8");
  EXPECT_EQ(loader.LibraryNames(swResample), "libswresample.so.4");
  EXPECT_EQ(loader.LibraryNames(myUtil), "libc.so.6");
  loader.SetLibraryNames(avUtil, "/opt/libs/libavutil.so.57");
  EXPECT_EQ(loader.LibraryNames(avUtil), "/opt/libs/libavutil.so.57");
}

TEST_F(LoaderTest, FolderWithoutTheFilesFallsBackToTheSystem)
{
  TempDir empty;
  TFFLoader& loader = GlobalLoader();
  // A folder that holds none of the files does not fail the load; the libraries are then found on
  // the system.
  loader.SetLibraryPath(empty.Path());
  EXPECT_TRUE(loader.Load(AllLibraries)) << loader.LastErrMsg();
}

TEST_F(LoaderTest, MissingOverrideFailsWithTheLibraryText)
{
  TFFLoader& loader = GlobalLoader();
  loader.SetLibraryNames(avFormat, "/nonexistent/libnothere.so.59");
  // avCodec loads first and avFormat then fails on its override. The message starts with the
  // override path, and the whole set is undone, so avCodec's entries such as avcodec_open2 are
  // null again.
  EXPECT_FALSE(loader.Load(TLibraries{avCodec, avFormat}));
  EXPECT_EQ(loader.LastErrMsg().rfind("Load library /nonexistent/libnothere.so.59 error: ", 0), 0u)
      << loader.LastErrMsg();
  // The whole set is unloaded, also what loaded before the failure.
  EXPECT_FALSE(loader.Loaded(avCodec));
  EXPECT_EQ(av::avcodec_open2, nullptr);
}

TEST_F(LoaderTest, StubLibraryReportsTheFirstMissingEntryAndLeavesNothingBound)
{
  TFFLoader& loader = GlobalLoader();
  loader.SetLibraryPath(std::string(TEST_MODULE_DIR) + "/stubfolder");
  // The stub folder's libswscale lacks sws_getContext, so the message names that function with its
  // library. No library of the set stays loaded, avUtil included.
  EXPECT_FALSE(loader.Load(AllLibraries));
  EXPECT_EQ(loader.LastErrMsg().rfind("Load function sws_getContext@libswscale.so.6 error: ", 0), 0u)
      << loader.LastErrMsg();
  EXPECT_FALSE(loader.Loaded(swScale));
  EXPECT_FALSE(loader.Loaded(avUtil));
  EXPECT_EQ(av::sws_alloc_context, nullptr);
  EXPECT_THROW(loader.CheckLibAV(AllLibraries), Exception);

  // Unload, then load again from the system.
  loader.SetLibraryPath("");
  // With the path cleared, the same set loads from the system. Unloading and loading again also
  // works, so the failed load leaves nothing that blocks a later one.
  EXPECT_TRUE(loader.Load(AllLibraries)) << loader.LastErrMsg();
  EXPECT_NE(av::sws_getContext, nullptr);
  loader.Unload(AllLibraries);
  EXPECT_TRUE(loader.Load(AllLibraries)) << loader.LastErrMsg();
}

TEST_F(LoaderTest, CheckLibAVNamesTheFirstMissingLibrary)
{
  TFFLoader& loader = GlobalLoader();
  ASSERT_TRUE(loader.Load(TLibraries{avCodec, avFormat}));
  try {
    // CheckLibAV checks the set in order and throws for the first library not loaded. Only avCodec
    // and avFormat are loaded, so the message names avutil and not swscale.
    loader.CheckLibAV(TLibraries{avCodec, avFormat, avUtil, swScale});
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Library avutil not loaded.");
  }
}

TEST_F(LoaderTest, EmptySetIsAProgrammingError)
{
  // An empty set is treated as a programming error: Load and Loaded both throw instead of
  // returning a result.
  EXPECT_THROW(GlobalLoader().Load(TLibraries{}), EAssertionFailed);
  EXPECT_THROW(GlobalLoader().Loaded(TLibraries{}), EAssertionFailed);
}

TEST_F(LoaderTest, PostBindHooksRunOnEveryLoadAndUnbindOnUnload)
{
  // Static, so the captureless hook lambdas can reach them.
  static int bound = 0, unbound = 0;
  AddPostBindHook(avFilter, [] { ++bound; }, [] { ++unbound; });
  TFFLoader& loader = GlobalLoader();
  ASSERT_TRUE(loader.Load(avFilter));
  ASSERT_TRUE(loader.Load(avFilter));
  // The bind hook runs on every Load, even when avFilter is already loaded, so two loads count 2;
  // the single Unload runs the unbind hook once.
  EXPECT_EQ(bound, 2);
  loader.Unload(avFilter);
  EXPECT_EQ(unbound, 1);
}

// While a run holds the libraries nothing bound is unloaded, by no call; a
// library that is not bound is let go of as before.
TEST_F(LoaderTest, NothingBoundIsUnloadedWhileARunHoldsTheLibraries)
{
  TFFLoader& loader = GlobalLoader();
  ASSERT_TRUE(loader.Load(TLibraries{avUtil, avCodec}));
  {
    // The hold marks the loader in use until the end of the block. While it lives, Unload and
    // SetLibraryNames return false and change nothing, but avDevice, which is not loaded here,
    // still unloads with true.
    const TLibraryHold run([] {}, platform::CurrentThreadId());
    EXPECT_TRUE(loader.InUse());
    EXPECT_FALSE(loader.Unload(AllLibraries));
    EXPECT_FALSE(loader.Unload(avCodec));
    EXPECT_FALSE(loader.SetLibraryNames(avCodec, "/opt/libs/libavcodec.so.59"));
    EXPECT_EQ(loader.LibraryNames(avCodec), "libavcodec.so.59");
    EXPECT_TRUE(loader.Loaded(TLibraries{avUtil, avCodec}));
    EXPECT_NE(av::avcodec_find_encoder_by_name, nullptr);
    EXPECT_TRUE(loader.Unload(avDevice));
  }
  // Once the hold is destroyed the loader is free again and the full unload succeeds.
  EXPECT_FALSE(loader.InUse());
  EXPECT_TRUE(loader.Unload(AllLibraries));
  EXPECT_FALSE(loader.Loaded(avCodec));
}

}  // namespace

namespace {

TEST_F(LoaderTest, HeaderInlinesGoThroughTheTables)
{
  ASSERT_TRUE(GlobalLoader().Load(AllLibraries));
  // err2str and fourcc2str are header helpers that work through the loaded tables, giving ENOENT's
  // text and the tag "mp4v" back as strings.
  EXPECT_EQ(av::err2str(AVERROR(ENOENT)), "No such file or directory");
  EXPECT_EQ(av::fourcc2str(MKTAG('m', 'p', '4', 'v')), "mp4v");
  AVFilterGraph* graph = av::avfilter_graph_alloc();
  AVFilterContext* sink = nullptr;
  ASSERT_GE(av::avfilter_graph_create_filter(&sink, av::avfilter_get_by_name("buffersink"), "out",
                                             nullptr, nullptr, graph),
            0);
  const AVPixelFormat formats[] = {AV_PIX_FMT_YUV420P, AV_PIX_FMT_GRAY8, AV_PIX_FMT_NONE};
  // The format list ends with AV_PIX_FMT_NONE, and the same value is passed as the terminator
  // argument.
  EXPECT_GE(av::opt_set_int_list(sink, "pix_fmts", formats, AV_PIX_FMT_NONE, AV_OPT_SEARCH_CHILDREN), 0);
  av::avfilter_graph_free(&graph);
}

}  // namespace
