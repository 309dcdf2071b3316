/*
 * Tests the "unicode:" name helpers and the custom AVIO layer on real files, a FIFO, a large
 * sparse file and a full device. Name tests check UTF-8 round trips, stripping of the prefix, and
 * which local files a URL reaches through nested protocols. Media tests open a context with
 * OpenUnicodeIO and hand it to avformat through pb, so the library reads and writes only through
 * our callbacks. The format context is closed or freed first, and CloseIO then closes our context
 * and nulls the pointer. The interrupt tests share a global flag and a counter passed through the
 * callback's opaque pointer.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "binding/ProtocolNames.h"
#include "binding/UnicodeProtocol.h"
#include "ffmpeg/AVCodecStubs.h"
#include "ffmpeg/AVFormatStubs.h"
#include "ffmpeg/AVUtilStubs.h"
#include "support/TestSupport.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

using testing_support::TempDir;

// A file that cannot be opened yields an empty string. For a FIFO, the open blocks until a writer
// opens the other end, and the read ends when that writer closes.
std::string ReadFile(const std::string& name)
{
  std::ifstream in(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// UTF-8 names, empty names and a null name must come through unchanged or as empty, and a round
// trip must give back the input.
TEST(UnicodeNames, PassUTF8Through)
{
  const std::string name = "/视频/a b:1.mp4";
  EXPECT_EQ(FileNameToUTF8(name), name);
  EXPECT_EQ(FileNameToUTF8(""), "");
  // The hex-escaped bytes must equal the literal, which holds only when the source is compiled
  // with a UTF-8 execution character set.
  EXPECT_EQ(UTF8ToFileName("\xE8\xA7\x86\xE9\xA2\x91.mp4"), "视频.mp4");
  EXPECT_EQ(UTF8ToFileName(static_cast<const char*>(nullptr)), "");
  EXPECT_EQ(UTF8ToFileName(FileNameToUTF8(name)), name);
  // Two results are two strings: the first keeps its name.
  const std::string first = FileNameToUTF8("/a.mp4");
  const std::string second = FileNameToUTF8("/b.mp4");
  // Checking the first result after computing the second shows that the two results share no
  // storage.
  EXPECT_EQ(first, "/a.mp4");
}

TEST(UnicodeNames, OnlyThePrefixIsStripped)
{
  // The prefix is matched case-sensitively and only with its colon, and it is stripped once.
  // Colons later in the name, as in "12:30", stay part of the file name.
  const struct {
    const char* url;
    bool unicode;
    const char* name;
  } cases[] = {
      {"unicode:/v/12:30.mp4", true, "/v/12:30.mp4"},
      {"unicode:/v/a.mp4", true, "/v/a.mp4"},
      {"unicode:unicode:x", true, "unicode:x"},
      {"unicode:", true, ""},
      {"/v/12:30.mp4", false, "/v/12:30.mp4"},
      {"Unicode:/v/a.mp4", false, "Unicode:/v/a.mp4"},
      {"unicode/v", false, "unicode/v"},
      {"file:/v/a.mp4", false, "file:/v/a.mp4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsUnicodeURL(c.url), c.unicode) << c.url;
    EXPECT_EQ(StripUnicodePrefix(c.url), c.name) << c.url;
  }
}

// The files a name reaches through the protocols that open other names, as
// the libraries read those names.
TEST(UnicodeNames, TheFilesANameReaches)
{
  // LocalFilesOf parses names as the loaded libraries do, so it needs them loaded first.
  ASSERT_TRUE(testing_support::LoadMediaLibraries());
  TempDir dir;
  const std::string list = dir.File("list.txt");
  // The list holds a plain line, a quoted name with blanks around it and a CRLF ending, an empty
  // line, a backslash-escaped blank, and a concatf line that points back at the list itself.
  std::ofstream(list) << "/v/a.mp4\n  '/v/b c.mp4'  \r\n\n/v/d\\ e.mp4\nconcatf:" << list << "\n";
  using Files = std::vector<std::string>;
  // Each case gives the local files in the order they are reached. In the concatf case, the list
  // is reported again where it names itself but is not expanded a second time, so the walk ends.
  // Network and pipe names reach no file.
  const struct {
    std::string url;
    Files files;
  } cases[] = {
      {"/v/a.mp4", {"/v/a.mp4"}},
      {"file:/v/a.mp4", {"/v/a.mp4"}},
      {"unicode:/v/12:30.mp4", {"/v/12:30.mp4"}},
      {"async:cache:file:/v/a.mp4", {"/v/a.mp4"}},
      {"crypto:/v/a.mp4", {"/v/a.mp4"}},
      {"crypto+file:/v/a.mp4", {"/v/a.mp4"}},
      {"hls+file:/v/a.m3u8", {"/v/a.m3u8"}},
      {"subfile:/v/a.mp4", {"/v/a.mp4"}},
      {"subfile,,start,10,end,20,,:/v/a.mp4", {"/v/a.mp4"}},
      {"subfile,:start:10:end:20:::/v/a.mp4", {"/v/a.mp4"}},
      {"subfile,:start:10:end:20::/v/a.mp4", {"subfile/v/a.mp4"}},  // no ":" left after the options
      {"subfile,,start,10,:/v/a.mp4", {}},  // refused by the libraries
      {"concat:/v/a.mp4||cache:/v/b.mp4|", {"/v/a.mp4", "/v/b.mp4"}},
      {"concatf:" + list, {list, "/v/a.mp4", "/v/b c.mp4", "/v/d e.mp4", list}},
      {"concatf:" + dir.File("missing.txt"), {dir.File("missing.txt")}},
      {"tee:/v/a.mp4|[f=mp4:onfail=ignore]file:/v/b.mp4", {"/v/a.mp4", "/v/b.mp4"}},
      {"md5:/v/a.mp4", {"/v/a.mp4"}},
      {"md5:", {}},
      {"http://example.com/a.mp4", {}},
      {"pipe:0", {}},
      {"async:http://example.com/a.mp4", {}},
  };
  // The URL is streamed into each failure message so the failing case can be identified.
  for (const auto& c : cases)
    EXPECT_EQ(LocalFilesOf(c.url), c.files) << c.url;
}

class UnicodeIOTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(testing_support::LoadMediaLibraries()); }

  // Opens a media file through our I/O, as the engine's input opening does.
  AVFormatContext* OpenInput(const std::string& url, AVIOContext*& pb)
  {
    // EXPECT rather than ASSERT, because gtest's ASSERT macros need a void function, and this
    // helper returns a pointer.
    EXPECT_EQ(OpenUnicodeIO(url, AVIO_FLAG_READ, nullptr, &pb), 0);
    if (!pb)
      return nullptr;
    AVFormatContext* ic = av::avformat_alloc_context();
    // With pb set before opening, avformat uses our context, marks the input AVFMT_FLAG_CUSTOM_IO,
    // and leaves pb open when the input is closed.
    ic->pb = pb;
    // The stripped name serves avformat only as the input's name; the bytes come through pb. On
    // failure, avformat frees ic and sets it to null, so null is returned and pb stays with the
    // caller.
    const int r = av::avformat_open_input(&ic, StripUnicodePrefix(url).c_str(), nullptr, nullptr);
    EXPECT_GE(r, 0) << av::err2str(r);
    return ic;
  }

  TempDir dir;
};

TEST_F(UnicodeIOTest, MediaFileWithChineseBlankAndColonIsOpened)
{
  // A space and a colon in the name; the colon would make a plain name look like a protocol, which
  // the "unicode:" prefix avoids.
  const std::string path = dir.File("视频 12:30.mp4");
  ASSERT_TRUE(testing_support::MakeMedia("-f lavfi -i testsrc=size=160x120:rate=10:duration=1 "
                                         "-f lavfi -i sine=duration=1 -c:v mpeg4 -c:a aac",
                                         path));
  AVIOContext* pb = nullptr;
  AVFormatContext* ic = OpenInput("unicode:" + path, pb);
  ASSERT_NE(ic, nullptr);
  EXPECT_TRUE(IsUnicodeIO(pb));
  EXPECT_TRUE(ic->flags & AVFMT_FLAG_CUSTOM_IO);
  ASSERT_GE(av::avformat_find_stream_info(ic, nullptr), 0);
  ASSERT_EQ(ic->nb_streams, 2u);
  EXPECT_EQ(ic->streams[0]->codecpar->codec_type, AVMEDIA_TYPE_VIDEO);
  EXPECT_EQ(ic->streams[0]->codecpar->width, 160);
  EXPECT_EQ(ic->streams[1]->codecpar->codec_type, AVMEDIA_TYPE_AUDIO);
  // The duration is in AV_TIME_BASE units (microseconds), so dividing by 1e6 gives seconds.
  EXPECT_NEAR(ic->duration / 1e6, 1.0, 0.1);
  // The input is closed first; our context is then closed by us.
  av::avformat_close_input(&ic);
  EXPECT_EQ(CloseIO(&pb), 0);
  EXPECT_EQ(pb, nullptr);
}

TEST_F(UnicodeIOTest, CopyMuxedToAUnicodeOutputPassesFFprobe)
{
  const std::string source = dir.File("源 1:2.mp4");
  const std::string target = dir.File("副本 12:30.mp4");
  ASSERT_TRUE(testing_support::MakeMedia("-f lavfi -i testsrc=size=160x120:rate=10:duration=1 "
                                         "-f lavfi -i sine=duration=1 -c:v mpeg4 -c:a aac",
                                         source));
  AVIOContext* inputIO = nullptr;
  AVFormatContext* ic = OpenInput("unicode:" + source, inputIO);
  ASSERT_NE(ic, nullptr);
  ASSERT_GE(av::avformat_find_stream_info(ic, nullptr), 0);

  AVFormatContext* oc = nullptr;
  // The output format is chosen from the target's .mp4 extension; nothing is opened yet.
  ASSERT_GE(av::avformat_alloc_output_context2(&oc, nullptr, nullptr, target.c_str()), 0);
  for (unsigned i = 0; i < ic->nb_streams; ++i) {
    AVStream* st = av::avformat_new_stream(oc, nullptr);
    ASSERT_GE(av::avcodec_parameters_copy(st->codecpar, ic->streams[i]->codecpar), 0);
    // Clearing the tag lets the mp4 muxer choose its own tag for each copied codec.
    st->codecpar->codec_tag = 0;
    st->time_base = ic->streams[i]->time_base;
  }
  // Our write context replaces the usual avio_open, and it must be in place before the header is
  // written.
  ASSERT_EQ(OpenUnicodeIO("unicode:" + target, AVIO_FLAG_WRITE, nullptr, &oc->pb), 0);
  ASSERT_GE(av::avformat_write_header(oc, nullptr), 0);
  AVPacket* pkt = av::av_packet_alloc();
  int packets = 0;
  while (av::av_read_frame(ic, pkt) >= 0) {
    av::av_packet_rescale_ts(pkt, ic->streams[pkt->stream_index]->time_base,
                             oc->streams[pkt->stream_index]->time_base);
    // Byte positions from the input mean nothing in the output, so the muxer is left to choose
    // them.
    pkt->pos = -1;
    ASSERT_GE(av::av_interleaved_write_frame(oc, pkt), 0);
    ++packets;
  }
  av::av_packet_free(&pkt);
  EXPECT_GE(av::av_write_trailer(oc), 0);
  // The trailer is written before our context is closed, and the context is closed before the
  // format context is freed, since freeing it does not close pb.
  EXPECT_EQ(CloseIO(&oc->pb), 0);
  av::avformat_free_context(oc);
  av::avformat_close_input(&ic);
  EXPECT_EQ(CloseIO(&inputIO), 0);

  // One second at 10 frames per second gives 10 video packets; audio packets push the total past
  // 10.
  EXPECT_GT(packets, 10);
  EXPECT_EQ(testing_support::ProbeStream(target, "v:0", "codec_name"), "mpeg4");
  EXPECT_EQ(testing_support::ProbeStream(target, "v:0", "width"), "160");
  EXPECT_EQ(testing_support::ProbeStream(target, "a:0", "codec_name"), "aac");
  EXPECT_NEAR(testing_support::ProbeDuration(target), 1.0, 0.1);
  // Ten video packet times are expected: rate 10 over one second.
  EXPECT_EQ(testing_support::PacketTimes(target, "v:0").size(), 10u);
}

TEST_F(UnicodeIOTest, AFailedOpenInputLeavesOurContextToUs)
{
  const std::string path = dir.File("not media.bin");
  std::ofstream(path) << "this is not a media file at all\n";
  AVIOContext* pb = nullptr;
  ASSERT_EQ(OpenUnicodeIO("unicode:" + path, AVIO_FLAG_READ, nullptr, &pb), 0);
  AVFormatContext* ic = av::avformat_alloc_context();
  ic->pb = pb;
  // On a probe failure, avformat frees the context and nulls ic, but it leaves our pb open, so the
  // caller must still call CloseIO.
  EXPECT_LT(av::avformat_open_input(&ic, path.c_str(), nullptr, nullptr), 0);
  EXPECT_EQ(ic, nullptr);
  EXPECT_EQ(CloseIO(&pb), 0);
}

TEST_F(UnicodeIOTest, OpenFailuresCreateNothing)
{
  const std::string missing = dir.File("缺少 1:2.mp4");
  // A non-null dummy value shows that a failed open writes nullptr back.
  AVIOContext* pb = reinterpret_cast<AVIOContext*>(1);
  EXPECT_EQ(OpenUnicodeIO("unicode:" + missing, AVIO_FLAG_READ, nullptr, &pb), AVERROR(ENOENT));
  EXPECT_EQ(pb, nullptr);
  // A failed read open must not create the file.
  EXPECT_FALSE(std::filesystem::exists(missing));

  // A directory is refused with EISDIR, and writing into a missing folder gives ENOENT without
  // creating the folders.
  EXPECT_EQ(OpenUnicodeIO("unicode:" + dir.Path(), AVIO_FLAG_READ, nullptr, &pb), AVERROR(EISDIR));
  EXPECT_EQ(OpenUnicodeIO("unicode:" + dir.File("no/such/folder.mp4"), AVIO_FLAG_WRITE, nullptr, &pb),
            AVERROR(ENOENT));
  EXPECT_EQ(pb, nullptr);
}

TEST_F(UnicodeIOTest, WritingCreatesOrEmptiesAndReadWriteReadsBack)
{
  const std::string path = dir.File("日志 1:2.txt");
  std::ofstream(path) << "old contents";
  AVIOContext* pb = nullptr;
  ASSERT_EQ(OpenUnicodeIO("unicode:" + path, AVIO_FLAG_WRITE, nullptr, &pb), 0);
  // Opening for writing truncates the old contents at open, before any write.
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
  av::avio_write(pb, reinterpret_cast<const unsigned char*>("new"), 3);
  EXPECT_EQ(CloseIO(&pb), 0);
  EXPECT_EQ(ReadFile(path), "new");

  // A plain path without the prefix is accepted, and read-write also truncates.
  ASSERT_EQ(OpenUnicodeIO(path, AVIO_FLAG_READ_WRITE, nullptr, &pb), 0);
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
  av::avio_write(pb, reinterpret_cast<const unsigned char*>("hello"), 5);
  av::avio_flush(pb);
  // After the flush puts "hello" in the file, seeking to 1 leaves four bytes to read.
  EXPECT_EQ(av::avio_seek(pb, 1, SEEK_SET), 1);
  unsigned char back[8] = {};
  // Calling read_packet directly bypasses the avio buffer. It returns the four bytes that remain,
  // then AVERROR_EOF rather than 0 at the end.
  EXPECT_EQ(pb->read_packet(pb->opaque, back, sizeof back), 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(back), 4), "ello");
  EXPECT_EQ(pb->read_packet(pb->opaque, back, sizeof back), AVERROR_EOF);
  EXPECT_EQ(CloseIO(&pb), 0);
}

TEST_F(UnicodeIOTest, SeekAndSizeOnALargeSparseFile)
{
  const std::string path = dir.File("大 file:5g.bin");
  // 5 << 30 is 5368709120 bytes, beyond what 32-bit offsets can hold.
  const int64_t size = 5LL << 30;
  // 4 GiB + 10 = 4294967306, which puts the mark above 2^32, so a truncated offset would land near
  // the start.
  const int64_t marked = (4LL << 30) + 10;
  {
    std::ofstream out(path, std::ios::binary);
    // Seeking past the end before writing leaves a hole, so the file stays sparse on disk.
    out.seekp(marked);
    out << "MARK";
  }
  std::filesystem::resize_file(path, size);

  AVIOContext* pb = nullptr;
  ASSERT_EQ(OpenUnicodeIO("unicode:" + path, AVIO_FLAG_READ, nullptr, &pb), 0);
  EXPECT_EQ(av::avio_size(pb), size);
  EXPECT_EQ(av::avio_seek(pb, marked, SEEK_SET), marked);
  unsigned char text[4] = {};
  EXPECT_EQ(av::avio_read(pb, text, 4), 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(text), 4), "MARK");
  EXPECT_EQ(av::avio_seek(pb, 100, SEEK_SET | AVSEEK_FORCE), 100);

  // The callbacks themselves: the size query leaves the position alone;
  // AVSEEK_FORCE is no part of the whence that reaches the file.
  EXPECT_EQ(pb->seek(pb->opaque, marked, SEEK_SET | AVSEEK_FORCE), marked);
  // AVSEEK_SIZE returns the size, and the next line confirms the position is still at the mark.
  EXPECT_EQ(pb->seek(pb->opaque, -1, AVSEEK_SIZE), size);
  EXPECT_EQ(pb->seek(pb->opaque, 0, SEEK_CUR), marked);
  EXPECT_EQ(pb->seek(pb->opaque, -4, SEEK_END), size - 4);
  // A negative absolute position is refused with EINVAL.
  EXPECT_EQ(pb->seek(pb->opaque, -1, SEEK_SET), AVERROR(EINVAL));
  EXPECT_EQ(pb->seek(pb->opaque, 0, SEEK_END), size);
  // At the end of the file the callback reports AVERROR_EOF.
  EXPECT_EQ(pb->read_packet(pb->opaque, text, 4), AVERROR_EOF);
  EXPECT_EQ(CloseIO(&pb), 0);
}

// Shared by InterruptCallback; each test that sets it resets it to false at the end.
std::atomic<bool> interruptNow{false};
int InterruptCallback(void* opaque)
{
  // Counts every poll through the opaque pointer, so the test can check that the callback was
  // asked.
  ++*static_cast<int*>(opaque);
  return interruptNow ? 1 : 0;
}

TEST_F(UnicodeIOTest, TheInterruptCallbackStopsReadsAndWrites)
{
  const std::string path = dir.File("data.bin");
  std::ofstream(path) << std::string(200000, 'x');
  int asked = 0;
  const AVIOInterruptCB cb{InterruptCallback, &asked};
  interruptNow = false;

  AVIOContext* in = nullptr;
  ASSERT_EQ(OpenUnicodeIO("unicode:" + path, AVIO_FLAG_READ, &cb, &in), 0);
  unsigned char buffer[16];
  EXPECT_EQ(av::avio_read(in, buffer, sizeof buffer), 16);
  EXPECT_GT(asked, 0);
  // Far enough that avio seeks instead of reading forward.
  EXPECT_EQ(av::avio_seek(in, 150000, SEEK_SET), 150000);
  interruptNow = true;
  // Once the flag is set, the read after the seek is aborted with AVERROR_EXIT.
  EXPECT_EQ(av::avio_read(in, buffer, sizeof buffer), AVERROR_EXIT);
  EXPECT_EQ(CloseIO(&in), 0);  // a read context reports no earlier read error

  interruptNow = false;
  const std::string outPath = dir.File("out.bin");
  AVIOContext* out = nullptr;
  ASSERT_EQ(OpenUnicodeIO("unicode:" + outPath, AVIO_FLAG_WRITE, &cb, &out), 0);
  // The 16 bytes stay in the avio buffer and reach the file only at close.
  av::avio_write(out, buffer, sizeof buffer);
  interruptNow = true;
  // The flush at close is interrupted, and the error comes back from CloseIO. The context is still
  // freed, and the file, truncated at open, stays empty.
  EXPECT_EQ(CloseIO(&out), AVERROR_EXIT);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(std::filesystem::file_size(outPath), 0u);
  interruptNow = false;
}

// Fires once asked that many times.
struct AskedLimit {
  std::atomic<int> asked{0};
  int limit = 0;
  // With limit 3, the first two polls return 0 and the third returns 1.
  static int Callback(void* opaque)
  {
    auto* self = static_cast<AskedLimit*>(opaque);
    return ++self->asked >= self->limit ? 1 : 0;
  }
};

// A pipe to write to waits for its reader, and for room, only while the
// callback lets it; with a reader that reads, every byte arrives.
TEST_F(UnicodeIOTest, APipeToWriteToWaitsOnlyWhileTheCallbackLetsIt)
{
  // Fails the test after 60 seconds if a pipe open or write never returns.
  testing_support::Watchdog dog(60, "pipe writes");
  const std::string fifo = dir.File("pipe");
  ASSERT_EQ(testing_support::Run("mkfifo " + testing_support::Quote(fifo)).exitCode, 0);
  const std::string data(200000, 'x');
  AskedLimit three;
  three.limit = 3;
  const AVIOInterruptCB cb{AskedLimit::Callback, &three};
  AVIOContext* out = nullptr;
  // With no reader, opening a FIFO for writing waits and polls the callback, which fires on its
  // third ask, giving AVERROR_EXIT.
  EXPECT_EQ(OpenUnicodeIO(fifo, AVIO_FLAG_WRITE, &cb, &out), AVERROR_EXIT);  // no reader came
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(three.asked, 3);

  {
    // A reader that reads nothing: the writes wait for room until the callback fires.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    AskedLimit many;
    many.limit = 10;
    const AVIOInterruptCB waits{AskedLimit::Callback, &many};
    // A non-blocking reader is enough for the write open to succeed.
    ASSERT_EQ(OpenUnicodeIO(fifo, AVIO_FLAG_WRITE, &waits, &out), 0);
    // A pipe cannot seek, so the context reports seekable as 0.
    EXPECT_EQ(out->seekable, 0);
    // 200000 bytes are more than a pipe's buffer usually holds, so with nobody reading, the writes
    // must wait for room.
    av::avio_write(out, reinterpret_cast<const unsigned char*>(data.data()), int(data.size()));
    // The count stops at the tenth ask, the one that fires, and this count includes the polls made
    // during the open.
    EXPECT_EQ(CloseIO(&out), AVERROR_EXIT);
    EXPECT_EQ(many.asked, 10);
    ::close(reader);
  }

  std::string read;
  // The thread's open blocks until the writer below opens, and its read ends when CloseIO closes
  // the write end.
  std::thread reader([&] { read = ReadFile(fifo); });
  // With no callback, the writes wait as long as needed, so all 200000 bytes arrive.
  ASSERT_EQ(OpenUnicodeIO(fifo, AVIO_FLAG_WRITE, nullptr, &out), 0);
  av::avio_write(out, reinterpret_cast<const unsigned char*>(data.data()), int(data.size()));
  EXPECT_EQ(CloseIO(&out), 0);
  // Joined only after CloseIO; before that the reader would not see end of file.
  reader.join();
  EXPECT_EQ(read, data);
}

TEST_F(UnicodeIOTest, WriteErrorsComeBackFromCloseIO)
{
  // An empty name means no device node could be made without root, so the test is skipped.
  const std::string full = testing_support::MakeDeviceNode(dir, "full");
  if (full.empty())
    GTEST_SKIP() << "no device of our own: not root";
  AVIOContext* pb = nullptr;
  ASSERT_EQ(OpenUnicodeIO("unicode:" + full, AVIO_FLAG_WRITE, nullptr, &pb), 0);
  // The byte is only buffered; the write to the full device fails at the flush in CloseIO.
  av::avio_write(pb, reinterpret_cast<const unsigned char*>("x"), 1);
  EXPECT_EQ(CloseIO(&pb), AVERROR(ENOSPC));
  EXPECT_EQ(pb, nullptr);
}

TEST_F(UnicodeIOTest, CloseIOSendsOtherContextsToTheLibrary)
{
  // Both a null pointer-to-pointer and a null context are accepted and return 0.
  EXPECT_EQ(CloseIO(nullptr), 0);
  AVIOContext* pb = nullptr;
  EXPECT_EQ(CloseIO(&pb), 0);

  const std::string path = dir.File("plain.bin");
  // A context from avio_open2 is not ours, so CloseIO hands it to the library's close, which
  // flushes "abc" to the file.
  ASSERT_GE(av::avio_open2(&pb, path.c_str(), AVIO_FLAG_WRITE, nullptr, nullptr), 0);
  EXPECT_FALSE(IsUnicodeIO(pb));
  av::avio_write(pb, reinterpret_cast<const unsigned char*>("abc"), 3);
  EXPECT_EQ(CloseIO(&pb), 0);
  EXPECT_EQ(pb, nullptr);
  EXPECT_EQ(ReadFile(path), "abc");
}

}  // namespace
