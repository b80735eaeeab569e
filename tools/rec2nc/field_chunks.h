// The fields of a layout written into a NetCDF-4 file that already holds
// their definitions: one chunk per field (one time, one level, all of lat x
// lon), written straight into the file's HDF5 datasets.
//
// Compression is the slow part of a conversion, and the netCDF library does
// it on one thread. Here the fields are decoded in the order the inputs hold
// them (one pass over every input) in batches, compressed on a pool of
// workers with the filters the variables were defined with (shuffle, then
// deflate), and written in that same order on one lane beside the calling
// thread, a batch at a time while the next is compressed. Every chunk's bytes
// depend on its values and the compression level only, and the chunks are
// written in one order whatever the number of threads, so the file does not
// depend on it. Readers decompress the chunks with the filters recorded in
// the file as for any other NetCDF-4 file.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "common/dataset.h"

namespace nephrun::tools {

struct ChunkSettings {
  int deflate = 1;          // 0 (stored as they are) ... 9; shuffle with any level above 0
  unsigned threads = 1;     // compression threads
  // Called after every field written, with the number written so far.
  std::function<void(std::size_t)> progress;
};

// To be called before any call of the netCDF or HDF5 library. The HDF5
// library closes at the process's exit what is still open; after a failed
// write (a file size limit, a full disk) a file that it could not close is
// one it then ends the process on. A conversion closes its file on every
// path before it ends, and one that failed has removed it: nothing is left
// at the exit for the library to close.
void no_hdf5_cleanup_at_exit();

// Writes every field of `layout.file_order` into the closed NetCDF-4 file
// `path`, whose data variables were defined with one chunk per field and the
// filters of `settings.deflate`. ToolError on a failure, naming `shown` (the
// file as the user named it).
void write_field_chunks(const DatasetLayout& layout, const std::string& path, const std::string& shown,
                        const ChunkSettings& settings);

}  // namespace nephrun::tools
