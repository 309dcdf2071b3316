// The per-file option context: what one file's option string and preset
// lines set, consumed by the opening of that file (inputs and outputs) and
// reset after it.
//
// Per-stream lists are TSpecifierOptList: one entry per use of the option,
// in the order given, each with its stream specifier; a list's count is its
// size(). The default member values are the state after a reset.
#pragma once

#include <array>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "binding/OptionParser.h"

// One "-map" entry: an input stream and the stream it syncs to.
struct TStreamMap {
  int disabled = 0;  // 1 when a later negative map switched it off
  int file_index = 0;
  int stream_index = 0;
  int sync_file_index = 0;
  int sync_stream_index = 0;
};

// One "-map_channel" entry. file_idx and stream_idx are -1 for a muted
// channel; ofile_idx and ostream_idx are -1 when not given.
struct TAudioChannelMap {
  int file_idx = 0;
  int stream_idx = 0;
  int channel_idx = 0;
  int ofile_idx = 0;
  int ostream_idx = 0;
};

// One side of a "-map_metadata" pair.
struct TMetadataMap {
  int file_idx = 0;
  char type_ = 0;  // 'g' global, 's' stream, 'c' chapter, 'p' program
  int index = 0;
};
// Element 0 is the output side, element 1 the input side.
using TMetadataMapPair = std::array<TMetadataMap, 2>;

struct TOptionsContext {
  int64_t start_time = 0;  // microseconds; "ss", "ss_microsecond"
  std::string format;      // "f"
  TSpecifierOptList codec_names;        // str
  TSpecifierOptList audio_channels;     // i
  TSpecifierOptList audio_sample_rate;  // i
  TSpecifierOptList rematrix_volume;    // f
  TSpecifierOptList frame_rates;        // str
  TSpecifierOptList frame_sizes;        // str
  TSpecifierOptList frame_pix_fmts;     // str
  int64_t input_ts_offset = 0;  // microseconds; "itsoffset", "itsoffset_microsecond"
  int copy_ts = -1;             // "copyts": 1, 0 for "nocopyts", -1 when not given
  int rate_emu = 0;             // "re"
  TSpecifierOptList ts_scale;         // dbl
  TSpecifierOptList dump_attachment;  // str

  std::vector<TStreamMap> stream_maps;
  std::vector<TAudioChannelMap> audio_channel_maps;
  std::vector<TMetadataMapPair> meta_data_maps;
  int metadata_global_manual = 0;
  int metadata_streams_manual = 0;
  int metadata_chapters_manual = 0;
  std::vector<std::string> attachments;  // file names of "-attach"
  int chapters_input_file = INT_MAX;     // INT_MAX: none given

  int64_t recording_time = INT64_MAX;  // microseconds; INT64_MAX: no limit
  int64_t limit_filesize = INT64_MAX;  // bytes; INT64_MAX: no limit
  float mux_preload = 0;     // seconds
  float mux_max_delay = 0.7f;  // seconds

  int video_disable = 0;
  int audio_disable = 0;
  int subtitle_disable = 0;
  int data_disable = 0;

  std::vector<int> streamid_map;  // indexed by output stream; "streamid"

  TSpecifierOptList metadata;                   // str, "key=value"
  TSpecifierOptList max_frames;                 // i64
  TSpecifierOptList bitstream_filters;          // str
  TSpecifierOptList codec_tags;                 // str
  TSpecifierOptList sample_fmts;                // str
  TSpecifierOptList qscale;                     // dbl
  TSpecifierOptList forced_key_frames;          // str
  TSpecifierOptList force_fps;                  // i
  TSpecifierOptList frame_aspect_ratios;        // str
  TSpecifierOptList rc_overrides;               // str
  TSpecifierOptList intra_matrices;             // str
  TSpecifierOptList inter_matrices;             // str
  TSpecifierOptList top_field_first;            // i
  TSpecifierOptList copy_initial_nonkeyframes;  // i
  TSpecifierOptList filters;                    // str
};
