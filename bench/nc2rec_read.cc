// The floor of a conversion by nc2rec: every value of the numeric variables
// of NetCDF files read once, one time at a time (the whole variable for
// those without a time dimension), as doubles through the netCDF library, as
// nc2rec reads them.
//
//   nc2rec-read FILE.nc...     prints the seconds and the values read
#include <netcdf.h>

#include <chrono>
#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: nc2rec-read FILE.nc...\n");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  std::size_t values = 0;
  double sum = 0.0;
  std::vector<double> buf;
  for (int a = 1; a < argc; ++a) {
    int id = -1;
    if (nc_open(argv[a], NC_NOWRITE, &id) != NC_NOERR) {
      std::fprintf(stderr, "nc2rec-read: %s: cannot open it\n", argv[a]);
      return 1;
    }
    int nvars = 0, nunlim = 0, unlim[NC_MAX_DIMS];
    nc_inq_nvars(id, &nvars);
    nc_inq_unlimdims(id, &nunlim, unlim);
    for (int v = 0; v < nvars; ++v) {
      nc_type type;
      int nd = 0, dims[NC_MAX_VAR_DIMS];
      nc_inq_var(id, v, nullptr, &type, &nd, dims, nullptr);
      if (type == NC_CHAR || type == NC_STRING) continue;
      std::vector<std::size_t> shape(static_cast<std::size_t>(nd)), start_at(static_cast<std::size_t>(nd), 0);
      for (int d = 0; d < nd; ++d) nc_inq_dimlen(id, dims[d], &shape[static_cast<std::size_t>(d)]);
      const bool timed = nd > 1 && nunlim > 0 && dims[0] == unlim[0];
      const std::size_t times = timed ? shape[0] : 1;
      std::vector<std::size_t> count = shape;
      if (timed) count[0] = 1;
      std::size_t n = 1;
      for (std::size_t c : count) n *= c;
      // The chunk cache holds the chunks that one time crosses, as nc2rec
      // sets it.
      int storage = NC_CONTIGUOUS;
      std::vector<std::size_t> chunks(static_cast<std::size_t>(nd), 0);
      std::size_t type_size = 0;
      if (timed && nc_inq_var_chunking(id, v, &storage, chunks.data()) == NC_NOERR && storage == NC_CHUNKED &&
          nc_inq_type(id, type, nullptr, &type_size) == NC_NOERR) {
        std::size_t bytes = type_size, crossed = 1;
        for (int d = 0; d < nd; ++d) {
          const std::size_t c = chunks[static_cast<std::size_t>(d)] > 0 ? chunks[static_cast<std::size_t>(d)] : 1;
          bytes *= c;
          if (d > 0) crossed *= (shape[static_cast<std::size_t>(d)] + c - 1) / c;
        }
        const std::size_t needed = bytes * crossed + (bytes * crossed) / 8;
        std::size_t size = 0, slots = 0;
        float preemption = 0.0f;
        if (nc_get_var_chunk_cache(id, v, &size, &slots, &preemption) == NC_NOERR && needed > size &&
            needed <= (std::size_t{1} << 31)) {
          nc_set_var_chunk_cache(id, v, needed, slots > 4 * crossed + 1 ? slots : 4 * crossed + 1, preemption);
        }
      }
      buf.resize(n);
      for (std::size_t t = 0; t < times; ++t) {
        if (timed) start_at[0] = t;
        if (nc_get_vara_double(id, v, start_at.data(), count.data(), buf.data()) != NC_NOERR) {
          std::fprintf(stderr, "nc2rec-read: %s: cannot read a variable\n", argv[a]);
          return 1;
        }
        values += n;
        sum += buf[n / 2];
      }
    }
    nc_close(id);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.3f s %zu values (%g)\n", seconds, values, sum);
  return 0;
}
