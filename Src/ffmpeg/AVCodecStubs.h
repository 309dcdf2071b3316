// Entry points of libavcodec, bound by name in this order; all mandatory.
#pragma once

#include "ffmpeg/EntryPoints.h"
#include "ffmpeg/FFmpegApi.h"

// Adding a name here declares, defines, binds and clears its pointer in one place, so the name
// must exist in the installed header for decltype(&::name) to compile. Binding walks the list top
// to bottom and stops at the first export the library lacks, leaving earlier pointers set and
// later ones null.
#define AVCODEC_ENTRY_POINTS(X) \
  X(avcodec_find_decoder) \
  X(avcodec_find_decoder_by_name) \
  X(avcodec_find_encoder) \
  X(avcodec_find_encoder_by_name) \
  X(av_codec_iterate) \
  X(av_codec_is_encoder) \
  X(av_codec_is_decoder) \
  X(avcodec_alloc_context3) \
  X(avcodec_free_context) \
  X(avcodec_open2) \
  X(avcodec_close) \
  X(avcodec_get_class) \
  X(avcodec_parameters_alloc) \
  X(avcodec_parameters_free) \
  X(avcodec_parameters_copy) \
  X(avcodec_parameters_from_context) \
  X(avcodec_parameters_to_context) \
  X(avcodec_send_packet) \
  X(avcodec_receive_frame) \
  X(avcodec_send_frame) \
  X(avcodec_receive_packet) \
  X(avcodec_flush_buffers) \
  X(avcodec_decode_subtitle2) \
  X(avcodec_encode_subtitle) \
  X(avsubtitle_free) \
  X(avcodec_string) \
  X(avcodec_get_name) \
  X(avcodec_descriptor_get) \
  X(avcodec_descriptor_get_by_name) \
  X(avcodec_get_type) \
  X(avcodec_profile_name) \
  X(av_get_profile_name) \
  X(avcodec_align_dimensions2) \
  X(avcodec_get_hw_config) \
  X(av_get_bits_per_sample) \
  X(av_get_exact_bits_per_sample) \
  X(av_get_audio_frame_duration2) \
  X(av_packet_alloc) \
  X(av_packet_free) \
  X(av_packet_ref) \
  X(av_packet_unref) \
  X(av_packet_move_ref) \
  X(av_packet_clone) \
  X(av_packet_copy_props) \
  X(av_packet_rescale_ts) \
  X(av_packet_make_refcounted) \
  X(av_packet_make_writable) \
  X(av_new_packet) \
  X(av_grow_packet) \
  X(av_shrink_packet) \
  X(av_packet_get_side_data) \
  X(av_packet_new_side_data) \
  X(av_bsf_get_by_name) \
  X(av_bsf_iterate) \
  X(av_bsf_alloc) \
  X(av_bsf_init) \
  X(av_bsf_send_packet) \
  X(av_bsf_receive_packet) \
  X(av_bsf_flush) \
  X(av_bsf_free) \
  X(av_bsf_get_class) \
  X(av_bsf_list_parse_str) \
  X(av_bsf_get_null_filter) \
  X(av_parser_init) \
  X(av_parser_parse2) \
  X(av_parser_close) \
  X(av_bsf_list_alloc) \
  X(av_bsf_list_free) \
  X(av_bsf_list_append2) \
  X(av_bsf_list_finalize)

namespace av {
// Each pointer takes its global prototype's name, so inside namespace av an unqualified call
// resolves to the pointer, and outside it the call must be written av::name.
AVCODEC_ENTRY_POINTS(FF_DECLARE_ENTRY)
}

// libName is used only in the EMissingEntryPoint message. A missing export throws out partway
// through, so callers should expect a partly bound table.
void AVCodecFixup(const std::string& libName, platform::LibHandle handle);
// Sets every pointer back to nullptr, so any call made afterwards goes through a null pointer.
void AVCodecUnfix();
