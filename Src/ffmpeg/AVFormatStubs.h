// Entry points of libavformat, bound by name in this order; all mandatory.
#pragma once

#include "ffmpeg/EntryPoints.h"
#include "ffmpeg/FFmpegApi.h"

// Binding follows this order. The first export the library lacks throws, so avformat_network_init
// is never called and the names after it stay null. Each name must have a prototype in the
// installed libavformat headers for its pointer to be typed.
#define AVFORMAT_ENTRY_POINTS(X) \
  X(avformat_alloc_context) \
  X(avformat_free_context) \
  X(avformat_open_input) \
  X(avformat_close_input) \
  X(avformat_find_stream_info) \
  X(av_find_input_format) \
  X(av_probe_input_format) \
  X(av_guess_format) \
  X(av_guess_codec) \
  X(av_guess_frame_rate) \
  X(av_guess_sample_aspect_ratio) \
  X(av_find_best_stream) \
  X(av_find_program_from_stream) \
  X(av_new_program) \
  X(av_read_frame) \
  X(av_read_pause) \
  X(av_read_play) \
  X(av_seek_frame) \
  X(avformat_seek_file) \
  X(avformat_index_get_entries_count) \
  X(avformat_flush) \
  X(avformat_new_stream) \
  X(avformat_alloc_output_context2) \
  X(avformat_init_output) \
  X(avformat_write_header) \
  X(av_write_trailer) \
  X(av_interleaved_write_frame) \
  X(av_write_frame) \
  X(av_dump_format) \
  X(av_filename_number_test) \
  X(av_get_frame_filename) \
  X(av_get_frame_filename2) \
  X(av_codec_get_id) \
  X(av_codec_get_tag) \
  X(av_codec_get_tag2) \
  X(avformat_query_codec) \
  X(av_demuxer_iterate) \
  X(av_muxer_iterate) \
  X(avformat_get_class) \
  X(avformat_network_init) \
  X(avformat_network_deinit) \
  X(av_sdp_create) \
  X(av_pkt_dump_log2) \
  X(av_url_split) \
  X(av_disposition_to_string) \
  X(avformat_match_stream_specifier) \
  X(av_stream_get_side_data) \
  X(av_stream_new_side_data) \
  X(avio_alloc_context) \
  X(avio_context_free) \
  X(avio_open) \
  X(avio_open2) \
  X(avio_close) \
  X(avio_closep) \
  X(avio_read) \
  X(avio_write) \
  X(avio_seek) \
  X(avio_skip) \
  X(avio_size) \
  X(avio_flush) \
  X(avio_feof) \
  X(avio_check) \
  X(avio_find_protocol_name) \
  X(av_program_add_stream_index)

namespace av {
// Declares one extern pointer per export; inside namespace av, av::avio_seek and the others are
// these pointers, not the library functions.
AVFORMAT_ENTRY_POINTS(FF_DECLARE_ENTRY)
}

// Binds the whole list, then calls av::avformat_network_init. That call only happens when every
// export was found.
void AVFormatFixup(const std::string& libName, platform::LibHandle handle);
// Calls network deinit when that pointer is bound, then nulls every pointer.
void AVFormatUnfix();

namespace av {
// avio_tell is a header inline over avio_seek: ours goes through the table.
inline int64_t avio_tell(AVIOContext* s)
{
  // A zero offset from SEEK_CUR leaves the position unchanged and returns it, or returns
  // avio_seek's negative error code.
  return av::avio_seek(s, 0, SEEK_CUR);
}
}  // namespace av
