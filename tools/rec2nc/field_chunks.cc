#include "field_chunks.h"

#include <hdf5.h>
#include <libdeflate.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "common/recfile.h"
#include "output_file.h"
#include "pool/pool.h"

namespace nephrun::tools {

namespace {

// One field on its way: decoded values, then the chunk's bytes.
struct Slot {
  FieldPlace place;
  std::vector<integer> record;
  std::vector<real> unpacked;
  std::vector<double> values;
  std::vector<unsigned char> raw, shuffled, bytes;
  std::string error;  // a field that could not be encoded
};

// A compressor per worker thread, kept for the whole conversion.
struct Compressor {
  libdeflate_compressor* c = nullptr;
  explicit Compressor(int level) : c(level > 0 ? libdeflate_alloc_compressor(level) : nullptr) {}
  ~Compressor() {
    if (c) libdeflate_free_compressor(c);
  }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;
};

// The bytes the variable's filters read back as the values: the values as
// stored (little-endian binary64, or binary32), their bytes shuffled (byte j
// of every value together, for j = 0 ... size - 1), then deflated into a
// zlib stream, which is what the deflate filter inflates.
void encode(Slot& s, bool float32, int deflate, Compressor& compressor, const std::string& name) {
  const std::size_t n = s.values.size(), size = float32 ? 4 : 8, total = n * size;
  s.raw.resize(total);
  if (float32) {
    for (std::size_t i = 0; i < n; ++i) {
      const double v = s.values[i];
      // Infinities and NaN have a binary32 form and pass; a finite value such as 1e39 has none and
      // fails the field, since FLT_MAX is about 3.4e38.
      if (std::isfinite(v) && std::fabs(v) > static_cast<double>(FLT_MAX)) {
        s.error = "the values of " + name + " exceed the range of a 32-bit float (convert without --float32)";
        return;
      }
      const float f = static_cast<float>(v);
      std::memcpy(s.raw.data() + i * 4, &f, 4);
    }
  } else {
    // Copied in the machine's own byte order without conversion, so the machine must be
    // little-endian like the stored type.
    std::memcpy(s.raw.data(), s.values.data(), total);
  }
  if (deflate == 0) {
    s.bytes.swap(s.raw);
    return;
  }
  s.shuffled.resize(total);
  // With n = 3 and 4-byte values, byte 1 of value 2 moves from raw[2 * 4 + 1] = raw[9] to
  // shuffled[1 * 3 + 2] = shuffled[5].
  for (std::size_t j = 0; j < size; ++j) {
    unsigned char* to = s.shuffled.data() + j * n;
    const unsigned char* from = s.raw.data() + j;
    for (std::size_t i = 0; i < n; ++i) to[i] = from[i * size];
  }
  if (!compressor.c) {
    s.error = "no compressor for " + name;
    return;
  }
  // The bound is the worst case for this size, so incompressible values fit too; the buffer is cut
  // to the real length afterwards, as its size is what gets written.
  s.bytes.resize(libdeflate_zlib_compress_bound(compressor.c, total));
  const std::size_t length =
      libdeflate_zlib_compress(compressor.c, s.shuffled.data(), total, s.bytes.data(), s.bytes.size());
  if (length == 0) {
    s.error = "the compression of " + name + " failed";
    return;
  }
  s.bytes.resize(length);
}

// HDF5 handles closed on every path.
struct Handle {
  hid_t id = -1;
  herr_t (*close)(hid_t) = nullptr;
  Handle() = default;
  Handle(hid_t i, herr_t (*c)(hid_t)) : id(i), close(c) {}
  // The source gives up its id, so the handle is closed once even when the vector of datasets
  // grows and moves its elements.
  Handle(Handle&& o) noexcept : id(o.id), close(o.close) { o.id = -1; }
  Handle& operator=(Handle&&) = delete;
  ~Handle() {
    if (id >= 0 && close) close(id);
  }
};

// The dataset of a variable, checked to be what the chunks are made for:
// floating point of the value size in little-endian order, chunks of one
// field, and the filters shuffle then deflate (or none).
Handle open_dataset(hid_t file, const DataVariable& v, const DatasetLayout& d, int deflate, const std::string& shown) {
  const std::string what = shown + ": cannot write " + v.name + ": ";
  Handle set(H5Dopen2(file, v.name.c_str(), H5P_DEFAULT), H5Dclose);
  if (set.id < 0) throw ToolError(what + "no such dataset in the file");
  Handle type(H5Dget_type(set.id), H5Tclose);
  const std::size_t size = v.type == ValueType::Float32 ? 4 : 8;
  if (type.id < 0 || H5Tget_class(type.id) != H5T_FLOAT || H5Tget_size(type.id) != size ||
      H5Tget_order(type.id) != H5T_ORDER_LE) {
    throw ToolError(what + "its stored type is not the expected little-endian floating point");
  }
  Handle plist(H5Dget_create_plist(set.id), H5Pclose);
  hsize_t chunk[4] = {};
  // H5Pget_chunk gives the rank, or a negative number when the layout is not chunked; the rank is
  // tested first so that chunk[rank - 2] is not read with a negative index.
  const int rank = H5Pget_chunk(plist.id, 4, chunk);
  bool one_field = rank == static_cast<int>(v.dimensions.size()) && rank >= 3 &&
                   chunk[rank - 2] == d.lat && chunk[rank - 1] == d.lon;
  for (int k = 0; k + 2 < rank; ++k) one_field = one_field && chunk[k] == 1;
  if (!one_field) throw ToolError(what + "its chunks are not one field each");
  const int filters = H5Pget_nfilters(plist.id);
  bool expected = filters == (deflate > 0 ? 2 : 0);
  if (expected && deflate > 0) {
    unsigned flags = 0;
    std::size_t nelmts = 8;
    unsigned values[8];
    char name[64];
    unsigned config = 0;
    expected = H5Pget_filter2(plist.id, 0, &flags, &nelmts, values, sizeof name, name, &config) == H5Z_FILTER_SHUFFLE;
    // The first call replaced nelmts with the shuffle filter's own count, so the capacity is set
    // again.
    nelmts = 8;
    expected = expected &&
               H5Pget_filter2(plist.id, 1, &flags, &nelmts, values, sizeof name, name, &config) == H5Z_FILTER_DEFLATE;
  }
  if (!expected) throw ToolError(what + "its filters are not the ones the chunks are made for");
  return set;
}

}  // namespace

void no_hdf5_cleanup_at_exit() { H5dont_atexit(); }

void write_field_chunks(const DatasetLayout& d, const std::string& path, const std::string& shown,
                        const ChunkSettings& settings) {
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  Handle file(H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT), H5Fclose);
  if (file.id < 0) throw ToolError(shown + ": cannot write it: its HDF5 layer cannot be reopened");
  std::vector<Handle> sets;
  for (const DataVariable& v : d.variables) sets.push_back(open_dataset(file.id, v, d, settings.deflate, shown));

  const unsigned threads = settings.threads == 0 ? 1 : settings.threads;
  const std::size_t total = d.file_order.size();
  // Fields go in batches: while the pool compresses one, the lane writes the
  // one before and then reads the next into the slots it has written. Two
  // batches' slots.
  const std::size_t batch = 4 * static_cast<std::size_t>(threads);
  std::vector<Slot> slots(2 * batch);
  const auto slot_of = [&](std::size_t seq) -> Slot& { return slots[seq % slots.size()]; };
  const auto end_of = [&](std::size_t b) { return min_of(total, (b + 1) * batch); };
  const std::size_t batches = (total + batch - 1) / batch;

  const FieldReader reader(d);
  const auto read_batch = [&](std::size_t b) {
    for (std::size_t seq = b * batch; seq < end_of(b); ++seq) {
      Slot& s = slot_of(seq);
      s.place = d.file_order[seq];
      s.values.resize(d.lat * d.lon);
      s.error.clear();
      reader.read_packed(s.place.variable, s.place.time, s.place.level, s.record);
    }
  };

  WorkerPool pool(static_cast<int>(threads));
  std::vector<std::unique_ptr<Compressor>> compressors;
  for (int k = 0; k < pool.threads(); ++k) compressors.push_back(std::make_unique<Compressor>(settings.deflate));
  // A field's failure stays in its slot, for the write in its turn.
  const auto compress_batch = [&](std::size_t b) {
    const std::size_t first = b * batch;
    pool.parallel_for(static_cast<integer>(end_of(b) - first), [&](int worker, integer k) {
      Slot& s = slot_of(first + static_cast<std::size_t>(k));
      const DataVariable& v = d.variables[s.place.variable];
      try {
        decode_field(d, s.place.variable, s.record, s.unpacked, s.values.data());
        encode(s, v.type == ValueType::Float32, settings.deflate, *compressors[static_cast<std::size_t>(worker)],
               v.name);
      } catch (const ToolError& e) {
        s.error = e.what();
      } catch (...) {
        s.error = "the values of " + v.name + " could not be decoded";
      }
    });
  };

  std::size_t written = 0;
  // The fields of a batch written in order. The library's own report of an
  // error is off on every thread that calls it.
  const auto write_batch = [&](std::size_t b) {
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    for (std::size_t seq = b * batch; seq < end_of(b); ++seq) {
      Slot& s = slot_of(seq);
      const DataVariable& v = d.variables[s.place.variable];
      if (!s.error.empty()) throw ToolError(shown + ": " + s.error);
      hsize_t offset[4] = {s.place.time, 0, 0, 0};
      if (v.dimensions.size() == 4) offset[1] = s.place.level;
      errno = 0;
      if (H5Dwrite_chunk(sets[s.place.variable].id, H5P_DEFAULT, 0, offset, s.bytes.size(), s.bytes.data()) < 0) {
        const int err = errno;
        throw ToolError(with_storage_cause(shown + ": cannot write the values of " + v.name, err, path));
      }
      ++written;
      if (settings.progress) settings.progress(written);
    }
  };
  // On the lane: the writes of a batch, then the reads of the one two
  // batches on (none past the last), their failure brought back here.
  struct WriteAndRead final : LaneWork {
    const decltype(write_batch)* write = nullptr;
    const decltype(read_batch)* read = nullptr;
    std::size_t written = 0, to_read = 0;
    bool reads = false;
    std::exception_ptr error;
    void run() override {
      try {
        (*write)(written);
        if (reads) (*read)(to_read);
      } catch (...) {
        error = std::current_exception();
      }
    }
  };
  WriteAndRead lane_work;
  lane_work.write = &write_batch;
  lane_work.read = &read_batch;
  // Declared after the slots and the work it is handed: on every way out
  // the lane is joined, its work done, before they die.
  PipelineLane lane;
  bool busy = false;
  const auto lane_done = [&] {
    if (!busy) return;
    lane.wait();
    busy = false;
    if (lane_work.error) std::rethrow_exception(lane_work.error);
  };

  // Batch b is compressed while the lane writes batch b - 1 and reads
  // batch b + 1 into its slots.
  if (batches > 0) read_batch(0);
  if (batches > 1) read_batch(1);
  for (std::size_t b = 0; b < batches; ++b) {
    compress_batch(b);
    lane_done();
    lane_work.written = b;
    lane_work.to_read = b + 2;
    lane_work.reads = b + 2 < batches;
    busy = true;
    lane.start(lane_work);
  }
  lane_done();
  // The file's last metadata reach it as it is closed: a failure there is
  // a failed conversion too. The datasets are closed first, so that closing
  // the file closes it at once.
  sets.clear();
  errno = 0;
  const herr_t flushed = H5Fflush(file.id, H5F_SCOPE_LOCAL);
  int err = errno;
  const hid_t id = file.id;
  file.id = -1;
  const herr_t closed = H5Fclose(id);
  if (flushed >= 0 && closed >= 0) return;
  if (flushed >= 0) err = errno;
  throw ToolError(with_storage_cause(shown + ": cannot write it: its HDF5 layer cannot be closed", err, path));
}

}  // namespace nephrun::tools
