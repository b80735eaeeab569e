// _nephrun: the C++ half of the Python package. It lays out the dataset of a
// set of packed record files with the tools' dataset layout (the same layout
// rec2nc writes as NetCDF, surveyed through the files' label index), and
// decodes fields on demand into NumPy arrays with the layout's FieldReader.
//
// A damaged file opens with the whole fields before its damage: the layout
// takes the fields its index holds, and the damage is reported to the
// caller, who warns.
//
// It also gives Python the tools' rule for a set of files written into a
// folder (common/file_set.h): FileSet(folder, mark, who, names) claims and
// locks the folder and makes the temporary folder the files are written in
// (path(name)); commit() moves them in together, discard() (or leaving a
// `with` block without commit) removes what the set made. A refused folder
// or set raises FolderRefused (an OSError) with the tools' message, and
// marked_names(folder, mark) is what the folder's mark lists.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>

#include "common/dataset.h"
#include "layout_py.h"
#include "common/file_set.h"
#include "common/recfile.h"
#include "common/record_index.h"
#include "history/units.h"
#include "jobctl/held_end.h"
#include "jobctl/namewords.h"
#include "recio/recio.h"

namespace py = pybind11;

namespace nephrun::pyrec {

using tools::IndexedField;
using tools::MissingFile;
using tools::NotRecordFile;
using tools::RecordError;
using tools::DatasetLayout;
using tools::RecordIndex;

// The dataset of a set of files: its layout (with every input's index) and
// a reader of its fields, which any number of threads use at once.
class RecordDataset {
 public:
  // The reader is built from layout_, not from the argument of that name's builder, so layout_
  // must be complete first; the order of the two member declarations ensures that.
  RecordDataset(std::vector<std::string> paths, const tools::LayoutChoices& choices, const std::string& history)
      : layout_(lay_out(std::move(paths), choices, history)), reader_(layout_) {}

  const DatasetLayout& layout() const { return layout_; }

  // Variable `variable` at the given time and level indices into
  // out[times][levels][lat][lon], the fill value where the files hold no
  // field.
  void read(std::size_t variable, const std::vector<std::size_t>& times, const std::vector<std::size_t>& levels,
            double* out) const {
    // Values of one field, and so the step between two fields in `out`. With 4 latitudes and 8
    // longitudes, n is 32.
    const std::size_t n = layout_.lat * layout_.lon;
    // Levels vary fastest, which matches the C order of the array made in the binding. The indices
    // may repeat or come in any order: times {4, 0} with levels {2} put field (4, 2) at out and
    // field (0, 2) at out + n. An empty list writes nothing.
    for (std::size_t t : times) {
      for (std::size_t l : levels) {
        reader_.read(variable, t, l, out);
        out += n;
      }
    }
  }

 private:
  // Static because it runs in the constructor's initializer list, before any member exists.
  static DatasetLayout lay_out(std::vector<std::string> paths, const tools::LayoutChoices& choices,
                               const std::string& history) {
    if (paths.empty()) throw RecordError("no record file named");
    // The choices are turned into options first and the remaining settings are put in afterwards,
    // so the conversion cannot overwrite them.
    tools::LayoutOptions options = tools::layout_options(choices);
    options.inputs = std::move(paths);
    options.history = history;
    options.whole_fields = true;
    return tools::build_layout(options);
  }

  // Keep layout_ above reader_: members are initialized in the order of declaration, and reader_
  // is constructed from layout_.
  DatasetLayout layout_;
  tools::FieldReader reader_;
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
  // A file that is not there is a FileNotFoundError as well as a RecordError.
  static py::exception<MissingFile> missing_file(
      m, "MissingFile", py::make_tuple(record_error, py::handle(PyExc_FileNotFoundError)));
  static py::exception<FolderRefused> folder_refused(m, "FolderRefused", PyExc_OSError);
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const NotRecordFile& e) {
      not_record_file(e.what());
    } catch (const MissingFile& e) {
      missing_file(e.what());
    } catch (const RecordError& e) {
      record_error(e.what());
    } catch (const tools::ToolError& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const tools::LibraryStop&) {
      record_error("the record library stopped");
    } catch (const FolderRefused& e) {
      folder_refused(e.what());
    }
  });

  py::class_<RecordDataset, std::shared_ptr<RecordDataset>> record_dataset(m, "RecordDataset");
  pylayout::def_layout(record_dataset, +[](const RecordDataset& d) -> const DatasetLayout& { return d.layout(); });
  record_dataset
      .def(py::init([](std::vector<std::string> paths, const std::string& lat, std::optional<double> time_step,
                       std::optional<std::string> start, std::optional<std::string> cards,
                       std::optional<std::string> coord, std::optional<double> lid, std::optional<integer> lay,
                       std::optional<std::string> calendar, bool plain_sigma, const std::string& history) {
             tools::LayoutChoices choices;
             choices.lat = lat;
             choices.time_step = time_step;
             choices.start = start;
             choices.cards = cards;
             choices.coord = coord;
             choices.lid = lid;
             choices.lay = lay;
             choices.calendar = calendar;
             choices.plain_sigma = plain_sigma;
             choices.spelling = {"time_step", "start", "cards", "coord", "lid", "lay", "calendar", "plain_sigma"};
             // The layout prints nothing and ends nothing (the coordinate
             // routines give their errors as values), so datasets are laid
             // out on any number of threads at once. Should the record
             // library still end the run, the end is held on this thread,
             // where nothing else sees it, and becomes a LibraryStop.
             py::gil_scoped_release unlocked;
             HeldOutcome held;
             try {
               const HoldEnds library_ends(held);
               return std::make_shared<RecordDataset>(std::move(paths), choices, history);
             } catch (const RunEndHeld&) {
             }
             tools::throw_library_stop();
           }),
           py::arg("paths"), py::arg("lat") = "gaussian", py::arg("time_step") = py::none(),
           py::arg("start") = py::none(), py::arg("cards") = py::none(), py::arg("coord") = py::none(),
           py::arg("lid") = py::none(), py::arg("lay") = py::none(), py::arg("calendar") = py::none(),
           py::arg("plain_sigma") = false, py::arg("history") = "")
      .def_property_readonly("inputs", [](const RecordDataset& d) { return d.layout().inputs; })
      .def_property_readonly("damage",
                             [](const RecordDataset& d) {
                               py::list out;
                               for (const RecordIndex& index : d.layout().indexes) {
                                 if (index.damage) {
                                   out.append(py::make_tuple(index.path, index.damage->offset, index.damage->reason));
                                 }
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
          index = tools::index_record_file(path);
        }
        py::list fields;
        for (const IndexedField& f : index.fields) {
          fields.append(py::make_tuple(
              py::make_tuple(tools::name4(f.label.kind()), f.label.step(), tools::name4(f.label.name()),
                             f.label.level(), f.label.dim1(), f.label.dim2(), f.label.shape(), f.label.pack()),
              f.offset, f.end));
        }
        py::object damage = py::none();
        if (index.damage) damage = py::make_tuple(index.damage->offset, index.damage->reason);
        return py::make_tuple(fields, damage);
      },
      py::arg("path"),
      "The whole fields of a record file by their labels: ([(label, offset, end)], damage), damage None or "
      "(byte offset, reason).");
  // The history's units and fields, in the order of the program's unit list.
  {
    py::list fields;
    for (const history::Field& f : history::kFields) {
      const char* extent = f.extent == history::Extent::kOnce       ? "step"
                           : f.extent == history::Extent::kPerLevel ? "level"
                                                                    : "block";
      py::dict d;
      d["unit"] = f.unit;
      d["name"] = f.name;
      d["extent"] = extent;
      d["description"] = f.description;
      d["long_name"] = f.long_name;
      d["standard_name"] = f.standard_name;
      d["units"] = f.units;
      d["density"] = f.density == history::kWritersDensity ? py::object(py::none()) : py::int_(f.density);
      d["file"] = f.file;
      d["input"] = py::bool_(&f < history::kFields + history::kInputCount);
      fields.append(d);
    }
    m.attr("FIELDS") = py::tuple(fields);
  }
  m.def(
      "encoded_field",
      [](const std::string& kind, integer step, const std::string& name, integer level, integer dim1, integer dim2,
         integer pack, py::array_t<double, py::array::c_style | py::array::forcecast> values) {
        if (dim1 < 1 || dim2 < 1 || values.size() != static_cast<py::ssize_t>(dim1) * dim2)
          throw tools::ToolError("a field of " + std::to_string(dim1) + " x " + std::to_string(dim2) +
                                 " points takes as many values");
        if (pack < 0 || pack > 4 || pack == 3) throw tools::ToolError("a packing density of 0, 1, 2 or 4");
        const integer nwds = dim1 * dim2;
        std::vector<integer> record(static_cast<std::size_t>(kLabelWords + nwds + 16));
        const RecordLabel label{{nc4to8(kind), step, nc4to8(name), level, dim1, dim2, 1, pack}};
        label.copy_to(record.data());
        std::vector<real> field(values.data(), values.data() + nwds);
        recpk2(record.data(), nwds + 16, field.data(), nullptr, PackAdvisories::Never);
        std::string bytes(encoded_field_bytes(record.data()), '\0');
        std::size_t label_bytes = 0, total_bytes = 0;
        encode_field(record.data(), reinterpret_cast<unsigned char*>(bytes.data()), label_bytes, total_bytes);
        bytes.resize(total_bytes);
        return py::bytes(bytes);
      },
      py::arg("kind"), py::arg("step"), py::arg("name"), py::arg("level"), py::arg("dim1"), py::arg("dim2"),
      py::arg("pack"), py::arg("values"),
      "The bytes of one field as the record library writes it (label record and data record, framed): the "
      "values (dim1 x dim2, row by row) packed at the density `pack`.");
  m.def("record_bytes_read", &tools::record_bytes_read, "Bytes this process has read from record files for datasets.");

  py::class_<FileSet>(m, "FileSet",
                      "A set of files written into a folder that is new, empty or marked by `mark` as the "
                      "tool's own, under the folder's lock, and moved in together by commit().")
      .def(py::init<const std::string&, const std::string&, const std::string&, const std::vector<std::string>&,
                    bool>(),
           py::arg("folder"), py::arg("mark"), py::arg("who"), py::arg("names"), py::arg("on_signals") = false,
           py::call_guard<py::gil_scoped_release>())
      .def_property_readonly("temporary", py::overload_cast<>(&FileSet::temporary, py::const_),
                             "The temporary folder the files are written in.")
      .def(
          "path",
          [](const FileSet& set, const std::string& name) { return set.temporary() + "/" + name; },
          py::arg("name"), "Where the file `name` of the set is written until the commit.")
      .def("commit", &FileSet::commit, py::call_guard<py::gil_scoped_release>(),
           "Moves the files into the folder, replacing only what its mark lists.")
      .def("discard", &FileSet::discard, py::call_guard<py::gil_scoped_release>(),
           "Removes what the set made.")
      .def("__enter__", [](FileSet& set) -> FileSet& { return set; }, py::return_value_policy::reference)
      .def("__exit__", [](FileSet& set, py::args) { set.discard(); });
  m.def("marked_names", &marked_names, py::arg("folder"), py::arg("mark"),
        "The entries the mark `mark` of `folder` lists as made there.");
}
