// Entry points of libavfilter, bound by name in this order; all mandatory.
#pragma once

#include "ffmpeg/EntryPoints.h"
#include "ffmpeg/FFmpegApi.h"

// List order is binding order: the first export missing from the loaded library throws, and every
// name after it stays null. Every name needs a prototype in the installed libavfilter headers,
// because its pointer type comes from decltype.
#define AVFILTER_ENTRY_POINTS(X) \
  X(avfilter_get_by_name) \
  X(av_filter_iterate) \
  X(avfilter_get_class) \
  X(avfilter_graph_alloc) \
  X(avfilter_graph_free) \
  X(avfilter_graph_create_filter) \
  X(avfilter_graph_alloc_filter) \
  X(avfilter_init_str) \
  X(avfilter_init_dict) \
  X(avfilter_graph_parse_ptr) \
  X(avfilter_graph_parse2) \
  X(avfilter_graph_config) \
  X(avfilter_graph_dump) \
  X(avfilter_graph_send_command) \
  X(avfilter_inout_alloc) \
  X(avfilter_inout_free) \
  X(avfilter_link) \
  X(avfilter_free) \
  X(avfilter_pad_get_name) \
  X(avfilter_pad_get_type) \
  X(avfilter_filter_pad_count) \
  X(av_buffersrc_add_frame_flags) \
  X(av_buffersrc_write_frame) \
  X(av_buffersrc_parameters_alloc) \
  X(av_buffersrc_parameters_set) \
  X(av_buffersrc_close) \
  X(av_buffersrc_get_nb_failed_requests) \
  X(av_buffersink_get_frame) \
  X(av_buffersink_get_frame_flags) \
  X(av_buffersink_get_samples) \
  X(av_buffersink_set_frame_size) \
  X(av_buffersink_get_time_base) \
  X(av_buffersink_get_type) \
  X(av_buffersink_get_w) \
  X(av_buffersink_get_h) \
  X(av_buffersink_get_format) \
  X(av_buffersink_get_sample_aspect_ratio) \
  X(av_buffersink_get_frame_rate) \
  X(av_buffersink_get_sample_rate) \
  X(av_buffersink_get_ch_layout)

namespace av {
// Declares one extern pointer per export, typed from the header's own prototype; within namespace
// av these pointers hide the global functions.
AVFILTER_ENTRY_POINTS(FF_DECLARE_ENTRY)
}

// Throws EMissingEntryPoint for the first absent export, naming it together with libName.
void AVFilterFixup(const std::string& libName, platform::LibHandle handle);
// Resets every pointer in the list to nullptr.
void AVFilterUnfix();
