// Entry points of libavutil, bound by name in this order; all mandatory.
#pragma once

#include "ffmpeg/EntryPoints.h"
#include "ffmpeg/FFmpegApi.h"

#include <climits>
#include <cstdint>
#include <string>

// The inline helpers below call av_strerror, av_fourcc_make_string, av_int_list_length_for_size
// and av_opt_set_bin through this table, so removing any of those names breaks them. Binding runs
// in list order and throws at the first missing export, leaving the later names null.
#define AVUTIL_ENTRY_POINTS(X) \
  X(av_log) \
  X(av_log_set_callback) \
  X(av_log_set_level) \
  X(av_log_get_level) \
  X(av_log_default_callback) \
  X(av_log_set_flags) \
  X(av_log_get_flags) \
  X(av_default_item_name) \
  X(av_strerror) \
  X(av_malloc) \
  X(av_mallocz) \
  X(av_calloc) \
  X(av_malloc_array) \
  X(av_free) \
  X(av_freep) \
  X(av_realloc) \
  X(av_realloc_f) \
  X(av_realloc_array) \
  X(av_fast_malloc) \
  X(av_fast_realloc) \
  X(av_memdup) \
  X(av_strdup) \
  X(av_strndup) \
  X(av_strlcpy) \
  X(av_strlcat) \
  X(av_strstart) \
  X(av_stristart) \
  X(av_strcasecmp) \
  X(av_strncasecmp) \
  X(av_get_token) \
  X(av_dict_get) \
  X(av_dict_set) \
  X(av_dict_set_int) \
  X(av_dict_copy) \
  X(av_dict_free) \
  X(av_dict_count) \
  X(av_dict_parse_string) \
  X(av_opt_find) \
  X(av_opt_find2) \
  X(av_opt_next) \
  X(av_opt_set) \
  X(av_opt_set_int) \
  X(av_opt_set_double) \
  X(av_opt_set_q) \
  X(av_opt_set_bin) \
  X(av_opt_set_dict) \
  X(av_opt_set_dict2) \
  X(av_opt_get) \
  X(av_opt_get_int) \
  X(av_opt_get_double) \
  X(av_opt_set_defaults) \
  X(av_opt_ptr) \
  X(av_opt_free) \
  X(av_opt_copy) \
  X(av_opt_serialize) \
  X(av_opt_child_class_iterate) \
  X(av_opt_child_next) \
  X(av_parse_time) \
  X(av_parse_video_rate) \
  X(av_parse_video_size) \
  X(av_parse_ratio) \
  X(av_parse_color) \
  X(av_reduce) \
  X(av_rescale) \
  X(av_rescale_rnd) \
  X(av_rescale_q) \
  X(av_rescale_q_rnd) \
  X(av_compare_ts) \
  X(av_gcd) \
  X(av_d2q) \
  X(av_mul_q) \
  X(av_div_q) \
  X(av_add_q) \
  X(av_sub_q) \
  X(av_find_nearest_q_idx) \
  X(av_get_time_base_q) \
  X(av_get_bytes_per_sample) \
  X(av_get_sample_fmt) \
  X(av_get_sample_fmt_name) \
  X(av_get_sample_fmt_string) \
  X(av_get_packed_sample_fmt) \
  X(av_get_planar_sample_fmt) \
  X(av_sample_fmt_is_planar) \
  X(av_samples_get_buffer_size) \
  X(av_samples_alloc) \
  X(av_samples_fill_arrays) \
  X(av_samples_set_silence) \
  X(av_samples_copy) \
  X(av_get_media_type_string) \
  X(av_get_picture_type_char) \
  X(av_get_pix_fmt) \
  X(av_get_pix_fmt_name) \
  X(av_get_pix_fmt_string) \
  X(av_pix_fmt_desc_get) \
  X(av_pix_fmt_desc_next) \
  X(av_pix_fmt_desc_get_id) \
  X(av_get_bits_per_pixel) \
  X(av_pix_fmt_count_planes) \
  X(av_find_best_pix_fmt_of_2) \
  X(av_pix_fmt_get_chroma_sub_sample) \
  X(av_image_check_size) \
  X(av_image_check_sar) \
  X(av_image_copy) \
  X(av_image_copy_plane) \
  X(av_image_alloc) \
  X(av_image_fill_arrays) \
  X(av_image_fill_linesizes) \
  X(av_image_get_buffer_size) \
  X(av_image_copy_to_buffer) \
  X(av_image_fill_black) \
  X(av_frame_alloc) \
  X(av_frame_free) \
  X(av_frame_ref) \
  X(av_frame_unref) \
  X(av_frame_move_ref) \
  X(av_frame_clone) \
  X(av_frame_get_buffer) \
  X(av_frame_make_writable) \
  X(av_frame_is_writable) \
  X(av_frame_copy) \
  X(av_frame_copy_props) \
  X(av_frame_get_side_data) \
  X(av_buffer_alloc) \
  X(av_buffer_ref) \
  X(av_buffer_unref) \
  X(av_buffer_pool_init) \
  X(av_buffer_pool_uninit) \
  X(av_buffer_pool_get) \
  X(av_audio_fifo_alloc) \
  X(av_audio_fifo_free) \
  X(av_audio_fifo_write) \
  X(av_audio_fifo_read) \
  X(av_audio_fifo_peek) \
  X(av_audio_fifo_size) \
  X(av_audio_fifo_space) \
  X(av_audio_fifo_drain) \
  X(av_audio_fifo_reset) \
  X(av_audio_fifo_realloc) \
  X(av_fifo_alloc2) \
  X(av_fifo_freep2) \
  X(av_fifo_write) \
  X(av_fifo_read) \
  X(av_fifo_peek) \
  X(av_fifo_can_read) \
  X(av_fifo_can_write) \
  X(av_fifo_drain2) \
  X(av_fifo_reset2) \
  X(av_fifo_grow2) \
  X(av_channel_layout_default) \
  X(av_channel_layout_uninit) \
  X(av_channel_layout_copy) \
  X(av_channel_layout_compare) \
  X(av_channel_layout_describe) \
  X(av_channel_layout_from_mask) \
  X(av_channel_layout_from_string) \
  X(av_channel_layout_check) \
  X(av_channel_layout_channel_from_index) \
  X(av_channel_layout_index_from_channel) \
  X(av_gettime) \
  X(av_gettime_relative) \
  X(av_usleep) \
  X(av_int_list_length_for_size) \
  X(av_fourcc_make_string) \
  X(av_get_cpu_flags) \
  X(av_cpu_count) \
  X(av_display_rotation_get) \
  X(av_max_alloc)

namespace av {
// Declares one extern pointer per export, typed from the installed header's prototype; inside
// namespace av these names mean the pointers.
AVUTIL_ENTRY_POINTS(FF_DECLARE_ENTRY)
}

// Throws EMissingEntryPoint for the first export not found, and the pointers bound before it stay
// set.
void AVUtilFixup(const std::string& libName, platform::LibHandle handle);
// Nulls every pointer in the list; the helpers below must not be called after this.
void AVUtilUnfix();

namespace av {
// Header macros over exported functions, through the table (the macros
// themselves keep their names, so these are named without "av_").
inline std::string err2str(int errnum)
{
  // Zero-filling the buffer keeps it NUL-terminated even if av_strerror writes nothing.
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  // The return value is ignored, so whatever text av_strerror left in the buffer is returned,
  // whether or not the code was recognised.
  av::av_strerror(errnum, text, sizeof text);
  // Builds the string up to the first NUL, so the result never holds the trailing zero bytes.
  return text;
}

inline std::string fourcc2str(uint32_t fourcc)
{
  // Zero-filled so the conversion below always yields a terminated string of at most the buffer's
  // size.
  char text[AV_FOURCC_MAX_STRING_SIZE] = {};
  // The returned pointer is the buffer itself, so it is dropped and the buffer is read directly.
  av::av_fourcc_make_string(text, fourcc);
  // Returns a copy of the buffer, so the result outlives the local array.
  return text;
}

// av_opt_set_int_list (a header macro) for a list ended by terminator.
template <typename T>
int opt_set_int_list(void* obj, const char* name, const T* list, T terminator, int flags)
{
  // Counts the elements before the first one equal to terminator, reading each element as
  // sizeof(T) bytes; the terminator is not counted. Example: int {1, 2, 3, -1} with terminator -1
  // gives 3.
  const unsigned count = av::av_int_list_length_for_size(sizeof(T), list, uint64_t(terminator));
  // Guards the byte count before it is narrowed to int. With sizeof(T) == 4, INT_MAX / 4 is
  // 536870911, so a count of 536870912 returns AVERROR(EINVAL) and nothing is set.
  if (count > INT_MAX / sizeof(T))
    return AVERROR(EINVAL);
  // The list goes in as raw bytes without its terminator: 3 four-byte ints give a length of 12. A
  // list that starts with the terminator gives a length of 0.
  return av::av_opt_set_bin(obj, name, reinterpret_cast<const uint8_t*>(list), int(count * sizeof(T)),
                            flags);
}
}  // namespace av
