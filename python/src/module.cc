// _nephrun: the C++ half of the Python package. It lays out the dataset of a
// set of packed record files with the tools' dataset layout (the same layout
// rec2nc writes as NetCDF), indexes the files' fields by their labels, and
// decodes fields on demand into NumPy arrays.
//
// A damaged file opens with the whole fields before its damage: the layout is
// made from that part of the file alone (a copy in memory of the bytes before
// the damaged record), and the damage is reported to the caller, who warns.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>

#include "common/dataset.h"
#include "common/grid.h"
#include "common/recfile.h"
#include "common/vertical.h"
#include "record_index.h"

namespace py = pybind11;

namespace nephrun::pyrec {

namespace {

using tools::AttributeValue;
using tools::DatasetLayout;

// The first `bytes` bytes of `path` as a file of its own, in memory; closed
// with the object.
class Prefix {
 public:
  Prefix(const std::string& path, std::uint64_t bytes) {
    fd_ = ::memfd_create("nephrun-prefix", MFD_CLOEXEC);
    if (fd_ < 0) throw RecordError(path + ": cannot make a copy of its whole fields: " + std::strerror(errno));
    const int from = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (from < 0) throw RecordError(path + ": cannot open: " + std::strerror(errno));
    std::vector<char> block(1 << 20);
    std::uint64_t done = 0;
    while (done < bytes) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), bytes - done));
      const ssize_t got = ::pread(from, block.data(), want, static_cast<off_t>(done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0 || ::write(fd_, block.data(), static_cast<std::size_t>(got)) != got) {
        ::close(from);
        throw RecordError(path + ": cannot make a copy of its whole fields");
      }
      done += static_cast<std::uint64_t>(got);
    }
    ::close(from);
    view_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  ~Prefix() { ::close(fd_); }
  Prefix(const Prefix&) = delete;
  Prefix& operator=(const Prefix&) = delete;
  const std::string& view() const { return view_; }

 private:
  int fd_ = -1;
  std::string view_;
};

py::object attribute_value(const AttributeValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return py::str(*s);
  if (const auto* d = std::get_if<double>(&v)) return py::float_(*d);
  if (const auto* i = std::get_if<std::int64_t>(&v)) return py::int_(*i);
  if (const auto* dv = std::get_if<std::vector<double>>(&v)) return py::array_t<double>(dv->size(), dv->data());
  const auto& iv = std::get<std::vector<std::int64_t>>(v);
  return py::array_t<std::int64_t>(iv.size(), iv.data());
}

py::list attributes(const std::vector<tools::Attribute>& list) {
  py::list out;
  for (const tools::Attribute& a : list) out.append(py::make_tuple(a.name, attribute_value(a.value)));
  return out;
}

const char* type_name(tools::ValueType t) {
  switch (t) {
    case tools::ValueType::Float64:
      return "float64";
    case tools::ValueType::Float32:
      return "float32";
    case tools::ValueType::Int32:
      return "int32";
  }
  return "float64";
}

}  // namespace

// What the caller chose, as rec2nc's options choose it.
struct Choices {
  std::string lat = "gaussian";
  std::optional<double> time_step;
  std::optional<std::string> start;  // "YYYY-MM-DD hh:mm:ss"
  std::optional<std::string> cards;  // the run's control cards
  std::optional<std::string> coord;  // or the coordinate, lid and interface rule
  std::optional<double> lid;
  std::optional<integer> lay;
  std::string history;
};

tools::LayoutOptions layout_options(const Choices& c) {
  tools::LayoutOptions o;
  o.grid = tools::parse_latitude_grid(c.lat);
  if (c.time_step) {
    if (!(*c.time_step > 0.0) || !std::isfinite(*c.time_step)) throw tools::ToolError("time_step must be above 0");
    o.timed = true;
    o.time_step = *c.time_step;
  }
  if (c.cards && (c.coord || c.lid || c.lay))
    throw tools::ToolError("cards give the coordinate: coord, lid and lay go without them");
  if (c.coord.has_value() != c.lid.has_value()) throw tools::ToolError("coord and lid go together");
  if (c.lay && !c.coord) throw tools::ToolError("lay goes with coord and lid");
  if (c.lid && !(*c.lid >= 0.0)) throw tools::ToolError("lid is a pressure in Pa, 0 or above");
  if (c.lay && (*c.lay < 0 || *c.lay > 4)) throw tools::ToolError("lay is an interface rule 0 ... 4");
  if (c.cards) {
    const tools::RunCards cards = tools::read_run_cards(*c.cards);
    o.coordinate = cards.coordinate;
    o.blocks_known = true;
    o.default_blocks = cards.nblks <= 0;
    o.levtop = cards.levtop;
    o.levbase = cards.levbase;
    if (!o.timed && cards.delt > 0.0) {
      o.timed = true;
      o.time_step = cards.delt;
    }
  } else if (c.coord) {
    o.coordinate = tools::RunCoordinate{tools::parse_coordinate(*c.coord), max_of(*c.lid, 1.0E-10), c.lay};
  }
  if (c.start) {
    if (!o.timed) throw tools::ToolError("start goes with a time step (time_step, or the cards' time step)");
    o.start = *c.start;
  }
  o.history = c.history;
  return o;
}

// The dataset of a set of files: its layout and the index of every input.
class RecordDataset {
 public:
  RecordDataset(std::vector<std::string> paths, const Choices& choices) {
    if (paths.empty()) throw RecordError("no record file named");
    tools::LayoutOptions options = layout_options(choices);

    std::vector<std::unique_ptr<Prefix>> prefixes;
    for (const std::string& path : paths) {
      indexes_.push_back(index_record_file(path));
      const RecordIndex& index = indexes_.back();
      if (index.damage) {
        prefixes.push_back(std::make_unique<Prefix>(path, index.whole_bytes()));
        options.inputs.push_back(prefixes.back()->view());
      } else {
        options.inputs.push_back(path);
      }
    }
    try {
      layout_ = tools::build_layout(options);
    } catch (const tools::ToolError& e) {
      // Messages about a damaged file's whole part name the file itself.
      std::string message = e.what();
      for (std::size_t k = 0; k < paths.size(); ++k) {
        const std::string& view = options.inputs[k];
        if (view == paths[k]) continue;
        for (std::size_t at; (at = message.find(view)) != std::string::npos;) message.replace(at, view.size(), paths[k]);
      }
      throw tools::ToolError(message);
    }
    layout_.inputs = paths;
  }

  const DatasetLayout& layout() const { return layout_; }
  const std::vector<RecordIndex>& indexes() const { return indexes_; }

  // The index entry of a layout's field source.
  const IndexedField& field(const tools::FieldSource& at) const {
    const std::vector<IndexedField>& fields = indexes_.at(at.input).fields;
    auto it = std::lower_bound(fields.begin(), fields.end(), at.offset,
                               [](const IndexedField& f, std::uint64_t offset) { return f.offset < offset; });
    if (it == fields.end() || it->offset != at.offset) {
      throw RecordError(layout_.inputs[at.input] + ": no field at byte offset " + std::to_string(at.offset));
    }
    return *it;
  }

  // Variable `variable` at the given time and level indices into
  // out[times][levels][lat][lon], the fill value where the files hold no
  // field.
  void read(std::size_t variable, const std::vector<std::size_t>& times, const std::vector<std::size_t>& levels,
            double* out) const {
    const tools::DataVariable& v = layout_.variables.at(variable);
    const std::size_t ilg = static_cast<std::size_t>(layout_.record_points);
    const std::size_t n = layout_.lat * layout_.lon;
    std::vector<real> values;
    for (std::size_t t : times) {
      for (std::size_t l : levels) {
        if (t >= v.times || l >= v.levels) throw RecordError(v.name + ": no such time or level");
        const std::size_t k = t * v.levels + l;
        if (!v.present[k]) {
          std::fill(out, out + n, v.fill_value);
          out += n;
          continue;
        }
        const IndexedField& f = field(v.fields[k]);
        values.resize(static_cast<std::size_t>(f.nwds));
        read_field_values(layout_.inputs[v.fields[k].input], f, values.data());
        for (std::size_t r = 0; r < layout_.lat; ++r) {
          const real* row = values.data() + r * ilg;
          double* to = out + r * layout_.lon;
          switch (v.transform) {
            case tools::ValueTransform::None:
              std::copy(row, row + layout_.lon, to);
              break;
            case tools::ValueTransform::ExpHectopascalToPascal:
              for (std::size_t i = 0; i < layout_.lon; ++i) to[i] = std::exp(row[i]) * 100.0;
              break;
          }
        }
        out += n;
      }
    }
  }

 private:
  std::vector<RecordIndex> indexes_;
  DatasetLayout layout_;
};

}  // namespace nephrun::pyrec

PYBIND11_MODULE(_nephrun, m) {
  using namespace nephrun;
  using namespace nephrun::pyrec;
  m.doc() = "Packed record files of the NEPHRUN diagnostics: the dataset layout, label index and field decoding";

  // The record library's own ends (an exit or abort deep inside it) become
  // exceptions, and its log lines go nowhere.
  tools::start_tool();
  static py::exception<RecordError> record_error(m, "RecordError", PyExc_OSError);
  static py::exception<NotRecordFile> not_record_file(m, "NotRecordFile", PyExc_ValueError);
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const NotRecordFile& e) {
      not_record_file(e.what());
    } catch (const RecordError& e) {
      record_error(e.what());
    } catch (const tools::ToolError& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const tools::LibraryStop&) {
      record_error("the record library stopped");
    }
  });

  py::class_<RecordDataset, std::shared_ptr<RecordDataset>>(m, "RecordDataset")
      .def(py::init([](std::vector<std::string> paths, const std::string& lat, std::optional<double> time_step,
                       std::optional<std::string> start, std::optional<std::string> cards,
                       std::optional<std::string> coord, std::optional<double> lid, std::optional<integer> lay,
                       const std::string& history) {
             // The layout's survey reads on a numbered unit of the record
             // library, one table for the process: one dataset is laid out
             // at a time, while other Python threads go on.
             static std::mutex one_at_a_time;
             py::gil_scoped_release unlocked;
             const std::lock_guard<std::mutex> held(one_at_a_time);
             return std::make_shared<RecordDataset>(
                 std::move(paths), Choices{lat, time_step, start, cards, coord, lid, lay, history});
           }),
           py::arg("paths"), py::arg("lat") = "gaussian", py::arg("time_step") = py::none(),
           py::arg("start") = py::none(), py::arg("cards") = py::none(), py::arg("coord") = py::none(),
           py::arg("lid") = py::none(), py::arg("lay") = py::none(), py::arg("history") = "")
      .def_property_readonly("warnings", [](const RecordDataset& d) { return d.layout().warnings; })
      .def_property_readonly("inputs", [](const RecordDataset& d) { return d.layout().inputs; })
      .def_property_readonly("lat", [](const RecordDataset& d) { return d.layout().lat; })
      .def_property_readonly("lon", [](const RecordDataset& d) { return d.layout().lon; })
      .def_property_readonly("damage",
                             [](const RecordDataset& d) {
                               py::list out;
                               for (const RecordIndex& index : d.indexes()) {
                                 if (index.damage) {
                                   out.append(py::make_tuple(index.path, index.damage->offset, index.damage->reason));
                                 }
                               }
                               return out;
                             })
      .def_property_readonly("dimensions",
                             [](const RecordDataset& d) {
                               py::list out;
                               for (const tools::Dimension& dim : d.layout().dimensions)
                                 out.append(py::make_tuple(dim.name, dim.length));
                               return out;
                             })
      .def_property_readonly("global_attributes",
                             [](const RecordDataset& d) { return attributes(d.layout().global_attributes); })
      .def_property_readonly("coordinates",
                             [](const RecordDataset& d) {
                               py::list out;
                               for (const tools::CoordinateVariable& c : d.layout().coordinates) {
                                 out.append(py::make_tuple(c.name, c.dimensions, type_name(c.type),
                                                           py::array_t<double>(c.values.size(), c.values.data()),
                                                           attributes(c.attributes)));
                               }
                               return out;
                             })
      .def_property_readonly("variables",
                             [](const RecordDataset& d) {
                               py::list out;
                               for (const tools::DataVariable& v : d.layout().variables) {
                                 out.append(py::make_tuple(v.name, v.dimensions, type_name(v.type), v.fill_value,
                                                           attributes(v.attributes)));
                               }
                               return out;
                             })
      .def(
          "read",
          [](const RecordDataset& d, std::size_t variable, std::vector<std::size_t> times,
             std::vector<std::size_t> levels) {
            const DatasetLayout& l = d.layout();
            py::array_t<double> out({times.size(), levels.size(), l.lat, l.lon});
            double* to = out.mutable_data();
            {
              py::gil_scoped_release unlocked;
              d.read(variable, times, levels, to);
            }
            return out;
          },
          py::arg("variable"), py::arg("times"), py::arg("levels"),
          "Values of data variable `variable` (its index) at the time and level indices, as an array of "
          "times x levels x lat x lon, the fill value where the files hold no field.");

  m.def(
      "index_file",
      [](const std::string& path) {
        RecordIndex index;
        {
          py::gil_scoped_release unlocked;
          index = index_record_file(path);
        }
        py::list fields;
        for (const IndexedField& f : index.fields) {
          fields.append(py::make_tuple(
              py::make_tuple(tools::name4(f.label[0]), f.label[1], tools::name4(f.label[2]), f.label[3], f.label[4],
                             f.label[5], f.label[6], f.label[7]),
              f.offset, f.end));
        }
        py::object damage = py::none();
        if (index.damage) damage = py::make_tuple(index.damage->offset, index.damage->reason);
        return py::make_tuple(fields, damage);
      },
      py::arg("path"),
      "The whole fields of a record file by their labels: ([(label, offset, end)], damage), damage None or "
      "(byte offset, reason).");
  m.def("record_bytes_read", &record_bytes_read, "Bytes this process has read from record files for datasets.");
}
