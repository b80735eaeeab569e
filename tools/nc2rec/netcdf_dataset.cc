// The NetCDF input: nc2rec's one user of the netCDF library's reading.
#include <netcdf.h>
#include <unistd.h>

#include "common/recfile.h"
#include "common/record_index.h"
#include "nc2rec/classic_header.h"
#include "nc2rec/dimension_map.h"
#include "nc2rec/input_dataset.h"

namespace nephrun::nc2rec {

using tools::ToolError;

namespace {

// Turns a failed library status into a ToolError with the library's own text. Calls whose failure
// only means "not there" or "not known" test the status themselves instead.
void check(int status, const std::string& what) {
  if (status != NC_NOERR) throw ToolError(what + ": " + nc_strerror(status));
}

}  // namespace

// The file's length is checked on a plain descriptor before the library opens it, and the
// descriptor is closed on both ways out. If the constructor throws, the destructor does not run,
// so nothing may be left open at that point.
NetcdfDataset::NetcdfDataset(const std::string& path) : path_(path) {
  std::uint64_t size = 0;
  const int fd = tools::open_regular(path, size);
  try {
    check_classic_length(fd, size, path);
  } catch (...) {
    ::close(fd);
    // Rethrown as it is, once the descriptor is closed.
    throw;
  }
  ::close(fd);
  // Kept for check_contiguous_size, which compares a variable's bytes with it.
  bytes_ = size;
  const int status = nc_open(path.c_str(), NC_NOWRITE, &id_);
  if (status != NC_NOERR) throw ToolError(path + ": cannot open it as NetCDF: " + nc_strerror(status));
}

NetcdfDataset::~NetcdfDataset() { nc_close(id_); }

// ---- Variables and dimensions ---------------------------------------------------

int NetcdfDataset::variable_count() const {
  int nvars = 0;
  check(nc_inq_nvars(id_, &nvars), path_);
  return nvars;
}

std::string NetcdfDataset::variable_name(int varid) const {
  // The library writes up to NC_MAX_NAME characters and a terminating zero.
  char name[NC_MAX_NAME + 1] = "";
  check(nc_inq_varname(id_, varid, name), "variable name");
  return name;
}

// Every failure of the lookup counts as "no such variable", so callers can try one name after
// another.
std::optional<int> NetcdfDataset::variable_id(const std::string& name) const {
  int varid = -1;
  if (nc_inq_varid(id_, name.c_str(), &varid) != NC_NOERR) return std::nullopt;
  return varid;
}

std::vector<int> NetcdfDataset::variable_dimensions(int varid) const {
  int nd = 0;
  check(nc_inq_varndims(id_, varid, &nd), "variable dimensions");
  std::vector<int> dims(static_cast<std::size_t>(nd));
  // A scalar has no dimensions, and the empty vector has no storage to pass.
  if (nd > 0) check(nc_inq_vardimid(id_, varid, dims.data()), "variable dimensions");
  return dims;
}

bool NetcdfDataset::holds_text(int varid, const std::string& what) const {
  nc_type type = NC_NAT;
  check(nc_inq_vartype(id_, varid, &type), what);
  return type == NC_CHAR || type == NC_STRING;
}

// The library's fill value for the variable's type, whatever fill value the variable may set for
// itself. It is empty when filling is turned off, when an inquiry fails, or for a type not listed.
std::optional<real> NetcdfDataset::default_fill(int varid) const {
  int no_fill = 0;
  nc_type type = NC_NAT;
  if (nc_inq_var_fill(id_, varid, &no_fill, nullptr) != NC_NOERR || no_fill) return std::nullopt;
  if (nc_inq_vartype(id_, varid, &type) != NC_NOERR) return std::nullopt;
  switch (type) {
    case NC_FLOAT:
      return static_cast<real>(NC_FILL_FLOAT);
    case NC_DOUBLE:
      return NC_FILL_DOUBLE;
    case NC_SHORT:
      return NC_FILL_SHORT;
    case NC_INT:
      return NC_FILL_INT;
    default:
      return std::nullopt;
  }
}

std::string NetcdfDataset::dimension_name(int dimid) const {
  char name[NC_MAX_NAME + 1] = "";
  check(nc_inq_dimname(id_, dimid, name), "dimension name");
  return name;
}

std::size_t NetcdfDataset::dimension_length(int dimid) const {
  std::size_t n = 0;
  check(nc_inq_dimlen(id_, dimid, &n), "dimension length");
  return n;
}

std::vector<int> NetcdfDataset::unlimited_dimensions(const std::string& what) const {
  int nunlim = 0;
  // The ids are written before their number is known here, so the buffer starts at the largest
  // size and is cut down afterwards.
  std::vector<int> unlim(NC_MAX_DIMS);
  check(nc_inq_unlimdims(id_, &nunlim, unlim.data()), what);
  unlim.resize(static_cast<std::size_t>(nunlim));
  return unlim;
}

// ---- Attributes -----------------------------------------------------------------

std::optional<InputDataset::AttributeShape> NetcdfDataset::attribute(int varid, const std::string& name) const {
  nc_type type;
  std::size_t len = 0;
  if (nc_inq_att(id_, varid, name.c_str(), &type, &len) != NC_NOERR) return std::nullopt;
  switch (type) {
    case NC_CHAR:
      return AttributeShape{AttributeKind::Text, len};
    case NC_STRING:
      // attribute_text returns a single string, so an array of strings, or an empty one, is
      // reported as absent.
      if (len != 1) return std::nullopt;
      // For this type the length counts strings, so it is 1 however long the text is; for NC_CHAR
      // it counts characters.
      return AttributeShape{AttributeKind::Text, len};
    case NC_BYTE:
    case NC_SHORT:
    case NC_INT:
    case NC_INT64:
      return AttributeShape{AttributeKind::Integers, len};
    // Floating-point types land here, and so do the unsigned integers.
    default:
      return AttributeShape{AttributeKind::Numbers, len};
  }
}

// Text comes in two forms: an NC_STRING attribute is an array of pointers the library allocates,
// an NC_CHAR one a run of characters of known length.
std::string NetcdfDataset::attribute_text(int varid, const std::string& name) const {
  const std::string what = "attribute " + name;
  nc_type type;
  std::size_t len = 0;
  check(nc_inq_att(id_, varid, name.c_str(), &type, &len), what);
  if (type == NC_STRING) {
    if (len == 0) return "";
    std::vector<char*> p(len, nullptr);
    check(nc_get_att_string(id_, varid, name.c_str(), p.data()), what);
    // Copied before the library's strings are freed; a null pointer counts as empty text. Of
    // several strings the first is returned.
    std::string s = p[0] ? p[0] : "";
    nc_free_string(len, p.data());
    return s;
  }
  // Sized from the stored length, since the characters need not end in a zero; zeros that are
  // stored stay in the result.
  std::string s(len, '\0');
  if (len > 0) check(nc_get_att_text(id_, varid, name.c_str(), s.data()), what);
  return s;
}

// The library converts the stored type to double; a text attribute makes the call fail and so
// throws.
std::vector<double> NetcdfDataset::attribute_numbers(int varid, const std::string& name) const {
  const std::string what = "attribute " + name;
  std::size_t len = 0;
  check(nc_inq_attlen(id_, varid, name.c_str(), &len), what);
  std::vector<double> v(len);
  if (len > 0) check(nc_get_att_double(id_, varid, name.c_str(), v.data()), what);
  return v;
}

// Read as long long directly, not through double, which would round whole numbers beyond 2^53. A
// stored value out of range makes the call fail.
std::vector<long long> NetcdfDataset::attribute_integers(int varid, const std::string& name) const {
  const std::string what = "attribute " + name;
  std::size_t len = 0;
  check(nc_inq_attlen(id_, varid, name.c_str(), &len), what);
  std::vector<long long> v(len);
  if (len > 0) check(nc_get_att_longlong(id_, varid, name.c_str(), v.data()), what);
  return v;
}

// ---- Values ---------------------------------------------------------------------

void NetcdfDataset::read_all(int varid, real* into, std::size_t, const std::string& what) const {
  check(nc_get_var_double(id_, varid, into), what);
}

// start and count need one entry for each dimension. The library itself checks them against the
// shape, and a range outside it throws.
void NetcdfDataset::read_slab(int varid, const std::vector<std::size_t>& start, const std::vector<std::size_t>& count,
                              real* into, const std::string& what) const {
  check(nc_get_vara_double(id_, varid, start.data(), count.data(), into), what);
}

// ---- Storage --------------------------------------------------------------------

void NetcdfDataset::check_storage(int varid, const std::vector<std::size_t>& shape, int time_axis,
                                  const std::string& where) const {
  check_contiguous_size(varid, shape, where);
  fit_chunk_cache(varid, shape, time_axis, where);
}

// A variable stored as it is (a classic file's, or a contiguous one) takes
// its values' bytes of the file: one that the file cannot hold is refused
// before a read returns fill values for what is not there.
void NetcdfDataset::check_contiguous_size(int varid, const std::vector<std::size_t>& shape,
                                          const std::string& where) const {
  int storage = NC_CHUNKED;
  nc_type type = NC_NAT;
  std::size_t type_size = 0;
  // One entry more than the dimensions, so that a scalar still passes a real buffer.
  std::vector<std::size_t> chunk_sizes(shape.size() + 1, 0);
  // Only a variable reported as contiguous can be checked this way; for other storage, or when an
  // inquiry fails, nothing is refused.
  if (nc_inq_var_chunking(id_, varid, &storage, chunk_sizes.data()) != NC_NOERR || storage != NC_CONTIGUOUS ||
      nc_inq_vartype(id_, varid, &type) != NC_NOERR || nc_inq_type(id_, type, nullptr, &type_size) != NC_NOERR) {
    return;
  }
  std::uint64_t bytes = type_size;
  bool overflow = false;
  // Once a product overflows, the rest is skipped and the flag stays set; a wrapped product could
  // otherwise look small enough.
  for (std::size_t n : shape) overflow = overflow || __builtin_mul_overflow(bytes, n, &bytes);
  // For example, 1000 x 500 values of 4 bytes need 2000000 bytes, so a file of 1500000 is refused.
  if (overflow || bytes > bytes_) {
    std::string shape_text;
    for (std::size_t k = 0; k < shape.size(); ++k) shape_text += (k ? " x " : "") + std::to_string(shape[k]);
    throw ToolError(where + ": its " + shape_text + " values of " + std::to_string(type_size) +
                    " bytes do not fit in the file of " + std::to_string(bytes_) + " bytes");
  }
}

// Reads go one time at a time, each chunk it crosses read whole: a chunk
// larger than kMostChunkBytes is refused before it is read. The chunk cache
// must hold every chunk that one time crosses, or a chunk that spans several
// times would be read and decompressed again for each of them.
void NetcdfDataset::fit_chunk_cache(int varid, const std::vector<std::size_t>& shape, int time_axis,
                                    const std::string& where) const {
  int storage = NC_CONTIGUOUS;
  nc_type type = NC_NAT;
  std::vector<std::size_t> chunks(shape.size(), 0);
  std::size_t type_size = 0;
  if (shape.empty() || nc_inq_var_chunking(id_, varid, &storage, chunks.data()) != NC_NOERR ||
      storage != NC_CHUNKED || nc_inq_vartype(id_, varid, &type) != NC_NOERR ||
      nc_inq_type(id_, type, nullptr, &type_size) != NC_NOERR) {
    return;
  }
  std::size_t bytes = type_size, count = 1;
  bool overflow = false;
  std::string chunk_text;
  for (std::size_t k = 0; k < shape.size(); ++k) {
    // At least 1, because the chunk length is a divisor below.
    const std::size_t c = max_of<std::size_t>(chunks[k], 1);
    overflow = overflow || __builtin_mul_overflow(bytes, c, &bytes);
    // Chunks along an axis, rounded up: 721 points in chunks of 100 take 8. The time axis is left
    // out because one time lies in a single chunk along it.
    if (static_cast<int>(k) != time_axis) count *= (shape[k] + c - 1) / c;
    chunk_text += (k ? " x " : "") + std::to_string(c);
  }
  if (overflow || bytes > kMostChunkBytes) {
    throw ToolError(where + ": its chunks of " + chunk_text + " values of " + std::to_string(type_size) +
                    " bytes are larger than the " + std::to_string(kMostChunkBytes >> 20) +
                    " MiB nc2rec reads at once: rechunk it first, for example with nccopy -c");
  }
  // The limit on the chunk size holds for every chunked variable, but without a time axis there
  // are no repeated reads to keep chunks for.
  if (time_axis < 0) return;
  // An eighth more than the chunks themselves take: 8 chunks of 1 MiB ask for 9 MiB.
  const std::size_t needed = bytes * count + (bytes * count) / 8;
  std::size_t size = 0, slots = 0;
  float preemption = 0.0f;
  // The cache is only ever enlarged, and not beyond 2 GiB; a variable that would need more keeps
  // the cache it has.
  if (nc_get_var_chunk_cache(id_, varid, &size, &slots, &preemption) == NC_NOERR && needed > size &&
      needed <= (std::size_t{1} << 31)) {
    // Chunks that fall on the same slot push each other out, hence at least four slots for each
    // chunk. The status is not checked because the cache affects the speed of the reads, not their
    // values.
    nc_set_var_chunk_cache(id_, varid, needed, max_of<std::size_t>(slots, 4 * count + 1), preemption);
  }
}

}  // namespace nephrun::nc2rec
